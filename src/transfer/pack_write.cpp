// Writing a pack: every payload file streams from disk into its entry through one
// buffer while the zip library compresses it (or stores it, for formats that are
// compressed already); "manifest.json" is made only when its entry is reached, after
// every jar has been digested.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>

#include "platform/zip_lib.h"
#include "transfer/manifest.h"
#include "transfer/pack_zip.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"
#include "zip/handle.h"
#include "zip/target.h"

namespace th::transfer {

namespace {

// A regular file, rw-r--r--, in the upper half of the external attributes.
constexpr zip_uint32_t kFileAttributes = 0100644u << 16;

// The commands both kinds of entry data answer.
zip_int64_t Supported() {
  return platform::LoadedZip().source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                          ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                          ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
}

// The shared state of one writePack call, read by every entry's source.
struct Writer {
  std::stop_token stop;
  Manifest* manifest = nullptr;
  const ProgressFn* progress = nullptr;
  const CountFn* count = nullptr;
  std::vector<char> buffer = std::vector<char>(kCopyBuffer);
  int64_t done = 0;
  int64_t files = 0;
  std::optional<Error> failure;  // the first error, reported instead of the library's
};

// The data of one payload file, read by the zip library while it writes the archive.
struct FileSource {
  Writer* w = nullptr;
  const packFile* file = nullptr;
  int fd = -1;
  uint64_t left = 0;            // bytes still to hand out (never past the collected size)
  size_t buffered = 0, at = 0;  // the part of w->buffer not yet handed out
  std::optional<util::Hasher> sha1;
  bool finished = false;  // the end of the data was reached and counted
  zip_error_t error{};

  zip_int64_t Fail(Error e) {
    if (!w->failure) w->failure = std::move(e);
    platform::LoadedZip().error_set(&error, ZIP_ER_READ, EIO);
    return -1;
  }

