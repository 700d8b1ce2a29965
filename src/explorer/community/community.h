// The community feed: posts, reactions and comments, and the news articles' counters. Reading is
// open to everyone; writing needs a session.
#pragma once

#include <cstddef>
#include <string_view>

#include "web/http.h"

namespace brv {

class ServeMux;

// Number of Unicode characters of valid UTF-8 text.
size_t CodePoints(std::string_view s);

class Community {
 public:
  void Routes(ServeMux& mux);

  void apiPosts(Response& w, const Request& r);
  void apiPostsReact(Response& w, const Request& r);
  void apiPostsComments(Response& w, const Request& r);
  void apiNewsReact(Response& w, const Request& r);
};

}  // namespace brv
