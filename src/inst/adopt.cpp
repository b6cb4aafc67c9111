// Adopting an existing server folder: the folder rules, the request checks with their
// reservations, and the three-step task that takes the folder under management in
// place, putting back every file it touched when it fails.
#include "inst/adopt.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "app/config.h"
#include "app/paths.h"
#include "inst/adopt_scan.h"
#include "inst/manager.h"
#include "inst/paths.h"
#include "inst/runes.h"
#include "java/java_platform.h"
#include "mcsrc/registry.h"
#include "platform/canonical_path.h"
#include "platform/words.h"
#include "procutil/console.h"
#include "util/files.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

bool HasAnyOf(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// The path's parent is the path itself: the root.
bool IsRoot(const std::string& p) { return fs::path(p).parent_path() == fs::path(p); }

// Whether the last element of a Java path is a program name a user may pick.
bool JavaName(const std::string& path) {
  // Both the accepted names and whether letter case is ignored come from the host platform; only
  // the final path element is compared.
  const java::JavaPlatform host = java::HostPlatform();
  std::string base = fs::path(path).filename().string();
  for (const auto& name : host.manual_names) {
    if (host.fold_case ? util::EqualFoldASCII(base, name) : base == name) return true;
  }
  return false;
}

Status CheckJavaFile(const std::string& path) {
  std::error_code ec;
  // Any existing entry that is not a directory passes; whether it actually runs is not checked
  // here.
  if (!fs::exists(path, ec) || fs::is_directory(path, ec)) return Errorf("找不到 Java：{}", path);
  return Ok();
}

}  // namespace

// Returns the cleaned path, not the canonical one; canonical forms are used only for the
// comparisons, where PathWithin(a, b) means a lies in or equals b, as in overlapErr.
Result<std::string> Manager::checkAdoptDir(std::string_view dir) {
  std::string path(util::TrimSpace(dir));
  if (path.empty()) return Error("请先选择服务器所在的文件夹");
  if (!fs::path(path).is_absolute())
    return Errorf("请填完整的路径（如 {}）", platform::SystemWords().folder_example);
  const std::string clean = util::CleanPath(path);
  std::error_code ec;
  if (!fs::is_directory(clean, ec)) return Errorf("找不到这个文件夹：{}", clean);
  const std::string real = realPath(clean);
  // Both forms are checked, so a link that resolves to the root is refused too.
  if (IsRoot(clean) || IsRoot(real)) return Error("不能选整个磁盘，请选服务器所在的那个文件夹");
  // Refused when the program's data folder lies in the chosen folder, that is, when the choice is
  // that folder or one above it.
  if (platform::PathWithin(realPath(app::DataDir()), real)) {
    const std::string_view program = platform::SystemWords().program_file;
    return Errorf(
        "不能选 Tarnhold 自己的程序文件夹（或它的上层）。服务器和 {} "
        "放在同一个文件夹里的话，请先把 {} 挪到一个单独的文件夹",
        program, program);
  }
  for (const std::string& own : {app::RuntimesDir(), app::CacheDir()}) {
    if (platform::PathWithin(real, realPath(own))) {
      return Errorf("这个文件夹是 Tarnhold 自己用的（{}），不能当服务器接管", own);
    }
  }
  // Backup roots are refused in both directions: the server inside a backup root, or a backup root
  // inside the server.
  for (const std::string& root : app::AllBackupRoots()) {
    if (root.empty()) continue;
    const std::string r = realPath(root);
    if (platform::PathWithin(real, r) || platform::PathWithin(r, real)) {
      return Errorf("这个文件夹和 Tarnhold 的备份文件夹（{}）叠在一起了，不能当服务器接管", root);
    }
  }
  // Only a servers folder itself or a parent of it is refused here; a folder inside it passes.
  for (const std::string& servers : {app::DefaultServersDir(), app::ServersRoot()}) {
    if (platform::PathWithin(realPath(servers), real)) {
      return Error("这是存放服务器的总文件夹，请选到里面具体那一台服务器的文件夹");
    }
  }
  for (const auto& in : List()) {
    if (Status st = overlapErr(real, realPath(in->Dir), in->Name); !st) return st.error();
  }
  return clean;
}

// Tries the name, then "name 2" through "name 99"; with "Survival" and "Survival 2" taken it
// returns "Survival 3". When all are taken the name comes back unchanged, and validateAdopt later
// refuses it as a duplicate.
std::string Manager::freeName(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto free = [&](std::string_view n) { return !insts_.contains(n) && !creating_.contains(n); };
  if (free(name)) return std::string(name);
  for (int n = 2; n <= 99; ++n) {
    std::string candidate = fmt::format("{} {}", name, n);
    if (free(candidate)) return candidate;
  }
  return std::string(name);
}

