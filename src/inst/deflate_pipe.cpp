#include "inst/deflate_pipe.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/free_memory.h"
#include "util/files.h"

namespace th::inst {

namespace {

constexpr size_t kWindow = 32 * 1024;    // what Deflate can refer back to
constexpr size_t kMinPiece = 64 * 1024;  // a piece always holds a whole window
constexpr size_t kMaxPieces = 16;

DeflatePipeOptions Normalised(DeflatePipeOptions o) {
  if (o.workers <= 0)
    o.workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  o.piece = std::max(o.piece, kMinPiece);
  if (o.max_pieces == 0) {
    o.max_pieces = std::min<size_t>(2 * static_cast<size_t>(o.workers) + 2, kMaxPieces);
  }
  return o;
}

// A worker's zlib state (about 270 KiB at level 6) comes from the system and goes back to
// it when the worker ends; from its thread's arena, it would stay there after the backup
// (platform::SystemAlloc).
voidpf StateAlloc(voidpf, uInt items, uInt size) {
  return platform::SystemAlloc(size_t{items} * size);
}
void StateFree(voidpf, voidpf p) { platform::SystemFree(p); }

}  // namespace

// A piece's bytes are taken by one thread and freed by another, so they come from the
// system (platform::SystemBuffer) and go back to it, not into the reader's or a worker's
// arena, which would keep them after the backup.
struct DeflatePipe::Piece {
  size_t file = 0;
  bool first = false;
  bool last = false;
  platform::SystemBuffer in;    // the file's bytes; released once compressed
  platform::SystemBuffer dict;  // the previous piece's last window
  platform::SystemBuffer out;   // this piece's part of the stream
  uint64_t len = 0;  // bytes of the file in this piece
  uint32_t crc = 0;
  bool stored = false;
  bool done = false;
  std::optional<Error> error;
};

DeflatePipe::DeflatePipe(std::vector<PipeFile> files, DeflatePipeOptions options)
    : files_(std::move(files)), options_(Normalised(options)), done_(files_.size()) {
  threads_.emplace_back([this] { ReadFiles(); });
  for (int i = 0; i < options_.workers; ++i) threads_.emplace_back([this] { Work(); });
}

DeflatePipe::~DeflatePipe() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  space_cv_.notify_all();
  done_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void DeflatePipe::ReadFiles() {
  for (size_t i = 0; i < files_.size(); ++i) {
    Status st = ReadFile(i);
    std::lock_guard lock(mu_);
    if (stop_) return;
    if (!st) {
      // Ends the stream: the consumer reports the error when it reaches this file.
      auto p = std::make_unique<Piece>();
      p->file = i;
      p->error = st.error();
      p->done = true;
      order_.push_back(std::move(p));
      done_cv_.notify_all();
      return;
    }
  }
}

Status DeflatePipe::ReadFile(size_t i) {
  const PipeFile& f = files_[i];
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Errorf("打开 {} 失败: {}", f.name, util::ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  uint64_t left = f.size;
  platform::SystemBuffer tail;
  const auto no_memory = [&f] { return Errorf("读取 {} 失败: 内存不足", f.name); };
  for (bool first = true;; first = false) {
    {
      std::unique_lock lock(mu_);
      space_cv_.wait(lock, [&] { return stop_ || order_.size() < options_.max_pieces; });
      if (stop_) return Ok();
    }
    auto p = std::make_unique<Piece>();
    p->file = i;
    p->first = first;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, options_.piece));
    p->in = platform::SystemBuffer(want);
    if (p->in.failed()) return no_memory();
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd, p->in.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errorf("读取 {} 失败: {}", f.name, util::ErrnoText(errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    p->in.resize(got);
    p->len = got;
    left -= got;
    p->last = got < want || left == 0;
    p->dict = std::move(tail);
    if (!p->last) {
      tail = platform::SystemBuffer(kWindow);
      if (tail.failed()) return no_memory();
      tail.resize(kWindow);
      std::memcpy(tail.data(), p->in.data() + got - kWindow, kWindow);  // got == piece
    }
    const bool last = p->last;
    {
      std::lock_guard lock(mu_);
      if (stop_) return Ok();
      todo_.push_back(p.get());
      order_.push_back(std::move(p));
    }
    work_cv_.notify_one();
    if (last) return Ok();
  }
}

namespace {

// Compresses one piece with a stream reset for it; false when zlib fails.
bool Compress(z_stream& zs, const platform::SystemBuffer& in, const platform::SystemBuffer& dict,
              bool last, platform::SystemBuffer* out) {
  if (deflateReset(&zs) != Z_OK) return false;
  if (dict.size() > 0 && deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()),
                                              static_cast<uInt>(dict.size())) != Z_OK) {
    return false;
  }
  // The bound covers a finished stream; a sync flush adds at most an empty stored block.
  *out = platform::SystemBuffer(deflateBound(&zs, static_cast<uLong>(in.size())) + 16);
  if (out->failed()) return false;
  out->resize(out->capacity());
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool complete = last ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_out > 0;
  if (!complete || zs.avail_in != 0) return false;
  out->resize(zs.total_out);
  return true;
}

}  // namespace

