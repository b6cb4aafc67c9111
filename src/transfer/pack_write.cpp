// Writing a pack: every payload file streams from disk into its entry through one
// buffer, deflated on the way or stored (for formats that are compressed already), with
// the zip writer that backups use, which reads the archive back before it is placed;
// "manifest.json" is made only when its entry is reached, after every jar has been
// digested.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "transfer/manifest.h"
#include "transfer/pack_zip.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"
#include "zip/stream.h"

namespace th::transfer {

namespace {

// The Deflate form of an entry's bytes, handed to the zip writer as it is made.
class Deflater {
 public:
  Deflater() : out_(kCopyBuffer / 2) {
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  void Reset() { deflateReset(&zs_); }
  // Compresses `n` bytes (`finish` after the last) into `z`.
  Status Put(zip::ZipStream& z, const char* data, size_t n, bool finish) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(n);
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&zs_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return Error("压缩失败");
      const size_t made = out_.size() - zs_.avail_out;
      if (made > 0) {
        if (Status st = z.Write(out_.data(), made); !st) return st;
      }
      if (finish ? rc == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out != 0) return Ok();
    }
  }

 private:
  z_stream zs_{};
  std::vector<char> out_;
  bool ok_ = false;
};

// The shared state of one writePack call.
struct Writer {
  std::stop_token stop;
  zip::ZipStream& zip;
  Manifest& manifest;
  const ProgressFn& progress;
  const CountFn& count;
  std::vector<char> buffer = std::vector<char>(kCopyBuffer);
  Deflater deflater;
  int64_t done = 0;
  int64_t files = 0;

  // Copies at most the collected size of `f` into an entry of its own.
  Status Add(const packFile& f) {
    std::string name = "instance/" + f.rel;
    std::replace(name.begin(), name.end(), '\\', '/');
    const bool stored = zipStored(f.rel);
    const int fd = ::open(f.disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Errorf("读不了 {}: {}", f.rel, util::ErrnoText(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (Status st =
            zip.Begin(name, stored, static_cast<uint64_t>(f.size), zip::DosTimeOf(modTime(f.disk)));
        !st) {
      return st;
    }
    std::optional<util::Hasher> sha1;
    if (f.meta) sha1.emplace(util::Digest::kSHA1);
    if (!stored) deflater.Reset();
    uLong crc = crc32(0, nullptr, 0);
    uint64_t left = static_cast<uint64_t>(f.size), size = 0;
    for (;;) {
      if (stop.stop_requested()) return ErrCanceled;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
      ssize_t n = want == 0 ? 0 : ::read(fd, buffer.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errorf("打包 {} 失败: {}", f.rel, util::ErrnoText(errno));
      // A file that shrank since it was collected ends where it ends.
      const bool last = n == 0;
      const auto got = static_cast<size_t>(n);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got));
      if (sha1) sha1->Update(std::string_view(buffer.data(), got));
      Status put =
          stored ? zip.Write(buffer.data(), got) : deflater.Put(zip, buffer.data(), got, last);
      if (!put) return put;
      if (last) break;
      left -= got;
      size += got;
    }
    if (Status st = zip.End(static_cast<uint32_t>(crc), size); !st) return st;
    if (sha1) manifest.addMod(f.rel, f.size, *f.meta, sha1->Hex());
    const int64_t total = manifest.Counts.Bytes;
    done = std::min(done + f.size, total);
    if (progress) progress(done, total);
    if (++files % 2048 == 0 && count) count(files, done, total);
    return Ok();
  }

  // "manifest.json", deflated, without a time.
  Status AddManifest() {
    if (stop.stop_requested()) return ErrCanceled;
    if (count) count(files, done, manifest.Counts.Bytes);
    const std::string text = EncodeManifest(manifest);
    if (Status st = zip.Begin("manifest.json", /*stored=*/false, text.size()); !st) return st;
    deflater.Reset();
    if (Status st = deflater.Put(zip, text.data(), text.size(), true); !st) return st;
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()),
                            static_cast<uInt>(text.size()));
    return zip.End(static_cast<uint32_t>(crc), text.size());
  }
};

}  // namespace

bool zipStored(std::string_view rel) {
  const size_t slash = rel.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = util::ToLowerASCII(base.substr(dot));
  for (std::string_view s : {".bin", ".jar", ".mca", ".mp3", ".ogg", ".png", ".zip"}) {
    if (ext == s) return true;
  }
  return false;
}

util::SysTime modTime(const std::string& disk) {
  struct stat st {};
  if (::stat(disk.c_str(), &st) != 0) return {};
  return util::SysTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
         std::chrono::duration_cast<util::SysTime::duration>(
             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

Status writePack(std::stop_token stop, const std::string& path, const std::vector<packFile>& files,
                 Manifest& m, const ProgressFn& progress, const CountFn& count) {
  m.Mods.clear();
  m.Plugins.clear();
  zip::ZipStream z(path, "交接包");
  Writer w{.stop = stop, .zip = z, .manifest = m, .progress = progress, .count = count};
  if (!w.deflater.ok()) return Error("内存不足，无法压缩");
  if (Status st = z.Open(); !st) return st;
  for (const packFile& f : files) {
    if (Status st = w.Add(f); !st) return st;
  }
  if (Status st = w.AddManifest(); !st) return st;
  // Reads the archive back and renames it over `path`; on failure nothing is left there.
  return z.Finish();
}

}  // namespace th::transfer