  zip_int64_t Open() {
    if (w->stop.stop_requested()) return Fail(ErrCanceled);
    fd = ::open(file->disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(Errorf("读不了 {}: {}", file->rel, util::ErrnoText(errno)));
    left = static_cast<uint64_t>(file->size);
    buffered = at = 0;
    finished = false;
    if (file->meta) sha1.emplace(util::Digest::kSHA1);
    return 0;
  }

  zip_int64_t Read(char* out, zip_uint64_t len) {
    if (at == buffered) {
      if (left == 0) return Finish();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(w->buffer.size(), left));
      ssize_t n;
      do {
        n = ::read(fd, w->buffer.data(), want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Fail(Errorf("打包 {} 失败: {}", file->rel, util::ErrnoText(errno)));
      if (n == 0) return Finish();  // the file shrank: it ends where it ends
      buffered = static_cast<size_t>(n);
      at = 0;
      left -= static_cast<uint64_t>(n);
      if (sha1) sha1->Update(std::string_view(w->buffer.data(), buffered));
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, buffered - at));
    std::memcpy(out, w->buffer.data() + at, n);
    at += n;
    return static_cast<zip_int64_t>(n);
  }

  // The end of the file's data: its digest, the progress and every 2048th file the count.
  zip_int64_t Finish() {
    if (finished) return 0;
    finished = true;
    if (sha1) {
      w->manifest->addMod(file->rel, file->size, *file->meta, sha1->Hex());
      sha1.reset();
    }
    const int64_t total = w->manifest->Counts.Bytes;
    w->done = std::min(w->done + file->size, total);
    if (*w->progress) (*w->progress)(w->done, total);
    if (++w->files % 2048 == 0 && *w->count) (*w->count)(w->files, w->done, total);
    return 0;
  }

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

zip_int64_t FileCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      return s->Open();
    case ZIP_SOURCE_READ:
      return s->Read(static_cast<char*>(data), len);
    case ZIP_SOURCE_CLOSE:
      s->Close();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      platform::LoadedZip().stat_init(st);
      st->size = static_cast<zip_uint64_t>(s->file->size);
      st->valid = ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return platform::LoadedZip().error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      s->Close();
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return Supported();
    default:
      platform::LoadedZip().error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// "manifest.json", encoded when the library first asks for it (after every payload
// entry has been written).
struct ManifestSource {
  Writer* w = nullptr;
  std::optional<std::string> text;
  size_t at = 0;
  zip_error_t error{};

  const std::string& Text() {
    if (!text) text = EncodeManifest(*w->manifest);
    return *text;
  }
};

zip_int64_t ManifestCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<ManifestSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (s->w->stop.stop_requested()) {
        if (!s->w->failure) s->w->failure = ErrCanceled;
        platform::LoadedZip().error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      // After the last file: the count once more.
      if (*s->w->count) (*s->w->count)(s->w->files, s->w->done, s->w->manifest->Counts.Bytes);
      s->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::string& t = s->Text();
      const size_t n = static_cast<size_t>(std::min<uint64_t>(len, t.size() - s->at));
      std::memcpy(data, t.data() + s->at, n);
      s->at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      platform::LoadedZip().stat_init(st);
      st->size = s->Text().size();
      st->valid = ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return platform::LoadedZip().error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return Supported();
    default:
      platform::LoadedZip().error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Adds `src` as entry `name`; the entry's index or the library's error.
Result<zip_uint64_t> AddEntry(zip_t* z, const std::string& name, zip_source_t* src, bool stored) {
  if (src == nullptr) return Errorf("添加 {} 失败: {}", name, zip::ZipErrorText(z));
  zip_int64_t idx = platform::LoadedZip().file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    platform::LoadedZip().source_free(src);
    return Errorf("添加 {} 失败: {}", name, zip::ZipErrorText(z));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (platform::LoadedZip().set_file_compression(z, i, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) !=
          0 ||
      platform::LoadedZip().file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX,
                                                         kFileAttributes) != 0) {
    return Errorf("添加 {} 失败: {}", name, zip::ZipErrorText(z));
  }
  return i;
}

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
  Writer w{.stop = stop, .manifest = &m, .progress = &progress, .count = &count};
  m.Mods.clear();
  m.Plugins.clear();
  auto lib = platform::LoadZip();
  if (!lib) return lib.error();
  const platform::ZipLib& libzip = **lib;
  // Declared before the archive: the sources outlive it.
  std::deque<FileSource> sources;
  ManifestSource manifest{.w = &w};
  struct ErrorsFini {
    std::deque<FileSource>* sources;
    ManifestSource* manifest;
    ~ErrorsFini() {
      for (auto& s : *sources) platform::LoadedZip().error_fini(&s.error);
      platform::LoadedZip().error_fini(&manifest->error);
    }
  } fini{&sources, &manifest};
  platform::LoadedZip().error_init(&manifest.error);

  // Our own write target, as backups use: libzip's would set up OpenSSL's random
  // generator, which then stays in the memory of an idle program.
  Result<zip::ZipPtr> created = zip::CreateZip(path);
  if (!created) return Errorf("创建 {} 失败: {}", path, created.error().message());
  zip::ZipPtr z = std::move(*created);
  for (const packFile& f : files) {
    if (stop.stop_requested()) return ErrCanceled;
    FileSource& s = sources.emplace_back();
    s.w = &w;
    s.file = &f;
    libzip.error_init(&s.error);
    std::string name = "instance/" + f.rel;
    std::replace(name.begin(), name.end(), '\\', '/');
    auto idx = AddEntry(z.get(), name, libzip.source_function(z.get(), FileCallback, &s),
                        zipStored(f.rel));
    if (!idx) return idx.error();
    const util::SysTime t = modTime(f.disk);
    const int rc =
        t == util::SysTime{}
            ? libzip.file_set_dostime(z.get(), *idx, 0, (0 << 9) | (1 << 5) | 1, 0)
            : libzip.file_set_mtime(z.get(), *idx, std::chrono::system_clock::to_time_t(t), 0);
    if (rc != 0) return Errorf("添加 {} 失败: {}", name, zip::ZipErrorText(z.get()));
  }
  auto idx = AddEntry(z.get(), "manifest.json",
                      libzip.source_function(z.get(), ManifestCallback, &manifest), false);
  if (!idx) return idx.error();
  // No time of its own: the first moment the format can hold.
  if (libzip.file_set_dostime(z.get(), *idx, 0, (0 << 9) | (1 << 5) | 1, 0) != 0) {
    return Errorf("添加 manifest.json 失败: {}", zip::ZipErrorText(z.get()));
  }

  // zip_close writes the archive (reading every source in order); on failure the
  // archive is discarded and no file is left at `path`.
  zip_t* raw = z.release();
  if (libzip.close(raw) != 0) {
    Error err = w.failure ? *w.failure : Errorf("写入 {} 失败: {}", path, zip::ZipErrorText(raw));
    libzip.discard(raw);
    return err;
  }
  return Ok();
}

}  // namespace th::transfer
