// Progress for humans on stderr, only when stderr is a terminal; stdout is never touched.
#pragma once

#include <chrono>
#include <string>

namespace brv {

class Progress {
 public:
  Progress();
  ~Progress();  // clears the line

  bool enabled() const { return enabled_; }
  // Redraws the line, at most a few times per second unless `force`.
  void Show(const std::string& text, bool force = false);
  void Clear();

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace brv
