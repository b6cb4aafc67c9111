// The reader thread of a DeflatePipe: it takes the files from the source, reads the large
// ones in pieces (and leaves small ones to the worker that compresses them), and takes
// the buffers every piece needs from the pipe's bounded pool.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zip/deflate_pipe.h"
#include "zip/deflate_pipe_chunk.h"
#include "zip/deflate_spans.h"
#include "zip/pipe_file_read.h"

namespace th::zip {

namespace {

constexpr size_t kWindow = 32 * 1024;  // what Deflate can refer back to
// Small files go through the pipe in batches of consecutive files: one piece each, read and
// compressed by one worker file by file, so that a world of tens of thousands of small
// files is not handed between the threads one file at a time.
constexpr size_t kBatchBytes = 256 << 10;
constexpr size_t kBatchFileBytes = 64 << 10;
constexpr size_t kBatchFiles = 64;

}  // namespace

void DeflatePipe::ReadFiles() {
  // The files taken from the source and not yet sent, enough to make a batch.
  std::deque<PipeFile> ahead;
  bool listed = false;
  Status source = Ok();
  for (size_t i = 0;;) {
    while (!listed && ahead.size() < kBatchFiles) {
      PipeFile f;
      auto got = source_->Next(&f);
      if (!got) source = got.error();
      listed = !got || !*got;
      if (!listed) ahead.push_back(std::move(f));
    }
    if (ahead.empty() && source) return;
    const size_t batch = ahead.empty() ? 0 : BatchOf(ahead);
    Status st = ahead.empty() ? source
                : batch > 1   ? ReadBatch(i, ahead, batch)
                              : ReadFile(i, ahead.front());
    std::lock_guard lock(mu_);
    if (stop_) return;
    if (!st) {
      // Ends the stream: the consumer reports the error when it reaches this file.
      auto p = std::make_unique<Piece>();
      p->file = p->error_at = i;
      p->error = st.error();
      p->done = true;
      order_.push_back(std::move(p));
      done_cv_.notify_all();
      return;
    }
    ahead.erase(ahead.begin(), ahead.begin() + static_cast<std::ptrdiff_t>(batch));
    i += batch;
  }
}

size_t DeflatePipe::BatchOf(const std::deque<PipeFile>& ahead) {
  size_t n = 0, bytes = 0;
  while (n < ahead.size() && n < kBatchFiles && ahead[n].size <= kBatchFileBytes &&
         bytes + ahead[n].size <= kBatchBytes) {
    bytes += ahead[n].size;
    ++n;
  }
  return std::max<size_t>(n, 1);
}

Status DeflatePipe::ReadBatch(size_t i, const std::deque<PipeFile>& ahead, size_t count) {
  auto p = std::make_unique<Piece>();
  p->file = i;
  p->files.assign(ahead.begin(), ahead.begin() + static_cast<std::ptrdiff_t>(count));
  p->first = p->last = p->unread = true;
  p->parts.resize(count);
  size_t bytes = 0, room = 0;
  for (size_t k = 0; k < count; ++k) {
    auto& part = p->parts[k];
    part.at = bytes;
    part.out_at = room;
    part.room = SpansStreamRoom(static_cast<size_t>(p->files[k].size));
    bytes += static_cast<size_t>(p->files[k].size);
    room += part.room;
  }
  std::unique_lock lock(mu_);
  space_cv_.wait(lock,
                 [&] { return stop_ || (order_.size() < options_.max_pieces && CanTake(bytes)); });
  if (stop_) return Ok();
  p->in = Take(bytes);
  space_cv_.wait(lock, [&] { return stop_ || CanTake(room); });
  if (stop_) return Ok();
  p->out = Take(room);
  if (p->in.failed() || p->out.failed()) return Errorf("读取 {} 失败: 内存不足", p->files[0].name);
  Queue(std::move(p));
  return Ok();
}

namespace {

// Buffer capacities are rounded up, so that a freed buffer serves the next file of about
// its size: to 64 KiB below 1 MiB, to 1 MiB above.
size_t Rounded(size_t n) {
  const size_t step = n <= (1u << 20) ? (64u << 10) : (1u << 20);
  return (n + step - 1) / step * step;
}

}  // namespace

bool DeflatePipe::CanTake(size_t bytes) const {
  // A piece alone always goes: the bound holds the largest.
  if (order_.empty()) return true;
  size_t spare = 0;  // free buffers, which make way for a new one
  for (const auto& b : free_) {
    if (b.capacity() >= bytes) return true;
    spare += b.capacity();
  }
  return held_ - spare + Rounded(bytes) <= options_.max_bytes;
}

platform::SystemBuffer DeflatePipe::Take(size_t bytes) {
  if (bytes == 0) return {};
  auto best = free_.end();
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->capacity() >= bytes && (best == free_.end() || it->capacity() < best->capacity()))
      best = it;
  }
  if (best != free_.end()) {
    platform::SystemBuffer b = std::move(*best);
    free_.erase(best);
    b.resize(0);
    return b;
  }
  const size_t size = Rounded(bytes);
  // The smallest make way first: a large buffer serves any piece after.
  while (!free_.empty() && held_ + size > options_.max_bytes) {
    auto smallest = std::min_element(free_.begin(), free_.end(), [](const auto& a, const auto& b) {
      return a.capacity() < b.capacity();
    });
    held_ -= smallest->capacity();
    free_.erase(smallest);
  }
  platform::SystemBuffer b(size);
  if (!b.failed()) held_ += size;
  return b;
}

