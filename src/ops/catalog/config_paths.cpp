/*
 * Decides which server-folder paths the configuration operations may use. configPath normalises a
 * requested path and matches it against the roots from configRoots, whose world folder WorldOf
 * reads from server.properties. It then applies the plugins and extension rules and finally asks
 * realInside whether the resolved path stays in the server folder. listConfigs walks a checked
 * folder with Walker and keeps only names that isConfigFile accepts. Nothing is cached; each call
 * reads the file system afresh.
 */
#include "ops/catalog/config_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "inst/paths.h"
#include "inst/props.h"
#include "ops/error.h"
#include "util/files.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace fs = std::filesystem;

namespace {

// The extension of the last element, from its last point, in lower case ("" without).
std::string ExtOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  // Only the last path element is searched, so a point in a folder name is ignored: "a.d/x" has no
  // extension and "b/A.TOML" gives ".toml".
  return dot == std::string_view::npos ? "" : util::ToLowerASCII(base.substr(dot));
}

bool KnownExt(std::string_view ext) {
  return std::find(configExtensions.begin(), configExtensions.end(), ext) != configExtensions.end();
}

std::string WorldOf(const std::string& dir) {
  auto props = inst::javaPropsOf(fs::path(dir) / "server.properties");
  if (!props) return "world";
  auto it = props->find("level-name");
  if (it == props->end()) return "world";
  std::string name(util::TrimSpace(it->second));
  // Each fallback case (unreadable properties, no key, or an empty or separator-holding name)
  // gives "world".
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return "world";
  return name;
}

struct Walker {
  size_t limit;
  OrderedJson files = OrderedJson::array();

  // Lists `dir` (`sub` is its path below the walked folder, "" for the folder itself).
  void Walk(const fs::path& dir, const std::string& shown, const std::string& sub) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<std::string> names;
    // Names are gathered first and sorted so the listing order does not depend on the directory's
    // order; an iteration error drops this whole folder.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // The limit is checked before each entry, so reaching it also stops deeper recursion.
      if (files.size() >= limit) return;
      fs::path p = dir / name;
      std::string child_sub = sub.empty() ? name : sub + "/" + name;
      struct stat st {};
      // lstat does not follow links, so a link to a folder is not S_ISDIR and is never entered.
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // Files at most four levels below the walked folder.
        if (std::count(child_sub.begin(), child_sub.end(), '/') <= 2) {
          Walk(p, shown, child_sub);
        }
        continue;
      }
      if (!isConfigFile(name)) continue;
      files.push_back(OrderedJson{{"path", shown + "/" + child_sub},
                                  {"size", static_cast<std::int64_t>(st.st_size)}});
    }
  }
};

}  // namespace

bool isConfigFile(std::string_view name) { return KnownExt(ExtOf(name)); }

std::vector<std::string> configRoots(const std::string& dir) {
  return {"config", "defaultconfigs", WorldOf(dir) + "/serverconfig", "plugins"};
}

Where realInside(const std::string& dir, const std::string& target) {
  auto real_dir = inst::RealPathStrict(dir);
  auto real_target = inst::RealPathStrict(target);
  if (!real_dir || !real_target) return Where::kUnknown;
  const std::string& d = *real_dir;
  const std::string& t = *real_target;
  if (t == d) return Where::kInside;
  // The trailing slash keeps a sibling with a longer name out: for d "/srv/a", "/srv/ab" does not
  // start with "/srv/a/".
  std::string prefix = d.ends_with('/') ? d : d + "/";
  return t.starts_with(prefix) ? Where::kInside : Where::kOutside;
}

Result<cfgPath> configPath(const std::string& dir, std::string_view path, bool write) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = std::string(util::TrimSpace(p));
  std::string clean = util::CleanPath(p);
  // Refuses an empty path, an absolute one, any ':', and any cleaned path that climbs above the
  // server folder.
  if (p.empty() || p.front() == '/' || p.find(':') != std::string::npos || clean == ".." ||
      clean.starts_with("../")) {
    return ops::Errorf(400, "路径不对：要写相对服务器文件夹的路径，如 config/xxx.toml");
  }

  std::vector<std::string> roots = configRoots(dir);
  auto root = std::find_if(roots.begin(), roots.end(), [&](const std::string& r) {
    // A root matches only as a whole element, so "configs/x" does not match "config".
    return clean == r || clean.starts_with(r + "/");
  });
  if (root == roots.end()) {
    return ops::Errorf(400, "只能读写 {} 下的配置文件", util::Join(roots, "、"));
  }
  if (*root == "plugins" && clean != "plugins") {
    std::string_view rest = std::string_view(clean).substr(std::string_view("plugins/").size());
    // A single element directly under plugins is refused for writing, and for reading when it has
    // an extension; so "plugins/Essentials" may be listed but "plugins/x.jar" may not.
    if (rest.find('/') == std::string_view::npos && (write || !ExtOf(rest).empty())) {
      return ops::Errorf(
          400, "plugins 下只能读写插件自己文件夹里的配置，如 plugins/Essentials/config.yml");
    }
  }

  std::string abs = (fs::path(dir) / clean).string();
  std::string ext = ExtOf(clean);
  bool allowed = KnownExt(ext);
  // Reads also allow extensionless names and folders, which ReadConfig lists instead of reading.
  if (!allowed && !write) {
    std::error_code ec;
    allowed = ext.empty() || fs::is_directory(abs, ec);
  }
  if (!allowed) {
    return ops::Errorf(400, "不是配置文件（只认 .toml .json .yml .cfg .properties .txt 等）：{}",
                       clean);
  }

  // This runs last, after the cheap text checks; kUnknown is refused too, because where the path
  // leads cannot be confirmed.
  switch (realInside(dir, abs)) {
    case Where::kInside:
      return cfgPath{.rel = clean, .abs = abs};
    case Where::kOutside:
      return ops::Errorf(400, "路径不对：指到了服务器文件夹外面");
    case Where::kUnknown:
      break;
  }
  return ops::Errorf(400, "查不清这个路径实际指到哪里（可能是断掉的目录联接），没有读写");
}

OrderedJson listConfigs(const std::string& abs, const std::string& rel, size_t limit) {
  Walker w{.limit = limit};
  w.Walk(abs, rel, "");
  return w.files;
}

}  // namespace th::ops::catalog
