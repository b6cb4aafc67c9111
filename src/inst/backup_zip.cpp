// The zip writer of world backups: the files are compressed in parallel (DeflatePipe)
// and handed to libzip as finished entry data, which it writes unchanged.
#include <zip.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inst/backup.h"
#include "inst/deflate_pipe.h"
#include "inst/zip_handle.h"
#include "inst/zip_readback.h"
#include "inst/zip_target.h"
#include "platform/zip_lib.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// Entries carry no time of their own: every entry gets the first moment the format can
// hold, 1980-01-01 00:00:00 (a date of 0 is not a valid date, and libzip normalises it).
constexpr zip_uint16_t kDosEpochDate = (0 << 9) | (1 << 5) | 1;
// A regular file, rw-r--r--, in the upper half of the external attributes.
constexpr zip_uint32_t kFileAttributes = 0100644u << 16;

// A pipe, socket or device (a file that vanished while listed is none of them).
bool IsSpecial(fs::file_type type) {
  return type != fs::file_type::regular && type != fs::file_type::directory &&
         type != fs::file_type::symlink && type != fs::file_type::not_found;
}

// Lists every regular file below `rel` (a folder relative to `dir`) in lexical order, the
// links met on the way into `links` and the pipes, sockets and devices into `specials`.
Status ListFolder(const fs::path& dir, const std::string& rel, std::vector<PipeFile>* out,
                  std::vector<std::string>* links, std::vector<std::string>* specials) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir / rel, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Errorf("读取文件夹 {} 失败: {}", rel, ec.message());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string child = rel + "/" + name;
    auto type = entry.symlink_status(ec).type();
    if (ec) return Errorf("读取 {} 失败: {}", child, ec.message());
    if (type == fs::file_type::directory) {
      if (Status st = ListFolder(dir, child, out, links, specials); !st) return st;
      continue;
    }
    // Only regular files: links and devices are not part of a world. A link is the user's
    // own doing (a heavy folder moved to another disk), and a pipe, socket or device in a
    // world is some program's doing: each is named, not dropped without a word.
    if (type == fs::file_type::symlink && links) links->push_back(child);
    if (IsSpecial(type) && specials) specials->push_back(child);
    if (type != fs::file_type::regular || name == "session.lock") continue;
    const uint64_t size = entry.file_size(ec);
    if (ec) return Errorf("读取 {} 失败: {}", child, ec.message());
    out->push_back({.path = entry.path(), .name = child, .size = size});
  }
  return Ok();
}

// The entry data of one file, as libzip reads it while it writes the archive.
struct EntrySource {
  DeflatePipe* pipe = nullptr;
  zip_t* zip = nullptr;
  size_t file = 0;         // position in the pipe
  zip_uint64_t entry = 0;  // index in the archive
  uint64_t listed = 0;     // size when listed
  bool stored = false;
  bool read = false;    // the whole stream was handed out
  uint64_t handed = 0;  // bytes of the stream handed out
  zip_error_t error{};
  std::optional<Error> failure;  // the pipe's own error, reported instead of libzip's

  zip_int64_t Fail(const Error& e) {
    if (!failure) failure = e;
    platform::LoadedZip().error_set(&error, ZIP_ER_READ, EIO);
    return -1;
  }

  zip_int64_t Stat(zip_stat_t* st) {
    platform::LoadedZip().stat_init(st);
    if (!read) {
      // Asked once before the data, when libzip is at this entry: the method is known
      // as soon as the file's first piece is compressed. A stored entry switches the
      // entry's method here so that libzip copies the bytes instead of compressing
      // them again (should it ever not, it deflates them itself: still a valid zip).
      auto got = pipe->Stored(file);
      if (!got) return Fail(got.error());
      stored = *got;
      if (stored) platform::LoadedZip().set_file_compression(zip, entry, ZIP_CM_STORE, 0);
      st->size = listed;
      st->valid = ZIP_STAT_SIZE;
    } else {
      st->size = pipe->Size(file);
      st->crc = pipe->Crc(file);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_CRC;
    }
    st->comp_method = stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    st->valid |= ZIP_STAT_COMP_METHOD;
    return sizeof(*st);
  }
};

