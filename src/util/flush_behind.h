// Flushes a file to the disk behind the thread that writes it, so that the flush that ends
// the write finds little left to do. Handing the written bytes over as they come is not
// enough: at the end of a newly written 570 MB archive, fsync still took a third of a
// second (the file system's record of the new blocks), while the writer waited. So every
// `step` bytes a thread of its own commits what was written with fdatasync.
//
// One writing thread calls Wrote and Finish; the flushing thread is started by the first
// step and joined by Finish or the destructor, which must run before the file is closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace th::util {

class FlushBehind {
 public:
  explicit FlushBehind(int fd, int64_t step = int64_t{64} << 20);
  ~FlushBehind() { Finish(); }
  FlushBehind(const FlushBehind&) = delete;
  FlushBehind& operator=(const FlushBehind&) = delete;

  // The file has been written up to `end` bytes from its start (a smaller value, after a
  // write at an earlier place, changes nothing).
  void Wrote(int64_t end);
  // Waits for the commit asked for last, if any. The errno of the first flush that failed, else 0:
  // once a flush has reported a failed write, the final fsync would not report it again.
  int Finish();

 private:
  void Run();

  const int fd_;
  const int64_t step_;
  int64_t end_ = 0;        // the writer's side
  int64_t handed_ = 0;     // bytes handed to the disk to write
  int64_t requested_ = 0;  // bytes up to which a commit was asked for
  std::mutex mu_;
  std::condition_variable wake_;
  bool want_ = false;  // under mu_: a commit is asked for
  bool stop_ = false;  // under mu_
  int error_ = 0;      // under mu_
  std::thread thread_;
};

}  // namespace th::util
