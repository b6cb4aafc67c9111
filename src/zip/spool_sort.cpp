/*
 * Sorts variable-length records with bounded memory. Add copies each record, with a 4-byte length
 * prefix, into one buffer and keeps its offset. When the buffer is full, WriteRun sorts the
 * offsets and appends the records to an unnamed temporary file as one sorted run. Sort either
 * sorts the buffer alone or merges runs 16 at a time into new files until at most 16 remain, then
 * opens one reader per run, and Next hands out records in order. Equal records come out in the
 * order they were added, and Add after Sort or Next before Sort is refused.
 */
#include "zip/spool_sort.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/files.h"
#include "zip/central.h"
#include "zip/unnamed_file.h"

namespace th::zip {

namespace {

// Runs merged at once, and the bytes each one's reader reads ahead: a merge holds about
// kFanIn * kChunk, whatever the number of runs.
constexpr size_t kFanIn = 16;
constexpr size_t kChunk = 64 << 10;
// The prefix is the uint32_t's bytes in host order; memcpy copies it without an unaligned read.
constexpr size_t kLengthBytes = 4;

uint32_t LengthAt(const char* p) {
  uint32_t n;
  std::memcpy(&n, p, sizeof n);
  return n;
}

Error SpoolError(int err) { return Errorf("写入临时文件失败: {}", util::ErrnoText(err)); }

// Writes records to the end of a spool file through a buffer.
class RunWriter {
 public:
  explicit RunWriter(int fd) : fd_(fd) { buf_.reserve(kChunk); }
  Status Add(std::string_view record) {
    const uint32_t n = static_cast<uint32_t>(record.size());
    // Flushes before a record that would overflow the chunk; a record longer than kChunk then goes
    // alone into the emptied buffer, which grows to hold it.
    if (buf_.size() + kLengthBytes + n > kChunk) {
      if (Status st = Flush(); !st) return st;
    }
    buf_.append(reinterpret_cast<const char*>(&n), kLengthBytes);
    buf_.append(record);
    bytes_ += kLengthBytes + n;
    return Ok();
  }
  Status Flush() {
    if (int err = WriteFd(fd_, buf_.data(), buf_.size()); err != 0) return SpoolError(err);
    buf_.clear();
    return Ok();
  }
  uint64_t bytes() const { return bytes_; }

 private:
  int fd_;
  std::string buf_;
  uint64_t bytes_ = 0;
};

Result<uint64_t> EndOf(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return SpoolError(errno);
  return static_cast<uint64_t>(end);
}

}  // namespace

// Reads one run's records in order, a chunk at a time.
class SpoolSort::Reader {
 public:
  Reader(int fd, Run run) : fd_(fd), at_(run.at), left_(run.bytes) {}

  // Brings the run's first record into head(), or ends it.
  Status Start() { return Load(); }
  // Moves on to the next record, or ends the run.
  Status Pop() {
    pos_ += kLengthBytes + head_.size();
    return Load();
  }
  std::string_view head() const { return head_; }
  bool ended() const { return ended_; }

 private:
  Status Load() {
    for (;;) {
      // Returns as soon as buf_ holds a whole record at pos_; otherwise it refills, and a run that
      // ends in the middle of a record is reported as damaged.
      const size_t have = buf_.size() - pos_;
      if (have >= kLengthBytes) {
        const size_t need = kLengthBytes + LengthAt(buf_.data() + pos_);
        if (have >= need) {
          head_ = std::string_view(buf_).substr(pos_ + kLengthBytes, need - kLengthBytes);
          return Ok();
        }
      }
      if (left_ == 0) {
        ended_ = true;
        if (have == 0) return Ok();
        return Error("临时文件已损坏");
      }
      // Consumed bytes are dropped before refilling, so buf_ holds at most a partial record plus
      // one chunk.
      buf_.erase(0, pos_);
      pos_ = 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, kChunk));
      const size_t old = buf_.size();
      buf_.resize(old + want);
      auto got = ReadAt(fd_, at_, buf_.data() + old, want);
      if (!got) return got.error();
      // A short read means the file holds less than the run's recorded length.
      if (*got != want) return Error("临时文件已损坏");
      at_ += want;
      left_ -= want;
    }
  }

  int fd_;
  uint64_t at_, left_;
  std::string buf_;
  size_t pos_ = 0;
  std::string_view head_;
  bool ended_ = false;
};

// run_bytes_ is raised to at least the largest allowed record plus its prefix, so one record fits
// in a buffer of that size.
SpoolSort::SpoolSort(std::filesystem::path dir, Less less, size_t run_bytes)
    : dir_(std::move(dir)),
      less_(std::move(less)),
      run_bytes_(std::max(run_bytes, kMaxRecord + kLengthBytes)) {}

SpoolSort::~SpoolSort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view SpoolSort::InMemory(uint32_t offset) const {
  return std::string_view(run_.data() + offset + kLengthBytes, LengthAt(run_.data() + offset));
}

