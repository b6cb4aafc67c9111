#include "zip/deflate_pipe.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/free_memory.h"
#include "platform/usable_cpus.h"
#include "util/files.h"
#include "util/thread_start.h"
#include "zip/deflate_pipe_chunk.h"
#include "zip/deflate_spans.h"
#include "zip/pipe_file_read.h"

namespace th::zip {

namespace {

constexpr size_t kMinPiece = 64 * 1024;  // a piece always holds a whole window
constexpr size_t kMaxPieces = 16;
// A piece being compressed holds its bytes and room for its stream, about twice the piece;
// the pieces in flight (two per worker and two) fit with room for the buffers given back.
constexpr size_t kBytesPerWorker = 3 << 20;
constexpr size_t kMinBytes = 8 << 20;
constexpr size_t kMaxBytes = 48 << 20;
}  // namespace

size_t DeflatePipeBytes(int workers) {
  // For example, 4 workers give 12 MiB, 1 worker gives 3 MiB raised to 8, and 20 workers give 60
  // MiB cut to 48.
  return std::clamp(static_cast<size_t>(std::max(workers, 1)) * kBytesPerWorker, kMinBytes,
                    kMaxBytes);
}

namespace {

DeflatePipeOptions Normalised(DeflatePipeOptions o) {
  if (o.workers <= 0) o.workers = platform::UsableCpus();
  o.piece = std::max(o.piece, kMinPiece);
  o.level = std::clamp(o.level, 1, 9);
  if (o.max_pieces == 0) {
    // For example, 4 workers give 10 pieces and 8 workers give 18, cut to 16.
    o.max_pieces = std::min<size_t>(2 * static_cast<size_t>(o.workers) + 2, kMaxPieces);
  }
  if (o.max_bytes == 0) o.max_bytes = DeflatePipeBytes(o.workers);
  // A piece holds its bytes and room for its stream: the largest must fit on its own.
  o.max_bytes = std::max(o.max_bytes, 2 * SpansStreamRoom(std::max(o.whole, o.piece)));
  return o;
}

// A worker's zlib state (about 270 KiB at level 6) comes from the system and goes back to
// it when the worker ends; from its thread's arena, it would stay there after the backup
// (platform::SystemAlloc).
voidpf StateAlloc(voidpf, uInt items, uInt size) {
  // The product is taken in size_t, not in uInt.
  return platform::SystemAlloc(size_t{items} * size);
}
void StateFree(voidpf, voidpf p) { platform::SystemFree(p); }

}  // namespace

namespace {

// Hands out a fixed list in order, moving each file out, and returns false once next_ passes the
// end.
class ListedFiles : public PipeSource {
 public:
  explicit ListedFiles(std::vector<PipeFile> files) : files_(std::move(files)) {}
  Result<bool> Next(PipeFile* out) override {
    if (next_ >= files_.size()) return false;
    *out = std::move(files_[next_++]);
    return true;
  }

 private:
  std::vector<PipeFile> files_;
  size_t next_ = 0;
};

}  // namespace

// A worker's zlib stream, used again for every piece.
class DeflatePipe::Coders {
 public:
  explicit Coders(int level) : level_(level) {
    zs_.zalloc = StateAlloc;
    zs_.zfree = StateFree;
    // Negative window bits give raw Deflate with no zlib header or trailer. On failure ready_
    // stays false, stream() gives null, and each piece this worker takes fails with an error.
    ready_ = deflateInit2(&zs_, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Coders() {
    if (ready_) deflateEnd(&zs_);
  }
  Coders(const Coders&) = delete;
  Coders& operator=(const Coders&) = delete;

  // Null when the system had no memory for it.
  z_stream* stream() { return ready_ ? &zs_ : nullptr; }
  int level() const { return level_; }

 private:
  const int level_;
  z_stream zs_{};
  bool ready_ = false;
};

DeflatePipe::DeflatePipe(std::filesystem::path root, std::unique_ptr<PipeSource> source,
                         DeflatePipeOptions options)
    : root_(std::move(root)), source_(std::move(source)), options_(Normalised(options)) {
  // Room for every thread first: a started thread is never dropped unjoined.
  threads_.reserve(static_cast<size_t>(options_.workers) + 1);
  auto reader = util::StartThread([this] { ReadFiles(); });
  if (!reader) {
    // No worker is started and workers_ stays 0; Front returns this error on the consumer's first
    // call.
    start_error_ = reader.error();
    return;
  }
  threads_.push_back(std::move(*reader));
  int workers = 0;
  for (; workers < options_.workers; ++workers) {
    auto worker = util::StartThread([this] { Work(); });
    if (!worker) break;  // the pipe goes on with those it got
    threads_.push_back(std::move(*worker));
  }
  // The reader is already running and may be in Queue, which reads workers_.
  std::lock_guard lock(mu_);
  workers_ = workers;
}

DeflatePipe::DeflatePipe(std::filesystem::path root, std::vector<PipeFile> files,
                         DeflatePipeOptions options)
    : DeflatePipe(std::move(root), std::make_unique<ListedFiles>(std::move(files)), options) {}

DeflatePipe::~DeflatePipe() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that no waiter can miss it between checking its predicate and sleeping. All
    // three condition variables are woken so the reader, the workers and a waiting consumer all
    // leave.
    stop_ = true;
  }
  work_cv_.notify_all();
  space_cv_.notify_all();
  done_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void DeflatePipe::Work() {
  // Each worker keeps one stream for its whole life; its state is freed when Work returns.
  Coders coders(options_.level);
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stop_ || !todo_.empty(); });
    if (stop_) return;
    WorkOne(coders, lock);
  }
}

