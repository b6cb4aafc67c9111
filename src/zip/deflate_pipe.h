// Parallel Deflate of a list of files, for the backup zip writer.
//
// One reader thread takes the files in order; a pool of workers (by default one per CPU
// the process may run on) compresses them; one consumer (the zip writer's thread) takes
// each file's compressed stream back in order. A file of at most `whole` bytes (the small
// files of a world) is one piece, read by the worker that compresses it, and files of up to
// 64 KiB go as batches of consecutive files, one piece each; a larger one is
// read by the reader thread in pieces of `piece` bytes. Every piece goes through zlib span
// by span (deflate_spans.h): random spans, the compressed chunks that make up most of a
// region file, are stored, and the rest is searched. Every piece but the last ends on a
// sync flush and each piece after the first starts with the previous piece's last 32 KiB
// as its dictionary, so a file's pieces make one stream, as small as one made in a single
// pass. The pieces between the reader and the consumer are bounded in number and in
// bytes, so memory stays the same whatever the file sizes: about two pieces per worker.
//
// A file of one piece whose Deflate form is not smaller than the file is handed back
// stored (its bytes unchanged). A file is read up to the size it had when listed: what
// a running server appends while the backup is being written is left out, and a file
// that shrinks ends where it ends.
//
// What the pipe keeps is the same whatever the number of files: the files come from a
// source as the reader needs them, and only the file being consumed is remembered.
//
// When the system gives fewer threads than asked for, the pipe goes on with the workers it
// got; with none, the consumer compresses each piece itself as it comes to it. Without
// its reader the pipe cannot run: the consumer's first call returns the error.
//
// Threads: the consumer functions (Stored, File, Read, Crc, Size) are called from one
// thread, for the files in order (0, 1, ...). The destructor stops the threads and may run
// at any point.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/free_memory.h"
#include "util/result.h"

namespace th::zip {

// A file to compress, by its path below the pipe's folder.
struct PipeFile {
  std::string name;   // "/" separated below the folder; shown in errors ("world/level.dat")
  uint64_t size = 0;  // bytes when listed; no more is read
};

// The files a pipe compresses, in the order their streams are wanted. The pipe asks for
// them as it goes, from its reader thread alone, and holds only those in flight.
class PipeSource {
 public:
  virtual ~PipeSource() = default;
  // The next file into `out`; false after the last. An error ends the pipe's streams
  // there: the consumer gets it in place of the file that could not be had.
  virtual Result<bool> Next(PipeFile* out) = 0;
};

struct DeflatePipeOptions {
  int workers = 0;           // 0: one per CPU the process may use (platform::UsableCpus)
  size_t whole = 512 << 10;  // a file of at most this many bytes is one piece
  size_t piece = 512 << 10;  // the pieces of a larger file
  // zlib's, for the spans that are searched. Its third level: with the random spans
  // stored, a world's streams come out within about 1 % of `zip -6`'s, in about three
  // quarters of the time of its sixth level.
  int level = 3;
  size_t max_pieces = 0;  // pieces in flight at once; 0: two per worker and two, at most 16
  // Their buffers' bytes at most (raised to hold the largest piece twice); 0:
  // DeflatePipeBytes(workers).
  size_t max_bytes = 0;
};

// The bytes of buffers a pipe of `workers` workers holds at most by default: 3 MiB per
// worker, from 8 to 48 MiB.
size_t DeflatePipeBytes(int workers);

class DeflatePipe {
 public:
  // Compresses the files of `source`, below the folder `root`.
  DeflatePipe(std::filesystem::path root, std::unique_ptr<PipeSource> source,
              DeflatePipeOptions options = {});
  // The same for a list of files.
  DeflatePipe(std::filesystem::path root, std::vector<PipeFile> files,
              DeflatePipeOptions options = {});
  ~DeflatePipe();
  DeflatePipe(const DeflatePipe&) = delete;
  DeflatePipe& operator=(const DeflatePipe&) = delete;

