// The records of console lines in an event stream: each line is one record whose data is
// the line as a JSON string, written out in pieces of about 64 KiB.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace th::procutil {
class Chunk;
using Chunks = std::vector<Chunk>;
}  // namespace th::procutil

namespace th::web {

class EventSink;

// Gathers the records of console lines ("data: " + the line as a JSON string + "\n\n")
// and writes them in pieces of about 64 KiB, so that neither a full backlog nor a large
// batch is ever held as one string.
class RecordWriter {
 public:
  explicit RecordWriter(EventSink& sink) : sink_(sink) {}

  // Adds the records of every line; false when a write failed.
  bool Add(const procutil::Chunks& chunks);
  // Writes what was gathered; false when the write failed.
  bool Flush();

 private:
  static constexpr size_t kPiece = 64 * 1024;
  static constexpr size_t kKeep = kPiece + 4096;  // storage kept between pieces
  // Room for n more bytes at the end of what was gathered.
  char* Room(size_t n) { return buf_.size() - used_ >= n ? buf_.data() + used_ : Grow(n); }
  char* Grow(size_t n);

  EventSink& sink_;
  std::string buf_;  // storage; its first used_ bytes are the records gathered
  size_t used_ = 0;
};

}  // namespace th::web
