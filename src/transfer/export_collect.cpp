// Collecting the files of a pack: each file once (by its Windows-folded path), names
// other systems refuse and case clashes kept apart for the report.
#include "transfer/export_collect.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "inst/control_files.h"
#include "util/files.h"
#include "util/text.h"
#include "winname/winname.h"

namespace th::transfer {

namespace fs = std::filesystem;

namespace {

// A file whose name the pack cannot carry as it is fails the export, named: a pack
// entry's "\" is a separator to every reader, so the file would arrive as another one
// (or not at all, beside a file of that other name), and a name that is no UTF-8 text
// has no form on Windows. Leaving it out would give a pack that looks done without it.
Status CarriedName(const std::string& rel) {
  if (!util::ValidUTF8(rel)) {
    return Errorf(
        "{} 的名字不是 UTF-8 编码的文字，交接包里放不下这样的名字（Windows 上也不能用），"
        "导出没有继续。把它改个名字再导出",
        util::ToValidUTF8(rel));
  }
  if (rel.find('\\') != std::string::npos) {
    return Errorf(
        "{} 的名字里有反斜杠（\\），交接包里放不下这样的名字：反斜杠在包里和 Windows "
        "上都是文件夹的分隔符，它会变成另一个文件。导出没有继续，把它改个名字再导出",
        rel);
  }
  return Ok();
}

}  // namespace

int64_t Collector::collect(const std::string& rel, int64_t size, const modinfo::Mod* meta,
                           const std::string& target) {
  std::string slash = rel;
  std::replace(slash.begin(), slash.end(), '\\', '/');
  const std::string disk = target.empty() ? (fs::path(dir_) / slash).string() : target;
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

Status Collector::walkFolder(const std::string& rel, int64_t* bytes, std::set<FileID>* follow) {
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
      if (follow != nullptr) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0 && !follow->emplace(st.st_dev, st.st_ino).second) {
          continue;
        }
      }
      if (Status s = walkFolder(child, bytes, follow); !s) return s;
      continue;
    }
    if (type == fs::file_type::symlink) {
      if (follow == nullptr) {
        links_.push_back(child);
        continue;
      }
      auto to = followCore(child);
      if (!to) return to.error();
      if (!to->folder) {
        if (Status s = CarriedName(child); !s) return s;
        collect(child, to->size, nullptr, to->disk);
      } else if (follow->insert(to->id).second) {
        if (Status s = walkFolder(child, bytes, follow); !s) return s;
      }
      continue;
    }
    if (type != fs::file_type::regular || name == "session.lock" || inst::IsControlFile(child)) {
      continue;
    }
    if (Status s = CarriedName(child); !s) return s;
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

Result<Collector::Followed> Collector::followCore(const std::string& rel) const {
  const fs::path p = fs::path(dir_) / rel;
  std::error_code ec;
  const fs::path to = fs::read_symlink(p, ec);
  const std::string shown = ec ? std::string("（读不出）") : to.string();
  auto refuse = [&](std::string_view why) {
    return Errorf(
        "完整模式要把核心启动文件 {} 一起打包，但它是指向 {} 的链接，{}。"
        "请把链接修好或换成真文件再导出，或者不选完整模式（导入时重新下载核心）",
        rel, shown, why);
  };
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return refuse("那里打不开：" + util::ErrnoText(errno));
  Followed out{.id = {st.st_dev, st.st_ino}};
  if (S_ISDIR(st.st_mode)) {
    out.folder = true;
    return out;
  }
  if (!S_ISREG(st.st_mode)) return refuse("那里不是普通文件");
  // Read from where the link leads: the pack writer never follows a link itself.
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) return refuse("那里打不开：" + util::ErrnoText(errno));
  out.disk = real;
  ::free(real);
  const int fd = ::open(out.disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return refuse("那里读不了：" + util::ErrnoText(errno));
  ::close(fd);
  out.size = static_cast<int64_t>(st.st_size);
  return out;
}

Status Collector::coreFile(const std::string& rel) {
  std::error_code ec;
  const auto type = fs::symlink_status(fs::path(dir_) / rel, ec).type();
  if (type == fs::file_type::regular) {
    single(rel);
    return Ok();
  }
  if (type != fs::file_type::symlink) return Ok();
  auto to = followCore(rel);
  if (!to) return to.error();
  // A link to a folder where a file is expected is no start file either.
  if (to->folder)
    return Errorf("完整模式要把核心启动文件 {} 一起打包，但它是指向文件夹的链接", rel);
  collect(rel, to->size, nullptr, to->disk);
  return Ok();
}

Status Collector::coreWalk(const std::string& rel) {
  std::error_code ec;
  const auto type = fs::symlink_status(fs::path(dir_) / rel, ec).type();
  std::set<FileID> entered;
  if (type == fs::file_type::symlink) {
    auto to = followCore(rel);
    if (!to) return to.error();
    if (!to->folder)
      return Errorf("完整模式要把核心的 {} 文件夹一起打包，但它是指向文件的链接", rel);
    entered.insert(to->id);
  } else if (type == fs::file_type::directory) {
    struct stat st {};
    if (::stat((fs::path(dir_) / rel).c_str(), &st) == 0) entered.emplace(st.st_dev, st.st_ino);
  } else {
    return Ok();
  }
  return walkFolder(rel, nullptr, &entered);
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
