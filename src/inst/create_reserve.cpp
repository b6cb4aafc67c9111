// Creation requests and folder reservations: the checks every creating flow runs first,
// the choice of a free server folder, the reservation table and the registration of a
// prepared folder.
#include <fmt/format.h>

#include <filesystem>

#include "app/config.h"
#include "inst/launch.h"
#include "inst/manager.h"
#include "inst/paths.h"
#include "inst/runes.h"
#include "mcsrc/ids.h"
#include "mcsrc/registry.h"
#include "procutil/console.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSuffix = 999;

// A candidate is free only when the path certainly does not exist; anything else
// (present, a dangling link, no access) counts as taken.
bool Taken(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  return st.type() != fs::file_type::not_found;
}

// Makes the folder that holds server folders, with all its missing parents.
Status makeRoot(const std::string& base) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (!ec && fs::is_directory(base)) return Ok();
  const Error cause(ec ? fmt::format("建不出文件夹 {}: {}", base, util::ErrnoText(ec.value()))
                       : fmt::format("{} 不是文件夹", base));
  return Error::Wrap(fmt::format("存放文件夹不可用: {}", cause.message()), cause);
}

}  // namespace

Status checkInstanceReq(CreateReq& req, bool full) {
  req.Name = std::string(util::TrimSpace(req.Name));
  if (Status s = validateName(req.Name); !s) return s;
  if (full) {
    if (!mcsrc::ValidCore(req.Core)) return Errorf("未知核心类型: {}", req.Core);
    if (req.MC.empty()) return Error("请选择版本");
    // Both reach file and folder names (cache kinds, jar names): checked before any
    // path is made from them.
    if (Status s = mcsrc::CheckVersionID(req.MC); !s) return s;
    if (!req.Build.empty()) {
      if (Status s = mcsrc::CheckBuildID(req.Build); !s) return s;
    }
  }
  if (!req.EULA && mcsrc::KindOf(req.Core) != "proxy") {
    return Error("需要同意 Minecraft EULA 才能开服");
  }
  // These go into server.properties: a line feed would add keys of its own.
  for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"motd", req.MOTD},
                                   {"difficulty", req.Difficulty},
                                   {"gamemode", req.Gamemode}}) {
    if (runes::HasControl(value)) {
      return Errorf("配置项 {} 的值里不能有换行、制表符这类控制字符", key);
    }
  }
  return Ok();
}

std::string slugify(std::string_view name, util::SysTime now) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t r;
    size_t len;
    if (!util::DecodeRune(name, i, &r, &len)) len = 1, r = 0xFFFD;
    i += len;
    if (r == U' ' || r == U'.') {
      out += '-';
    } else if ((r >= U'a' && r <= U'z') || (r >= U'A' && r <= U'Z') || (r >= U'0' && r <= U'9') ||
               r == U'-' || r == U'_') {
      out += static_cast<char>(r);
    }
  }
  size_t b = out.find_first_not_of("-_");
  if (b == std::string::npos) return "server-" + util::FormatLocal(now, "%Y%m%d-%H%M%S");
  size_t e = out.find_last_not_of("-_");
  return out.substr(b, e - b + 1);
}

std::string slugify(std::string_view name) { return slugify(name, util::WallClock().Now()); }

std::string dirKey(std::string_view dir) { return "dir:" + util::ToLowerASCII(realPath(dir)); }

Result<std::string> Manager::validateCreate(CreateReq& req) {
  if (Status s = checkInstanceReq(req, true); !s) return s.error();
  return reserveInstanceDir(req);
}

Result<std::string> Manager::reserveInstanceDir(CreateReq& req) {
  {
    std::lock_guard lock(mu_);
    if (insts_.contains(req.Name)) return Errorf("已有同名的服务器「{}」", req.Name);
  }
  if (req.Port < 1 || req.Port > 65535) req.Port = 25565;
  if (req.XmxMB < 512) req.XmxMB = 2048;

  std::string root(util::TrimSpace(req.Root));
  if (!root.empty()) {
    if (Status s = app::RequireFullPath(root, "存放文件夹"); !s) return s.error();
  }
  std::string base = util::CleanPath(root.empty() ? app::ServersRoot() : root);
  std::error_code ec;
  base = util::CleanPath(fs::absolute(base, ec).string());
  // A missing folder is made only once the request holds its reservation, so that a
  // refused request leaves no folder behind; one that is there is checked now.
  const bool missing = fs::status(base, ec).type() == fs::file_type::not_found;
  if (!missing) {
    if (Status s = makeRoot(base); !s) return s.error();
  }
  const std::string slug = slugify(req.Name, options_.clock->Now());
  for (int n = 1; n <= kMaxSuffix; ++n) {
    std::string candidate =
        (fs::path(base) / (n == 1 ? slug : fmt::format("{}-{}", slug, n))).string();
    if (Taken(candidate)) continue;
    if ((req.Core == "mohist" || req.Core == "banner") && !runes::IsASCII(candidate)) {
      return Errorf(
          "Mohist/Banner 与非英文路径不兼容，请把存放文件夹设为纯英文路径（当前将创建于：{}）",
          candidate);
    }
    const std::string key = dirKey(candidate);
    std::unique_lock lock(mu_);
    if (insts_.contains(req.Name)) return Errorf("已有同名的服务器「{}」", req.Name);
    if (creating_.contains(req.Name)) return Errorf("「{}」正在创建中，请稍候", req.Name);
    // Another flow holds this folder (a name that maps to the same folder name):
    // passed over like a folder that exists.
    if (creating_.contains(key)) continue;
    creating_.insert(req.Name);
    creating_.insert(key);
    lock.unlock();
    if (missing) {
      if (Status s = makeRoot(base); !s) {
        releaseCreating(key);
        releaseCreating(req.Name);
        return s.error();
      }
    }
    return candidate;
  }
  return Error("无法为新服务器分配文件夹（同名文件夹过多）");
}

void Manager::ReleaseCreate(std::string_view name, std::string_view dir) {
  releaseCreating(dirKey(dir));
  releaseCreating(name);
}

void Manager::releaseCreating(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = creating_.find(key); it != creating_.end()) creating_.erase(it);
}

void Manager::enterCreated(std::shared_ptr<Instance> in) {
  std::string name = in->Name;
  std::lock_guard lock(mu_);
  insts_.insert_or_assign(std::move(name), std::move(in));
  ++insts_version_;
}

Result<std::shared_ptr<Instance>> Manager::FinalizeCreate(const std::string& dir,
                                                          const Settings& s) {
  auto in = std::make_shared<Instance>(s, dir, *options_.clock);
  if (Status st = writeRunBat(*in, dir); !st) return st.error();
  if (Status st = saveInstance(*in); !st) return st.error();
  if (Status st = app::RememberRoot(fs::path(dir).parent_path().string()); !st) {
    util::Logf("没能把 {} 记进设置，下次启动时可能列不出「{}」: {}",
               fs::path(dir).parent_path().string(), s.Name, st.error().message());
  }
  enterCreated(in);
  return in;
}

}  // namespace th::inst
