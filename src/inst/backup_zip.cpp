// The zip writer of world backups: the files are compressed in parallel (DeflatePipe)
// and their finished entry data written by ZipWriter.
#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "inst/backup.h"
#include "inst/deflate_pipe.h"
#include "inst/zip_writer.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// Lists every regular file below `rel` (a folder relative to `dir`) in lexical order.
Status ListFolder(const fs::path& dir, const std::string& rel, std::vector<PipeFile>* out) {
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
      if (Status st = ListFolder(dir, child, out); !st) return st;
      continue;
    }
    // Only regular files: links and devices are not part of a world.
    if (type != fs::file_type::regular || name == "session.lock") continue;
    const uint64_t size = entry.file_size(ec);
    if (ec) return Errorf("读取 {} 失败: {}", child, ec.message());
    out->push_back({.path = entry.path(), .name = child, .size = size});
  }
  return Ok();
}

}  // namespace

Status zipDirs(const fs::path& dir, const std::vector<std::string>& worlds,
               const fs::path& zip_path) {
  std::vector<PipeFile> files;
  for (const auto& w : worlds) {
    if (Status st = ListFolder(dir, w, &files); !st) return st;
  }
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  for (const auto& f : files) {
    names.push_back(f.name);
    sizes.push_back(f.size);
  }
  auto writer = ZipWriter::Create(zip_path);
  if (!writer) return writer.error();
  DeflatePipe pipe(std::move(files));
  ZipWriter& zip = **writer;
  for (size_t i = 0; i < names.size(); ++i) {
    // The method is known as soon as the file's first piece is compressed.
    auto stored = pipe.Stored(i);
    if (!stored) return stored.error();
    if (Status st = zip.Begin(names[i], *stored, sizes[i]); !st) return st;
    Status data = zip.WriteFrom([&](char* room, size_t n) { return pipe.Read(i, room, n); });
    if (!data) return data;
    if (Status st = zip.End(pipe.Crc(i), pipe.Size(i)); !st) return st;
  }
  return zip.Finish();
}

}  // namespace th::inst
