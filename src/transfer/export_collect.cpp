// Collecting the files of a pack: each file once (by its Windows-folded path), names
// other systems refuse and case clashes kept apart for the report.
#include "transfer/export_collect.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "inst/control_files.h"
#include "winname/winname.h"

namespace th::transfer {

namespace fs = std::filesystem;

int64_t Collector::collect(const std::string& rel, int64_t size, const modinfo::Mod* meta) {
  std::string slash = rel;
  std::replace(slash.begin(), slash.end(), '\\', '/');
  const std::string disk = (fs::path(dir_) / slash).string();
  struct stat st {};
  const bool known = ::lstat(disk.c_str(), &st) == 0;
  const std::pair<dev_t, ino_t> id{known ? st.st_dev : 0, known ? st.st_ino : 0};
  const std::string key = winname::Fold(slash);
  if (auto it = folded_.find(key); it != folded_.end()) {
    // The same file reached twice (a launch target that is also "server.jar") is fine.
    if (!(known && it->second == id)) clashes_.push_back(slash);
    return 0;
  }
  folded_.emplace(key, id);
  if (!winname::PathOK(slash)) {
    bad_.push_back(slash);
    return 0;
  }
  files_.push_back(packFile{.rel = slash,
                            .disk = disk,
                            .size = size,
                            .meta = meta ? std::optional<modinfo::Mod>(*meta) : std::nullopt});
  m_->Counts.Files += 1;
  m_->Counts.Bytes += size;
  return size;
}

size_t Collector::readMeta(const std::string& folder) {
  auto mods = modinfo::ReadDir((fs::path(dir_) / folder).string());
  if (!mods || mods->empty()) return 0;
  auto& byName = meta_[folder];
  for (auto& m : *mods) byName.emplace(m.File, m);
  return mods->size();
}

Status Collector::walk(const std::string& rel, int64_t* bytes) {
  // Each folder on the way is looked at itself, never through a link.
  fs::path at = dir_;
  std::string so_far;
  for (const auto& part : fs::path(rel)) {
    at /= part;
    so_far = so_far.empty() ? part.string() : so_far + "/" + part.string();
    std::error_code ec;
    const auto type = fs::symlink_status(at, ec).type();
    if (type == fs::file_type::symlink) {
      if (so_far.find('/') != std::string::npos) links_.push_back(so_far);
      return Ok();
    }
    if (type != fs::file_type::directory) return Ok();
  }
  return walkFolder(rel, bytes);
}

Status Collector::walkFolder(const std::string& rel, int64_t* bytes) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(fs::path(dir_) / rel, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Errorf("读取文件夹 {} 失败: {}", rel, ec.message());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  const auto meta = meta_.find(rel);
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    const std::string child = rel + "/" + name;
    const auto type = e.symlink_status(ec).type();
    if (ec) return Errorf("读取 {} 失败: {}", child, ec.message());
    if (type == fs::file_type::directory) {
      if (Status s = walkFolder(child, bytes); !s) return s;
      continue;
    }
    if (type == fs::file_type::symlink) {
      links_.push_back(child);
      continue;
    }
    if (type != fs::file_type::regular || name == "session.lock" || inst::IsControlFile(child)) {
      continue;
    }
    const auto size = static_cast<int64_t>(e.file_size(ec));
    if (ec) return Errorf("读取 {} 失败: {}", child, ec.message());
    const modinfo::Mod* mod = nullptr;
    if (meta != meta_.end()) {
      if (auto it = meta->second.find(name); it != meta->second.end()) mod = &it->second;
    }
    const int64_t packed = collect(child, size, mod);
    if (bytes != nullptr) *bytes += packed;
  }
  return Ok();
}

void Collector::single(const std::string& rel) {
  std::error_code ec;
  const fs::path p = fs::path(dir_) / rel;
  if (fs::symlink_status(p, ec).type() != fs::file_type::regular) return;
  const auto size = fs::file_size(p, ec);
  if (ec) return;
  collect(rel, static_cast<int64_t>(size), nullptr);
}

}  // namespace th::transfer
