#include "web/console_records.h"

#include <algorithm>
#include <cstring>

#include "ops/raw_json.h"
#include "procutil/console.h"
#include "util/plain_json.h"
#include "web/stream.h"

namespace th::web {

namespace {

constexpr std::string_view kPlainHead = "data: \"";
constexpr std::string_view kPlainTail = "\"\n\n";
constexpr std::string_view kHead = "data: ";
constexpr std::string_view kTail = "\n\n";

char* Put(char* at, std::string_view s) {
  std::memcpy(at, s.data(), s.size());
  return at + s.size();
}

}  // namespace

bool RecordWriter::Add(const procutil::Chunks& chunks) {
  for (const procutil::Chunk& chunk : chunks) {
    for (std::string_view line : chunk) {
      if (util::PlainJSON(line)) {
        char* at = Room(kPlainHead.size() + line.size() + kPlainTail.size());
        at = Put(Put(Put(at, kPlainHead), line), kPlainTail);
        used_ = static_cast<size_t>(at - buf_.data());
      } else {
        std::string json = ops::QuoteJSON(line);
        char* at = Room(kHead.size() + json.size() + kTail.size());
        at = Put(Put(Put(at, kHead), json), kTail);
        used_ = static_cast<size_t>(at - buf_.data());
      }
      if (used_ >= kPiece && !Flush()) return false;
    }
  }
  return true;
}

bool RecordWriter::Flush() {
  bool ok = sink_.Write(std::string_view(buf_.data(), used_));
  used_ = 0;
  // Storage grown for one long record is let go, not kept for the rest of the stream.
  if (buf_.size() > kKeep) std::string().swap(buf_);
  return ok;
}

char* RecordWriter::Grow(size_t n) {
  // The storage is sized once for a piece and a typical record, and grows further only
  // for a record longer than that.
  buf_.resize(std::max(kKeep, used_ + n));
  return buf_.data() + used_;
}

}  // namespace th::web
