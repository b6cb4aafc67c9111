// The zip writer of world backups: the files are listed (SpoolSort), compressed in
// parallel (DeflatePipe) and written entry by entry as their streams come (ZipStream).
// Nothing is kept in memory per file: the list goes to disk once it outgrows a run.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inst/backup.h"
#include "util/files.h"
#include "util/system_reason.h"
#include "zip/deflate_pipe.h"
#include "zip/spool_sort.h"
#include "zip/stream.h"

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

// A listed file as the list keeps it: its size, then its name.
std::string FileRecord(uint64_t size, std::string_view name) {
  std::string record(sizeof size, '\0');
  std::memcpy(record.data(), &size, sizeof size);
  record += name;
  return record;
}

zip::PipeFile FileOfRecord(std::string_view record) {
  zip::PipeFile f;
  std::memcpy(&f.size, record.data(), sizeof f.size);
  f.name = record.substr(sizeof f.size);
  return f;
}

// The largest first (files of a size by name): the files compressed at once are of a like
// size, so few finished ones wait in memory for a larger one before them, and the buffers
// of the first serve every one after. Readers find entries by name.
bool LargestFirst(std::string_view a, std::string_view b) {
  uint64_t x, y;
  std::memcpy(&x, a.data(), sizeof x);
  std::memcpy(&y, b.data(), sizeof y);
  if (x != y) return x > y;
  return a.substr(sizeof x) < b.substr(sizeof y);
}

// Adds every regular file below `rel` (a folder relative to `dir`) to `files`, the links
// met on the way to `links` and the pipes, sockets and devices to `specials`. Folders are
// walked as the system lists them, so that a folder of any size costs no memory.
Status ListFolder(const fs::path& dir, const std::string& rel, zip::SpoolSort& files,
                  std::vector<std::string>* links, std::vector<std::string>* specials) {
  std::error_code ec;
  const std::string top = (dir / rel).string();
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string child = rel + path.substr(top.size());
    // One lstat each tells the kind and the size; links are never followed.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      return Errorf("读取 {} 失败: {}", child, util::SystemReason(errno));
    }
    const fs::file_type type = TypeOf(st.st_mode);
    if (type == fs::file_type::directory) continue;
    // Only regular files: links and devices are not part of a world. A link is the user's
    // own doing (a heavy folder moved to another disk), and a pipe, socket or device in a
    // world is some program's doing: each is named, not dropped without a word.
    if (type == fs::file_type::symlink && links) links->push_back(child);
    if (IsSpecial(type) && specials) specials->push_back(child);
    if (type != fs::file_type::regular || it->path().filename() == "session.lock") continue;
    if (Status added = files.Add(FileRecord(static_cast<uint64_t>(st.st_size), child)); !added) {
      return added;
    }
  }
  if (ec) return Errorf("读取文件夹 {} 失败: {}", rel, util::SystemReason(ec));
  return Ok();
}

// The listed files, in order, for the pipe.
class SortedFiles : public zip::PipeSource {
 public:
  explicit SortedFiles(std::unique_ptr<zip::SpoolSort> files) : files_(std::move(files)) {}
  Result<bool> Next(zip::PipeFile* out) override {
    auto got = files_->Next(&record_);
    if (!got || !*got) return got;
    *out = FileOfRecord(record_);
    return true;
  }

 private:
  std::unique_ptr<zip::SpoolSort> files_;
  std::string record_;
};

// The end record of a zip without entries.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

}  // namespace

Status zipDirs(const fs::path& dir, const std::vector<std::string>& worlds,
               const fs::path& zip_path, std::vector<std::string>* links,
               std::vector<std::string>* specials) {
  // The list is kept beside the backup, on disk once it outgrows a run.
  auto files = std::make_unique<zip::SpoolSort>(zip_path.parent_path(), LargestFirst);
  for (const auto& w : worlds) {
    if (Status st = ListFolder(dir, w, *files, links, specials); !st) return st;
  }
  // Named in order, whatever order the system listed them in.
  if (links) std::sort(links->begin(), links->end());
  if (specials) std::sort(specials->begin(), specials->end());
  if (files->count() == 0) {
    return util::WriteFileAtomic(zip_path, std::string_view(kEmptyZip, sizeof kEmptyZip));
  }
  if (Status st = files->Sort(); !st) return st;
  zip::ZipStream zip(zip_path);
  if (Status st = zip.Open(); !st) return st;
  const uint64_t count = files->count();
  zip::DeflatePipe pipe(dir, std::make_unique<SortedFiles>(std::move(files)));
  for (uint64_t i = 0; i < count; ++i) {
    auto stored = pipe.Stored(i);
    if (!stored) return stored.error();
    const zip::PipeFile f = pipe.File(i);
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
