// Copying a staged jar into a server folder without ever overwriting a file there, and
// sweeping the temporaries that a killed download or copy left in such a folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "modcart/file_moves.h"
#include "modcart/local_names.h"
#include "modcart/modcart.h"

namespace th::modcart {

namespace fs = std::filesystem;

namespace {

// "same" when the regular file at `path` has that content, else "differs" (also for
// anything that is not a regular file or cannot be read).
std::string compareExisting(const std::string& path, const std::string& sha1) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "differs";
  auto got = fileSHA1(path);
  return got && *got == sha1 ? "same" : "differs";
}

// Deletes a file when it goes out of scope.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

// One of the hidden temporaries a download (".<jar>.download" and the downloader's
// "<that>.part") or a copy (".<jar>.copy") makes in a server folder.
bool isLeftoverName(std::string_view name) {
  if (!name.starts_with('.')) return false;
  for (std::string_view suffix : {".download.part", ".download", ".copy"}) {
    if (name.size() > suffix.size() + 1 && name.ends_with(suffix)) {
      return endsWithJar(name.substr(1, name.size() - suffix.size() - 1));
    }
  }
  return false;
}

}  // namespace

Service::busyTemp::busyTemp(const Service& s, std::string path) : s_(s), path_(std::move(path)) {
  std::lock_guard lock(s_.busyMu_);
  s_.busy_.insert(path_);
}

Service::busyTemp::~busyTemp() {
  std::lock_guard lock(s_.busyMu_);
  s_.busy_.erase(s_.busy_.find(path_));
}

int Service::SweepLeftovers(const std::string& folder) const {
  std::lock_guard lock(busyMu_);
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isLeftoverName(name)) continue;
    std::string owner = it->path().string();
    if (owner.ends_with(".part")) owner.resize(owner.size() - std::string_view(".part").size());
    std::error_code sec;
    if (busy_.contains(owner) || it->symlink_status(sec).type() != fs::file_type::regular) {
      continue;
    }
    if (fs::remove(it->path(), sec)) ++removed;
  }
  return removed;
}

Result<std::string> Service::InstallLocal(const std::string& folder, const LocalFile& file) const {
  if (Status s = CheckLocalName(file.FileName); !s) return s.error();
  if (!validSHA1(file.SHA1)) {
    return errorf(500, "「{}」的登记信息不对，从清单里移除后重新添加", file.FileName);
  }
  const std::string staged = stagedPath(file.inst, file.SHA1);
  struct stat st;
  if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return errorf(404, "暂存的「{}」找不到了，重新添加一次", file.FileName);
  }
  const std::string shown = lastElement(folder);
  const std::string target = (fs::path(folder) / file.FileName).string();
  if (::lstat(target.c_str(), &st) == 0) return compareExisting(target, file.SHA1);
  if (errno != ENOENT) {
    return errorf(500, "看不了 {} 里有没有叫「{}」的文件，没有装：{}", shown, file.FileName,
                  noPath(pathError("lstat", target, errno)));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return errorf(500, "创建 {} 文件夹失败：{}", shown,
                  noPath(pathError("mkdir", folder, ec.value())));
  }
  RemoveOnExit tmp{(fs::path(folder) / ("." + file.FileName + ".copy")).string()};
  const busyTemp busy(*this, tmp.path);
  ::unlink(tmp.path.c_str());
  auto copied = copyFile(staged, tmp.path);
  if (!copied) {
    return errorf(500, "把「{}」拷进 {} 失败：{}", file.FileName, shown, noPath(copied.error()));
  }
  if (*copied != file.SHA1) {
    return errorf(500, "暂存的「{}」内容变了（和添加时不一样），没有装。从清单里移除后重新添加",
                  file.FileName);
  }
  auto existed = placeNoReplace(tmp.path, target);
  if (!existed) {
    return errorf(500, "把「{}」放进 {} 失败（可能正被占用，停服后再试）：{}", file.FileName, shown,
                  noPath(existed.error()));
  }
  if (!*existed) return std::string("copied");
  return compareExisting(target, file.SHA1);
}

}  // namespace th::modcart