void DeflatePipe::WorkOne(Coders& coders, std::unique_lock<std::mutex>& lock) {
  Piece* p = todo_.front();
  todo_.pop_front();
  // Unlocked while compressing; `p` stays owned by order_, and Next pops a piece only after it is
  // done.
  lock.unlock();
  Compress(coders, *p);
  lock.lock();
  // The input and dictionary buffers are freed for reuse as soon as compression ends; out stays
  // until the consumer has taken it.
  Give(std::move(p->in));
  Give(std::move(p->dict));
  p->done = true;
  done_cv_.notify_all();
  space_cv_.notify_one();
}

void DeflatePipe::Queue(std::unique_ptr<Piece> p) {
  todo_.push_back(p.get());
  order_.push_back(std::move(p));
  work_cv_.notify_one();
  // With no workers, a consumer waiting in Front is woken so it can compress this piece itself.
  if (workers_ == 0) done_cv_.notify_all();
}

// Each file of the batch is read into its slot at part.at and compressed into part.out_at, within
// part.room. The first failure sets error_at to that file, so the files before it can still be
// handed out.
void DeflatePipe::CompressBatch(Coders& coders, Piece& p) {
  z_stream* zs = coders.stream();
  for (size_t k = 0; k < p.parts.size(); ++k) {
    Piece::Part& part = p.parts[k];
    const PipeFile& f = p.files[k];
    char* in = p.in.data() + part.at;
    char* out = p.out.data() + part.out_at;
    auto got = ReadWhole(root_, f, static_cast<size_t>(f.size), in);
    if (got && zs == nullptr) got = Errorf("压缩 {} 失败", f.name);
    if (got) {
      part.len = *got;
      // The CRC covers the bytes actually read, which are fewer than f.size for a file that
      // shrank.
      part.crc = libdeflate_crc32(0, in, *got);
      // Each file of a batch is a whole stream of its own: no dictionary, ending with its final
      // block.
      if (!DeflateSpans(*zs, coders.level(), std::string_view(in, *got), {}, true, out, part.room,
                        &part.out_len)) {
        got = Errorf("压缩 {} 失败", f.name);
      }
    }
    if (!got) {
      p.error = got.error();
      p.error_at = p.file + k;
      return;
    }
    // A file that does not shrink is stored: its bytes are the stream.
    part.stored = part.out_len >= part.len;
    if (part.stored) {
      if (part.len > 0) std::memcpy(out, in, static_cast<size_t>(part.len));
      part.out_len = static_cast<size_t>(part.len);
    }
  }
}

void DeflatePipe::Compress(Coders& coders, Piece& piece) {
  Piece* p = &piece;
  if (!p->parts.empty()) return CompressBatch(coders, piece);
  // A piece holds a single file, so any error belongs to that file from its first byte.
  p->error_at = p->file;
  if (p->unread) {
    const PipeFile& f = p->files[0];
    auto got = ReadWhole(root_, f, static_cast<size_t>(f.size), p->in.data());
    if (got) {
      // `in` is cut to what was read, and len records that length for the file's totals.
      p->in.resize(*got);
    } else {
      p->error = got.error();
    }
    p->len = p->in.size();
  }
  p->crc = libdeflate_crc32(0, p->in.data(), p->in.size());
  bool failed = p->error.has_value();
  if (!failed) {
    z_stream* zs = coders.stream();
    size_t written = 0;
    failed = zs == nullptr ||
             !DeflateSpans(*zs, coders.level(), std::string_view(p->in.data(), p->in.size()),
                           std::string_view(p->dict.data(), p->dict.size()), p->last, p->out.data(),
                           p->out.capacity(), &written);
    p->out.resize(failed ? 0 : written);
  }
  if (failed && !p->error) p->error = Errorf("压缩 {} 失败", p->files[0].name);
  // A file of one piece that does not shrink is stored: its bytes are the stream.
  p->stored = !failed && p->first && p->last && p->out.size() >= p->in.size();
  // After the swap, out holds the raw bytes and the old output buffer sits in `in`, which WorkOne
  // gives back.
  if (p->stored) std::swap(p->in, p->out);
}