  // Waits for the first piece of file `i`: whether its stream is stored (else Deflate).
  // An error when the file could not be read.
  Result<bool> Stored(size_t i);
  // Copies up to `n` bytes of file `i`'s stream; 0 at its end. An error when reading
  // the file failed.
  Result<size_t> Read(size_t i, char* buf, size_t n);
  // The next part of file `i`'s stream, valid until the next call; empty at its end.
  Result<std::string_view> ReadView(size_t i);
  // After Stored(i) succeeded: file `i` as listed.
  PipeFile File(size_t i);
  // After Read returned 0 for file `i`: the CRC-32 and the length of its bytes.
  uint32_t Crc(size_t i) const { return i == at_file_ ? at_totals_.crc : 0; }
  uint64_t Size(size_t i) const { return i == at_file_ ? at_totals_.size : 0; }

 private:
  struct Piece;
  struct Totals {
    uint32_t crc = 0;
    uint64_t size = 0;
    bool ended = false;  // the consumer read the file's last piece
  };

  void ReadFiles();
  // Sends file `i` (`f`) down the pipe, in pieces when it is large.
  Status ReadFile(size_t i, const PipeFile& f);
  // How many of the files `ahead` make a batch from the first (1: none).
  static size_t BatchOf(const std::deque<PipeFile>& ahead);
  // Sends the first `count` files of `ahead`, the first of them file `i`, as one batch.
  Status ReadBatch(size_t i, const std::deque<PipeFile>& ahead, size_t count);
  // The pipe's buffers, under mu_. CanTake: whether a buffer of `bytes` can be had
  // within max_bytes now. Take: a given-back buffer of at least `bytes`, else a new one
  // (those given back make way for it); failed() when the system has no memory left.
  // Give: keeps `b` for the next Take.
  bool CanTake(size_t bytes) const;
  platform::SystemBuffer Take(size_t bytes);
  void Give(platform::SystemBuffer b);
  class Coders;
  void Work();
  // Hands piece `p` to the workers (or to the consumer when there are none). REQUIRES: mu_.
  void Queue(std::unique_ptr<Piece> p);
  // Takes the first piece waiting for a worker and compresses it, with `lock` (on mu_)
  // let go meanwhile. REQUIRES: todo_ not empty.
  void WorkOne(Coders& coders, std::unique_lock<std::mutex>& lock);
  // Reads a whole file's piece where it is unread, and compresses it.
  void Compress(Coders& coders, Piece& p);
  void CompressBatch(Coders& coders, Piece& p);
  // Waits for the front piece, which must belong to file `i`.
  Result<Piece*> Front(size_t i, std::unique_lock<std::mutex>& lock);
  // Up to `n` bytes of file `i`'s stream, taken from the front piece.
  Result<std::string_view> Next(size_t i, size_t n);
  // The totals of file `i`, the one the consumer is at or the one after it; under mu_.
  Result<Totals*> TotalsOf(size_t i);

  const std::filesystem::path root_;
  const std::unique_ptr<PipeSource> source_;  // the reader thread's
  const DeflatePipeOptions options_;          // normalised: workers, piece and max_pieces set

  std::mutex mu_;
  std::condition_variable work_cv_;           // a piece to compress, or stop
  std::condition_variable space_cv_;          // room for another piece, or stop
  std::condition_variable done_cv_;           // a piece finished
  std::deque<std::unique_ptr<Piece>> order_;  // pieces in stream order
  std::deque<Piece*> todo_;                   // pieces waiting for a worker
  bool stop_ = false;
  int workers_ = 0;   // workers running; none: the consumer compresses
  size_t taken_ = 0;  // bytes of the front piece already handed out
  size_t held_ = 0;   // capacity of the buffers taken and not freed, in use or given back
  std::vector<platform::SystemBuffer> free_;  // given back

  // The file the consumer is at and its totals, filled as it reads.
  size_t at_file_ = 0;
  Totals at_totals_;
  std::optional<Error> start_error_;    // the reader could not be started; set once, at start
  std::unique_ptr<Coders> own_coders_;  // the consumer's, when no worker could be started
  std::vector<std::thread> threads_;
};

}  // namespace th::zip