void DeflatePipe::Give(platform::SystemBuffer b) {
  if (b.capacity() > 0) free_.push_back(std::move(b));
}

Status DeflatePipe::ReadFile(size_t i, const PipeFile& f) {
  const bool whole = f.size <= options_.whole;
  if (whole) {
    // Read by the worker that compresses it: reading is a good part of the cost, and on
    // one thread it would hold the others back.
    auto p = std::make_unique<Piece>();
    p->file = i;
    p->files = {f};
    p->first = p->last = p->unread = true;
    const size_t want = static_cast<size_t>(f.size);
    std::unique_lock lock(mu_);
    space_cv_.wait(lock,
                   [&] { return stop_ || (order_.size() < options_.max_pieces && CanTake(want)); });
    if (stop_) return Ok();
    p->in = Take(want);
    space_cv_.wait(lock, [&] { return stop_ || CanTake(SpansStreamRoom(want)); });
    if (stop_) return Ok();
    p->out = Take(SpansStreamRoom(want));
    if (p->in.failed() || p->out.failed()) return Errorf("读取 {} 失败: 内存不足", f.name);
    Queue(std::move(p));
    return Ok();
  }
  auto opened = OpenListed(root_, f);
  if (!opened) return opened.error();
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  uint64_t left = f.size;
  const size_t piece = options_.piece;
  platform::SystemBuffer tail;
  const auto no_memory = [&f] { return Errorf("读取 {} 失败: 内存不足", f.name); };
  for (bool first = true;; first = false) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece));
    auto p = std::make_unique<Piece>();
    p->file = i;
    p->files = {f};
    p->first = first;
    {
      // The piece's buffers, from those the pieces before gave back where they can be.
      std::unique_lock lock(mu_);
      space_cv_.wait(
          lock, [&] { return stop_ || (order_.size() < options_.max_pieces && CanTake(want)); });
      if (stop_) return Ok();
      p->in = Take(want);
      space_cv_.wait(lock, [&] { return stop_ || CanTake(SpansStreamRoom(want)); });
      if (stop_) return Ok();
      p->out = Take(SpansStreamRoom(want));
    }
    if (p->in.failed() || p->out.failed()) return no_memory();
    if (Status st = ReadInto(fd, want, p->in, f.name); !st) return st;
    const size_t got = p->in.size();
    p->len = got;
    left -= got;
    p->last = got < want || left == 0;
    p->dict = std::move(tail);
    if (!p->last) {
      std::lock_guard lock(mu_);
      tail = Take(kWindow);
      if (tail.failed()) return no_memory();
      tail.resize(kWindow);
      std::memcpy(tail.data(), p->in.data() + got - kWindow, kWindow);  // got == piece
    }
    const bool last = p->last;
    {
      std::lock_guard lock(mu_);
      if (stop_) return Ok();
      Queue(std::move(p));
    }
    if (last) return Ok();
  }
}

}  // namespace th::zip