Result<DeflatePipe::Piece*> DeflatePipe::Front(size_t i, std::unique_lock<std::mutex>& lock) {
  if (start_error_) return *start_error_;
  for (;;) {
    // Without workers the front piece, when not done, is the first one waiting.
    done_cv_.wait(lock, [&] {
      return stop_ || (!order_.empty() && (order_.front()->done || workers_ == 0));
    });
    if (stop_) return Error("备份已停止");
    if (order_.front()->done) break;
    if (!own_coders_) own_coders_ = std::make_unique<Coders>(options_.level);
    WorkOne(*own_coders_, lock);
  }
  Piece* p = order_.front().get();
  // In a batch, only files from error_at on get the error.
  if (p->error && i >= p->error_at) return *p->error;
  if (i < p->file || i >= p->file + p->files.size()) {
    return Errorf("备份条目顺序错乱: 第 {} 个文件", i + 1);
  }
  return p;
}

Result<DeflatePipe::Totals*> DeflatePipe::TotalsOf(size_t i) {
  // The same file keeps its totals; the next one is accepted only after the current file ended,
  // and starts from zeroed totals.
  if (i == at_file_) return &at_totals_;
  if (i != at_file_ + 1 || !at_totals_.ended) {
    return Errorf("备份条目顺序错乱: 第 {} 个文件", i + 1);
  }
  at_file_ = i;
  at_totals_ = {};
  return &at_totals_;
}

PipeFile DeflatePipe::File(size_t i) {
  std::lock_guard lock(mu_);
  if (order_.empty()) return {};
  const Piece& p = *order_.front();
  if (i < p.file || i >= p.file + p.files.size()) return {};
  return p.files[i - p.file];
}

Result<bool> DeflatePipe::Stored(size_t i) {
  std::unique_lock lock(mu_);
  auto totals = TotalsOf(i);
  if (!totals) return totals.error();
  if ((*totals)->ended) return Errorf("备份条目已读完: 第 {} 个文件", i + 1);
  auto p = Front(i, lock);
  if (!p) return p.error();
  // A batch keeps one flag for each of its files.
  if (!(*p)->parts.empty()) return (*p)->parts[i - (*p)->file].stored;
  return (*p)->stored;
}

Result<std::string_view> DeflatePipe::Next(size_t i, size_t n) {
  std::unique_lock lock(mu_);
  auto totals = TotalsOf(i);
  if (!totals) return totals.error();
  Totals& t = **totals;
  while (!t.ended) {
    auto got = Front(i, lock);
    if (!got) return got.error();
    Piece* p = *got;
    if (!p->parts.empty()) {
      const Piece::Part& part = p->parts[i - p->file];
      if (taken_ < part.out_len) {
        const size_t k = std::min(n, part.out_len - taken_);
        const size_t at = part.out_at + taken_;
        taken_ += k;
        return std::string_view(p->out.data() + at, k);
      }
      t.crc = part.crc;
      t.size = part.len;
      t.ended = true;
      taken_ = 0;
      // A batch's output buffer holds every file of the batch, so the piece is popped only after
      // its last file has ended.
      if (i + 1 == p->file + p->parts.size()) {
        Give(std::move(p->out));
        order_.pop_front();
        space_cv_.notify_one();
      }
      // The loop then ends and the empty view marks the end of the file.
      continue;
    }
    if (taken_ < p->out.size()) {
      // The front piece is the consumer's alone once done.
      const size_t k = std::min(n, p->out.size() - taken_);
      const size_t at = taken_;
      taken_ += k;
      return std::string_view(p->out.data() + at, k);
    }
    // t.crc starts at 0, the CRC of no bytes, so the first combine gives the first piece's CRC;
    // later ones extend it by p->len bytes each.
    t.crc = static_cast<uint32_t>(crc32_combine(t.crc, p->crc, static_cast<z_off_t>(p->len)));
    t.size += p->len;
    // Only the file's last piece ends it; until then the loop waits in Front for the next piece.
    t.ended = p->last;
    Give(std::move(p->out));
    order_.pop_front();
    taken_ = 0;
    space_cv_.notify_one();
  }
  return std::string_view();
}

Result<size_t> DeflatePipe::Read(size_t i, char* buf, size_t n) {
  auto got = Next(i, n);
  if (!got) return got.error();
  // An empty view may have no data pointer, so nothing is copied for it.
  if (!got->empty()) std::memcpy(buf, got->data(), got->size());
  return got->size();
}

// SIZE_MAX takes the rest of the front piece's output at once; the view points into that buffer,
// which is given back once the piece is popped.
Result<std::string_view> DeflatePipe::ReadView(size_t i) { return Next(i, SIZE_MAX); }

}  // namespace th::zip
