// One pass over a large read of text (a child's output, thousands of lines) that tells
// whether the whole read is plain ASCII without escapes, so that each of its lines skips
// the checks of encoding, escapes and colour codes that cannot apply to it.
#pragma once

#include <cstdint>
#include <string_view>

namespace th::util {

class ReadScan {
 public:
  // Looks at a new read. Its bytes must stay in place while lines of it are asked about.
  void Scan(std::string_view read);

  // True when `line` lies within the read and the read holds no escape character (0x1b)
  // and no byte from 0x80 on: the line is then plain ASCII, valid in every encoding the
  // console reads, with nothing to clean.
  bool Plain(std::string_view line) const {
    // An address before the read wraps around to a large offset.
    const size_t at = static_cast<size_t>(reinterpret_cast<uintptr_t>(line.data()) -
                                          reinterpret_cast<uintptr_t>(read_.data()));
    return plain_ && at <= read_.size() && line.size() <= read_.size() - at;
  }

 private:
  std::string_view read_;
  bool plain_ = false;
};

}  // namespace th::util
