// The file work of an adoption that needs no manager: the snapshot and its rollback,
// the one-time copies of the folder's own start files, and the folder rules that
// compare two server folders.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "inst/adopt.h"
#include "inst/server_jar.h"
#include "platform/canonical_path.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

struct snap {
  std::string path;
  std::string data;
  bool existed = false;
  unsigned mode = 0644;             // the permission bits, put back with the bytes
  std::optional<std::string> link;  // the target, when the entry was a symbolic link
};

}  // namespace

Status overlapErr(const std::string& chosen, const std::string& server, std::string_view name) {
  const bool inside = platform::PathWithin(chosen, server);
  const bool holds = platform::PathWithin(server, chosen);
  if (inside && holds) return Errorf("这个文件夹已经在列表里了，就是「{}」", name);
  if (inside) return Errorf("这个文件夹在服务器「{}」的文件夹里面，不能单独接管", name);
  if (holds)
    return Errorf("这个文件夹里面还放着服务器「{}」，请选到具体那一台服务器的文件夹", name);
  return Ok();
}

Result<std::function<void()>> snapshotFiles(const std::string& dir,
                                            const std::vector<std::string>& names) {
  std::vector<snap> snaps;
  for (const auto& name : names) {
    snap s{.path = dir + "/" + name};
    struct stat lst;
    if (::lstat(s.path.c_str(), &lst) != 0) {
      if (errno != ENOENT) {
        return Errorf("读不了 {}：{}", name, util::ErrnoText(errno));
      }
      snaps.push_back(std::move(s));
      continue;
    }
    s.existed = true;
    std::error_code ec;
    if (S_ISLNK(lst.st_mode)) {
      fs::path target = fs::read_symlink(s.path, ec);
      if (ec) return Errorf("读不了 {}：{}", name, ec.message());
      s.link = target.string();
    }
    struct stat st;
    if (::stat(s.path.c_str(), &st) != 0) {
      // A link to nothing: put back as the link it was.
      if (s.link && errno == ENOENT) {
        snaps.push_back(std::move(s));
        continue;
      }
      return Errorf("读不了 {}：{}", name, util::ErrnoText(errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kSnapshotCap) {
      return Errorf("文件夹里的 {} 不是正常的文件（是个文件夹，或者大得反常），没有接管", name);
    }
    auto data = readCapped(s.path, kSnapshotCap + 1);
    if (!data)
      return Error::Wrap(fmt::format("读不了 {}：{}", name, data.error().message()), data.error());
    if (static_cast<int64_t>(data->size()) > kSnapshotCap) {
      return Errorf("文件夹里的 {} 不是正常的文件（是个文件夹，或者大得反常），没有接管", name);
    }
    s.data = std::move(*data);
    s.mode = st.st_mode & 07777;
    snaps.push_back(std::move(s));
  }
  return std::function<void()>([snaps = std::move(snaps)] {
    for (const snap& s : snaps) {
      std::error_code ec;
      if (!s.existed) {
        fs::remove(s.path, ec);
      } else if (s.link) {
        fs::remove(s.path, ec);
        fs::create_symlink(*s.link, s.path, ec);
      } else {
        (void)util::WriteFileAtomic(s.path, s.data, s.mode);
      }
    }
  });
}

std::string launchFile(std::string_view target) {
  // Stored targets use "/", which is already this platform's separator.
  if (target.starts_with("args:")) return std::string(target.substr(5));
  if (target.starts_with("jar:")) return std::string(target.substr(4));
  return std::string(target);
}

Result<bool> backupOnce(const std::string& dir, std::string_view name, std::string_view backup) {
  const std::string to = dir + "/" + std::string(backup);
  std::error_code ec;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) return false;
  const std::string from = dir + "/" + std::string(name);
  auto data = readCapped(from, kSnapshotCap + 1);
  if (!data) return data.error();
  if (static_cast<int64_t>(data->size()) > kSnapshotCap) {
    return Errorf("{} 大得反常，没有复制", name);
  }
  // The copy keeps the original's permissions: a start script stays runnable.
  struct stat st;
  const unsigned mode = ::stat(from.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (Status s = util::WriteFileAtomic(to, *data, mode); !s) return s.error();
  return true;
}

bool isOurJVMArgs(std::string_view bytes) {
  return bytes.starts_with("# Tarnhold 生成") || bytes.starts_with("# Varnstead 生成");
}

}  // namespace th::inst
