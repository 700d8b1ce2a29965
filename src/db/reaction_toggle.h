// What a click on "like" or "dislike" does to a post, decided once for both backends. Internal
// to db/.
#pragma once

#include <cstdint>
#include <string>

namespace brv {

struct ReactionToggle {
  enum class Step { Insert, Delete, Switch };
  Step step = Step::Insert;  // what becomes of the clicker's reaction record
  int64_t likes = 0;         // the change of the post's counters
  int64_t dislikes = 0;
  std::string active;  // the clicker's reaction after the click, empty once removed
};

// A click on `reaction` ("like", or a dislike for any other text) by a user whose reaction to the
// post is `existing` (`found` false: none): none -> set, same -> removed, other -> switched.
inline ReactionToggle DecideToggle(bool found, const std::string& existing,
                                   const std::string& reaction) {
  const bool like = reaction == "like";
  ReactionToggle t;
  if (!found) {
    t.step = ReactionToggle::Step::Insert;
    (like ? t.likes : t.dislikes) = 1;
    t.active = reaction;
  } else if (existing == reaction) {
    t.step = ReactionToggle::Step::Delete;
    (like ? t.likes : t.dislikes) = -1;
  } else {
    t.step = ReactionToggle::Step::Switch;
    t.likes = like ? 1 : -1;
    t.dislikes = -t.likes;
    t.active = reaction;
  }
  return t;
}

}  // namespace brv
