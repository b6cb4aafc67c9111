// The user's background pictures: GET /bg/{name} and the list of GET /api/bg.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "util/text.h"
#include "web/content.h"
#include "web/exchange.h"
#include "web/http.h"
#include "web/static.h"

namespace th::web {

namespace {

// The last path element of a name, with "/" and "\" as separators and a drive prefix
// ("C:") dropped.
std::string_view LastElement(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  return name;
}

}  // namespace

std::optional<std::string_view> BGImageType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".gif", "image/gif"},  {".avif", "image/avif"},
      {".bmp", "image/bmp"},
  };
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string ext = util::ToLowerASCII(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return std::nullopt;
}

std::vector<std::string> BGImageNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  // Only what GET /bg/{name} would serve is listed: regular files, no links.
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!BGImageType(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Handler BGImages(std::string folder) {
  return [folder = std::move(folder)](Exchange& ex) {
    std::string name(LastElement(ex.PathValue("name")));
    auto type = BGImageType(name);
    if (!type || name.find('\0') != std::string::npos) return PlainNotFound(ex.res);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return PlainNotFound(ex.res);
    // The name has no separator left, and the last element may not be a link: the
    // file is one that lies in the folder itself. Non-blocking, so that a pipe under a
    // picture's name cannot hold the request.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dir);
    if (fd < 0) return PlainNotFound(ex.res);
    // Closes the file unless the reply took it.
    std::unique_ptr<int, void (*)(int*)> owned(&fd, [](int* p) {
      if (*p >= 0) ::close(*p);
    });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return PlainNotFound(ex.res);
    ex.res.SetHeader("Cache-Control", "max-age=3600");
    Content c;
    c.type = *type;
    c.size = static_cast<uint64_t>(st.st_size);
    c.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    c.fill = [&fd](Response& res, uint64_t offset, uint64_t length) -> Status {
      res.body.clear();
      res.file = std::make_shared<FilePart>(std::exchange(fd, -1), offset, length);
      return {};
    };
    ServeContent(ex, c);
  };
}

}  // namespace th::web