void DeflatePipe::Work() {
  z_stream zs{};
  zs.zalloc = StateAlloc;
  zs.zfree = StateFree;
  const bool ready =
      deflateInit2(&zs, options_.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  for (;;) {
    Piece* p = nullptr;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stop_ || !todo_.empty(); });
      if (stop_) break;
      p = todo_.front();
      todo_.pop_front();
    }
    p->crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(p->in.data()), static_cast<uInt>(p->in.size())));
    platform::SystemBuffer out;
    if (!ready || !Compress(zs, p->in, p->dict, p->last, &out)) {
      p->error = Errorf("压缩 {} 失败", files_[p->file].name);
    } else if (p->first && p->last && out.size() >= p->in.size()) {
      p->stored = true;  // a whole file that does not shrink
      p->out = std::move(p->in);
    } else {
      p->out = std::move(out);
    }
    p->in = {};
    p->dict = {};
    {
      std::lock_guard lock(mu_);
      p->done = true;
    }
    done_cv_.notify_all();
  }
  if (ready) deflateEnd(&zs);
}

Result<DeflatePipe::Piece*> DeflatePipe::Front(size_t i, std::unique_lock<std::mutex>& lock) {
  done_cv_.wait(lock, [&] { return stop_ || (!order_.empty() && order_.front()->done); });
  if (stop_) return Error("备份已停止");
  Piece* p = order_.front().get();
  if (p->error) return *p->error;
  if (p->file != i) return Errorf("备份条目顺序错乱: {}", files_.at(i).name);
  return p;
}

Result<bool> DeflatePipe::Stored(size_t i) {
  std::unique_lock lock(mu_);
  if (done_.at(i).ended) return Errorf("备份条目已读完: {}", files_[i].name);
  auto p = Front(i, lock);
  if (!p) return p.error();
  return (*p)->stored;
}

Result<size_t> DeflatePipe::Read(size_t i, char* buf, size_t n) {
  std::unique_lock lock(mu_);
  Totals& t = done_.at(i);
  while (!t.ended) {
    auto got = Front(i, lock);
    if (!got) return got.error();
    Piece* p = *got;
    if (taken_ < p->out.size()) {
      // The front piece is the consumer's alone once done.
      const size_t k = std::min(n, p->out.size() - taken_);
      const size_t at = taken_;
      taken_ += k;
      lock.unlock();
      std::memcpy(buf, p->out.data() + at, k);
      return k;
    }
    t.crc = static_cast<uint32_t>(crc32_combine(t.crc, p->crc, static_cast<z_off_t>(p->len)));
    t.size += p->len;
    t.ended = p->last;
    order_.pop_front();
    taken_ = 0;
    space_cv_.notify_one();
  }
  return size_t{0};
}

}  // namespace th::inst