Status SpoolSort::Add(std::string_view record) {
  if (sorted_) return Error("列表已排序，不能再添加");
  if (record.size() > kMaxRecord) return Error("列表中的一项太长");
  // The buffer is allocated on the first Add, so a sorter that gets no records holds none.
  if (run_.capacity() == 0) {
    run_ = platform::SystemBuffer(run_bytes_);
    if (run_.failed()) return Error("内存不足");
  }
  if (run_.size() + kLengthBytes + record.size() > run_.capacity()) {
    if (Status st = WriteRun(); !st) return st;
  }
  const uint32_t n = static_cast<uint32_t>(record.size());
  char* p = run_.data() + run_.size();
  std::memcpy(p, &n, kLengthBytes);
  std::memcpy(p + kLengthBytes, record.data(), record.size());
  offsets_.push_back(static_cast<uint32_t>(run_.size()));
  run_.resize(run_.size() + kLengthBytes + record.size());
  ++count_;
  return Ok();
}

// stable_sort keeps equal records in add order within a run, and runs are appended in add order;
// the tie rule in SmallestReader depends on both.
Status SpoolSort::WriteRun() {
  std::stable_sort(offsets_.begin(), offsets_.end(),
                   [this](uint32_t a, uint32_t b) { return less_(InMemory(a), InMemory(b)); });
  if (fd_ < 0) {
    fd_ = UnnamedFile(dir_);
    if (fd_ < 0) return SpoolError(errno);
  }
  auto start = EndOf(fd_);
  if (!start) return start.error();
  RunWriter out(fd_);
  for (uint32_t offset : offsets_) {
    if (Status st = out.Add(InMemory(offset)); !st) return st;
  }
  if (Status st = out.Flush(); !st) return st;
  runs_.push_back({.at = *start, .bytes = out.bytes()});
  ++runs_written_;
  offsets_.clear();
  run_.resize(0);
  return Ok();
}

// Returns readers_.size() when every reader has ended.
size_t SpoolSort::SmallestReader() const {
  size_t best = readers_.size();
  for (size_t k = 0; k < readers_.size(); ++k) {
    if (readers_[k]->ended()) continue;
    // The earlier run wins a tie: runs are in the order their records were added.
    if (best == readers_.size() || less_(readers_[k]->head(), readers_[best]->head())) best = k;
  }
  return best;
}

Status SpoolSort::OpenReaders(int fd, const std::vector<Run>& runs) {
  readers_.clear();
  for (const Run& run : runs) {
    readers_.push_back(std::make_unique<Reader>(fd, run));
    if (Status st = readers_.back()->Start(); !st) return st;
  }
  return Ok();
}

// Merges the given runs of file from into one run appended to file to, and returns that run's
// start and length.
Result<SpoolSort::Run> SpoolSort::Merge(int from, const std::vector<Run>& runs, int to) {
  if (Status st = OpenReaders(from, runs); !st) return st.error();
  auto start = EndOf(to);
  if (!start) return start.error();
  RunWriter out(to);
  for (size_t k; (k = SmallestReader()) < readers_.size();) {
    Reader& r = *readers_[k];
    if (Status st = out.Add(r.head()); !st) return st.error();
    if (Status st = r.Pop(); !st) return st.error();
  }
  if (Status st = out.Flush(); !st) return st.error();
  readers_.clear();
  return Run{.at = *start, .bytes = out.bytes()};
}

Status SpoolSort::Sort() {
  sorted_ = true;
  if (runs_.empty()) {
    // All in memory: no disk at all.
    std::stable_sort(offsets_.begin(), offsets_.end(),
                     [this](uint32_t a, uint32_t b) { return less_(InMemory(a), InMemory(b)); });
    return Ok();
  }
  if (!offsets_.empty()) {
    if (Status st = WriteRun(); !st) return st;
  }
  // The buffer is released before merging, since the merge needs only the readers' chunks.
  run_ = platform::SystemBuffer();
  offsets_ = {};
  // Passes of kFanIn runs at a time until one merge can serve them all.
  while (runs_.size() > kFanIn) {
    // Each pass writes to a fresh file: 40 runs become 3 (16, 16 and 8 merged), and 3 readers then
    // serve the final merge.
    const int to = UnnamedFile(dir_);
    if (to < 0) return SpoolError(errno);
    std::vector<Run> merged;
    Status failed = Ok();
    // The loop stops at the first failed merge, whose error is returned after the old file is
    // closed.
    for (size_t first = 0; first < runs_.size() && failed; first += kFanIn) {
      const size_t last = std::min(first + kFanIn, runs_.size());
      auto run = Merge(fd_, {runs_.begin() + first, runs_.begin() + last}, to);
      if (run) {
        merged.push_back(*run);
      } else {
        failed = run.error();
      }
    }
    ::close(fd_);
    fd_ = to;
    if (!failed) return failed;
    runs_ = std::move(merged);
  }
  return OpenReaders(fd_, runs_);
}

Result<bool> SpoolSort::Next(std::string* out) {
  if (!sorted_) return Error("列表尚未排序");
  if (runs_.empty()) {
    if (next_in_memory_ >= offsets_.size()) return false;
    out->assign(InMemory(offsets_[next_in_memory_++]));
    return true;
  }
  const size_t k = SmallestReader();
  // Past the last record Next answers false, as it does in the in-memory case.
  if (k >= readers_.size()) return false;
  Reader& r = *readers_[k];
  out->assign(r.head());
  if (Status st = r.Pop(); !st) return st.error();
  return true;
}

}  // namespace th::zip
