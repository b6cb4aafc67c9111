// The zip writer of world backups: the files are compressed in parallel (DeflatePipe)
// and written entry by entry as their streams come (ZipStream). What is kept per file
// while the backup runs is its name and its size.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "inst/backup.h"
#include "inst/deflate_pipe.h"
#include "inst/zip_stream.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

fs::file_type TypeOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return fs::file_type::directory;
    case S_IFLNK:
      return fs::file_type::symlink;
    case S_IFREG:
      return fs::file_type::regular;
    case S_IFIFO:
      return fs::file_type::fifo;
    case S_IFSOCK:
      return fs::file_type::socket;
    case S_IFCHR:
      return fs::file_type::character;
    case S_IFBLK:
      return fs::file_type::block;
    default:
      return fs::file_type::unknown;
  }
}

// A pipe, socket or device (a file that vanished while listed is none of them).
bool IsSpecial(fs::file_type type) {
  return type != fs::file_type::regular && type != fs::file_type::directory &&
         type != fs::file_type::symlink && type != fs::file_type::not_found;
}

// Lists every regular file below `rel` (a folder relative to `dir`) in lexical order, the
// links met on the way into `links` and the pipes, sockets and devices into `specials`.
Status ListFolder(const fs::path& dir, const std::string& rel, std::vector<PipeFile>* out,
                  std::vector<std::string>* links, std::vector<std::string>* specials) {
  // Names, kinds and sizes only: a folder may hold tens of thousands of files. One lstat
  // each tells the kind and the size.
  struct Listed {
    std::string name;
    fs::file_type type;
    uint64_t size;
  };
  std::error_code ec;
  std::vector<Listed> entries;
  for (fs::directory_iterator it(dir / rel, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) {
      return Errorf("读取 {}/{} 失败: {}", rel, name, util::ErrnoText(errno));
    }
    entries.push_back({std::move(name), TypeOf(st.st_mode), static_cast<uint64_t>(st.st_size)});
  }
  if (ec) return Errorf("读取文件夹 {} 失败: {}", rel, ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  for (const auto& [name, type, size] : entries) {
    const std::string child = rel + "/" + name;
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
    out->push_back({.name = child, .size = size});
  }
  return Ok();
}

// The end record of a zip without entries.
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
  files.shrink_to_fit();
  // The largest first (files of a size in folder order): the files compressed at once are
  // of a like size, so few finished ones wait in memory for a larger one before them, and
  // the buffers of the first serve every one after. Readers find entries by name.
  std::stable_sort(files.begin(), files.end(),
                   [](const PipeFile& a, const PipeFile& b) { return a.size > b.size; });
  ZipStream zip(zip_path);
  if (Status st = zip.Open(); !st) return st;
  const size_t count = files.size();
  DeflatePipe pipe(dir, std::move(files));
  for (size_t i = 0; i < count; ++i) {
    auto stored = pipe.Stored(i);
    if (!stored) return stored.error();
    const PipeFile& f = pipe.File(i);
    if (Status st = zip.Begin(f.name, *stored, f.size); !st) return st;
    for (;;) {
      auto part = pipe.ReadView(i);
      if (!part) return part.error();
      if (part->empty()) break;
      if (Status st = zip.Write(part->data(), part->size()); !st) return st;
    }
    if (Status st = zip.End(pipe.Crc(i), pipe.Size(i)); !st) return st;
  }
  return zip.Finish();
}

}  // namespace th::inst