// Reserves nothing, so the suggested name may be taken by the time the request is validated.
Result<AdoptScan> Manager::ScanAdopt(std::string_view dir) {
  auto clean = checkAdoptDir(dir);
  if (!clean) return clean.error();
  auto scan = scanServerDir(*clean);
  if (!scan) return scan.error();
  scan->Name = freeName(scan->Name);
  return scan;
}

// Rewrites req in place (trimmed texts, cleaned Dir, heap default). On success it leaves both the
// name and a "dir:" key in creating_; the key travels in scan->key, and nothing here removes
// either.
Result<AdoptScan> Manager::validateAdopt(AdoptReq& req) {
  req.Name = std::string(util::TrimSpace(req.Name));
  if (Status st = validateName(req.Name); !st) return st.error();
  if (!mcsrc::ValidCore(req.Core)) return Error("请选择服务端的类型");
  constexpr std::string_view kBad = "\r\n\t\"";
  req.MC = std::string(util::TrimSpace(req.MC));
  if (req.MC.empty() || req.MC.size() > 40 || HasAnyOf(req.MC, kBad)) {
    return Error("请填写版本号（如 1.20.1）");
  }
  req.Build = std::string(util::TrimSpace(req.Build));
  if (req.Build.size() > 60 || HasAnyOf(req.Build, kBad)) return Error("构建版本不对");
  // 0 passes and means choose by game version.
  if (req.JavaMajor != 0 && (req.JavaMajor < 8 || req.JavaMajor > 30)) {
    return Error("Java 版本应在 8 到 30 之间");
  }
  if (!req.JavaPath.empty()) {
    if (req.JavaMajor == 0) return Error("指定了 Java 的路径，还要写明它是哪个版本");
    if (!JavaName(req.JavaPath) || HasAnyOf(req.JavaPath, "\"\r\n")) {
      return Errorf("Java 的路径不对：{}", req.JavaPath);
    }
    if (Status st = CheckJavaFile(req.JavaPath); !st) return st.error();
  }
  auto clean = checkAdoptDir(req.Dir);
  if (!clean) return clean.error();
  req.Dir = *clean;
  auto scan = scanServerDir(req.Dir);
  if (!scan) return scan.error();
  // The folder is scanned again, so the picked target must still be offered, compared byte for
  // byte.
  if (std::none_of(scan->Targets.begin(), scan->Targets.end(),
                   [&](const AdoptTarget& t) { return t.Target == req.LaunchTarget; })) {
    return Error("选的启动文件不在这个文件夹里，请重新识别一次");
  }
  // Proxy cores need no EULA.
  const bool proxy = mcsrc::KindOf(req.Core) == "proxy";
  if (!proxy && !scan->EULA && !req.EULA) return Error("需要同意 Minecraft EULA 才能开服");
  // Checked on the cleaned path as given, not the canonical one.
  if ((req.Core == "mohist" || req.Core == "banner") && !runes::IsASCII(req.Dir)) {
    return Errorf(
        "Mohist / Banner 不能放在带中文的路径下（现在是 {}）。请把文件夹挪到纯英文路径下再接管",
        req.Dir);
  }
  // E.g. 256 becomes 2048; 512 and above stay.
  if (req.XmxMB < 512) req.XmxMB = 2048;

  // Canonical paths are taken before the lock: the lock is never held over the file
  // system. A server listed meanwhile is resolved under the lock.
  const std::string real = realPath(req.Dir);
  // Keyed by Instance pointer so the loop under the lock can reuse canonical paths taken before
  // it.
  std::map<const Instance*, std::string> server_real;
  for (const auto& in : List()) server_real[in.get()] = realPath(in->Dir);

  std::lock_guard lock(mu_);
  if (insts_.contains(req.Name)) return Errorf("已有同名的服务器「{}」", req.Name);
  if (creating_.contains(req.Name)) return Errorf("「{}」正在创建中，请稍候", req.Name);
  for (const auto& [name, in] : insts_) {
    auto it = server_real.find(in.get());
    const std::string other = it != server_real.end() ? it->second : realPath(in->Dir);
    if (Status st = overlapErr(real, other, name); !st) return st.error();
  }
  // Reservations compare in lowercase, so two folders differing only in letter case collide.
  const std::string folded = util::ToLowerASCII(real);
  for (const auto& key : creating_) {
    if (!key.starts_with("dir:")) continue;
    const std::string reserved = key.substr(4);
    if (platform::PathWithin(folded, reserved) || platform::PathWithin(reserved, folded)) {
      return Error("这个文件夹（或它的上层、下层）正在新建或接管中，请稍候");
    }
  }
  scan->key = "dir:" + folded;
  creating_.insert(req.Name);
  creating_.insert(scan->key);
  return scan;
}

}  // namespace th::inst
