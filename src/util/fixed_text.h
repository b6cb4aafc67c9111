// Finding one fixed text in many short ones (every console line): the search tables are
// built once, where memmem builds them again on every call, which cost more than the rest
// of a line's handling.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

namespace th::util {

class FixedText {
 public:
  explicit FixedText(std::string_view text)
      : text_(text), searcher_(text_.begin(), text_.end()) {}
  FixedText(const FixedText&) = delete;
  FixedText& operator=(const FixedText&) = delete;

  bool In(std::string_view s) const {
    if (s.size() < text_.size()) return false;
    return std::search(s.begin(), s.end(), searcher_) != s.end();
  }

 private:
  const std::string text_;
  const std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
};

}  // namespace th::util
