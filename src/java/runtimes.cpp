/*
 * Maps a runtimes root and a platform to "java-<major>" folders and their programs, and lists the
 * ones present. Dir builds the folder path, Exe adds "bin" and the platform's program name, and
 * IsInstalled checks that path with a status call. Installed walks the root, keeps folders named
 * "java-<digits>" and confirms each through IsInstalled. Each free function builds a fresh
 * RuntimeFolder through AppRuntimes.
 */
#include "java/runtimes.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "app/paths.h"

namespace th::java {

namespace fs = std::filesystem;

OrderedJson ToJson(const Info& info) {
  OrderedJson j = OrderedJson::object();
  j["major"] = info.Major;
  j["path"] = info.Path;
  return j;
}

std::string RuntimeFolder::Dir(int major) const {
  return (fs::path(root_) / ("java-" + std::to_string(major))).string();
}

std::string RuntimeFolder::Exe(int major) const {
  return (fs::path(Dir(major)) / "bin" / platform_.exe_name).string();
}

bool RuntimeFolder::IsInstalled(int major) const {
  std::error_code ec;
  auto st = fs::status(Exe(major), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::vector<Info> RuntimeFolder::Installed() const {
  std::vector<Info> out;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_directory(ec)) continue;
    std::string name = it->path().filename().string();
    // rfind from position 0 only tests for the "java-" prefix; it does not search the rest of the
    // name.
    if (name.rfind("java-", 0) != 0) continue;
    std::string_view digits = std::string_view(name).substr(5);
    int major = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), major);
    // from_chars accepts a minus sign, so the leading-digit test rejects "java--3". The end test
    // rejects "java-17b", and a number too large for int fails through err.
    if (digits.empty() || digits[0] < '0' || digits[0] > '9' || err != std::errc() ||
        end != digits.data() + digits.size()) {
      continue;
    }
    // A folder counts only when its program file exists, so an empty "java-21" folder is skipped.
    if (IsInstalled(major)) out.push_back(Info{.Major = major, .Path = Exe(major)});
  }
  // Directory order is unspecified. Sorting numerically puts java-8 before java-17, which name
  // order would reverse.
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.Major < b.Major; });
  return out;
}

RuntimeFolder AppRuntimes() { return RuntimeFolder(app::RuntimesDir(), HostPlatform()); }

std::string Dir(int major) { return AppRuntimes().Dir(major); }
std::string Exe(int major) { return AppRuntimes().Exe(major); }
bool IsInstalled(int major) { return AppRuntimes().IsInstalled(major); }
std::vector<Info> Installed() { return AppRuntimes().Installed(); }

}  // namespace th::java