zip_int64_t EntryCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<EntrySource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_READ: {
      auto n = s->pipe->Read(s->file, static_cast<char*>(data), static_cast<size_t>(len));
      if (!n) return s->Fail(n.error());
      if (*n == 0) s->read = true;
      s->handed += *n;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_STAT:
      return s->Stat(static_cast<zip_stat_t*>(data));
    case ZIP_SOURCE_ERROR:
      return platform::LoadedZip().error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return platform::LoadedZip().source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, -1);
    default:
      platform::LoadedZip().error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The end record of a zip without entries (libzip removes an empty archive instead of
// writing it).
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

}  // namespace

Status zipDirs(const fs::path& dir, const std::vector<std::string>& worlds,
               const fs::path& zip_path, std::vector<std::string>* links,
               std::vector<std::string>* specials) {
  std::vector<PipeFile> files;
  for (const auto& w : worlds) {
    if (Status st = ListFolder(dir, w, &files, links, specials); !st) return st;
  }
  if (files.empty()) {
    return util::WriteFileAtomic(zip_path, std::string_view(kEmptyZip, sizeof kEmptyZip));
  }
  // The largest first (files of a size in folder order): the files compressed at once are
  // of a like size, so few finished ones wait in memory for a larger one before them, and
  // the buffers of the first serve every one after. Readers find entries by name.
  std::stable_sort(files.begin(), files.end(),
                   [](const PipeFile& a, const PipeFile& b) { return a.size > b.size; });
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  for (const auto& f : files) {
    names.push_back(f.name);
    sizes.push_back(f.size);
  }
  // Declared before the archive: the sources outlive it, and the pipe stops first.
  std::deque<EntrySource> sources;
  struct ErrorsFini {
    std::deque<EntrySource>* sources;
    ~ErrorsFini() {
      for (auto& s : *sources) platform::LoadedZip().error_fini(&s.error);
    }
  } fini{&sources};
  auto pipe = std::make_unique<DeflatePipe>(std::move(files));
  auto created = CreateZip(zip_path);
  if (!created) return Errorf("创建 {} 失败: {}", zip_path.string(), created.error().message());
  ZipPtr z = std::move(*created);
  const platform::ZipLib& libzip = platform::LoadedZip();
  for (size_t i = 0; i < names.size(); ++i) {
    EntrySource& s = sources.emplace_back();
    s.pipe = pipe.get();
    s.zip = z.get();
    s.file = i;
    s.listed = sizes[i];
    libzip.error_init(&s.error);
    zip_source_t* src = libzip.source_function(z.get(), EntryCallback, &s);
    if (!src) return Errorf("添加 {} 失败: {}", names[i], ZipErrorText(z.get()));
    zip_int64_t idx = libzip.file_add(z.get(), names[i].c_str(), src, ZIP_FL_ENC_UTF_8);
    // A name that libzip does not take for UTF-8 (one from a GBK system, say) is stored
    // as its bytes, without the UTF-8 flag: the restore reads names as bytes.
    if (idx < 0) idx = libzip.file_add(z.get(), names[i].c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      libzip.source_free(src);
      return Errorf("添加 {} 失败: {}", names[i], ZipErrorText(z.get()));
    }
    s.entry = static_cast<zip_uint64_t>(idx);
    if (libzip.file_set_dostime(z.get(), s.entry, 0, kDosEpochDate, 0) != 0 ||
        libzip.file_set_external_attributes(z.get(), s.entry, 0, ZIP_OPSYS_UNIX, kFileAttributes) !=
            0) {
      return Errorf("添加 {} 失败: {}", names[i], ZipErrorText(z.get()));
    }
  }
  // zip_close writes the archive (reading every source) and frees it, also on failure
  // when the archive is discarded afterwards.
  zip_t* raw = z.release();
  Status result;
  if (libzip.close(raw) != 0) {
    result = Errorf("写入 {} 失败: {}", zip_path.string(), ZipErrorText(raw));
    for (const auto& s : sources) {
      if (s.failure) {
        result = *s.failure;
        break;
      }
    }
    libzip.discard(raw);
  } else {
    // What is answered as a backup must restore: its records are read back first.
    std::vector<WrittenEntry> written;
    for (size_t i = 0; i < names.size(); ++i) {
      const EntrySource& s = sources[i];
      written.push_back(
          {.name = std::move(names[i]),
           .size = pipe->Size(i),
           .comp_size = s.handed,
           .crc = pipe->Crc(i),
           .method = static_cast<uint16_t>(s.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE)});
    }
    pipe.reset();
    result = checkWrittenZip(zip_path, written);
    std::error_code ec;
    if (!result) fs::remove(zip_path, ec);
  }
  pipe.reset();
  return result;
}

}  // namespace th::inst
