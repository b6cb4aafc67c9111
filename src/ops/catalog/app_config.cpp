// app.config.set's patch, the public settings view, the webhook mask and localIPs.
#include "ops/catalog/app_config.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/cfkey.h"
#include "app/config.h"
#include "app/config_codec.h"
#include "app/system.h"
#include "autostart/autostart.h"
#include "ops/error.h"
#include "platform/curl_lib.h"
#include "platform/net_interfaces.h"
#include "util/crypto.h"
#include "util/password.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

constexpr int64_t kMinBackupKeep = 1;
constexpr int64_t kMaxBackupKeep = 1000;

// "owner/name" of the releases the self-update downloads and runs.
const re2::RE2& RepoPattern() {
  static const re2::RE2 re("^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$");
  return re;
}

struct urlParts {
  std::string scheme;
  std::string host;  // without the port
  std::string port;  // as written; empty when none
};

// The parts of `url` when it parses with a scheme; nullopt otherwise.
std::optional<urlParts> ParseURL(std::string_view url) {
  const platform::CurlLib* curl = platform::CurlOrNull();
  if (curl == nullptr) return std::nullopt;
  platform::CurlURL u(curl->url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl->url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&u, curl](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl->url_get(u.get(), which, &value, 0) == CURLUE_OK && value != nullptr) out = value;
    curl->free(value);
    return out;
  };
  urlParts p{
      .scheme = part(CURLUPART_SCHEME), .host = part(CURLUPART_HOST), .port = part(CURLUPART_PORT)};
  if (p.scheme.empty()) return std::nullopt;
  return p;
}

Status MakeFolder(const std::string& dir, std::string_view what) {
  if (Status s = app::RequireFullPath(dir, what); !s) return s;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    Error cause(ec.message());
    return Error::Wrap(fmt::format("{}不可用: {}", what, cause.message()), cause);
  }
  return Ok();
}

// Change 2 of the update: the webhook URL as sent back by the page or newly typed.
Status ApplyWebhook(app::Config& cfg, std::string value, bool local) {
  if (!local && value == maskWebhook(cfg.webhookUrl)) return Ok();
  if (!local && value.find("***") != std::string::npos) {
    return Error("Webhook 地址里的 *** 是藏起来的部分，要改就把整个地址重新填一遍");
  }
  if (!value.empty() && !value.starts_with("http://") && !value.starts_with("https://")) {
    return Error("Webhook 地址需以 http(s):// 开头");
  }
  if (!value.empty() && !webhookURLOK(value)) {
    return Error("Webhook 地址的格式不对，要写成 https://主机名/路径 这样");
  }
  cfg.webhookUrl = std::move(value);
  return Ok();
}

// Change 3: the self-update downloads and starts what this repository publishes, so
// only a person at this computer may point it elsewhere, and only at "owner/name".
Status ApplyUpdateRepo(app::Config& cfg, std::string value, bool local) {
  if (value == cfg.updateRepo) return Ok();
  if (!local) return Error("更新仓库仅支持在本机修改", 403);
  if (!re2::RE2::FullMatch(value, RepoPattern())) {
    return Error("更新仓库要写成 用户名/仓库名，如 yourname/Tarnhold");
  }
  cfg.updateRepo = std::move(value);
  return Ok();
}

std::string Trimmed(const std::optional<std::string>& v) {
  return std::string(util::TrimSpace(v.value_or("")));
}

// A storage folder as made and stored: trimmed and, when it is a full path, lexically
// cleaned, so that a ".." neither makes a stray folder on the way nor stays in the
// settings ("" stays "", and a relative path is refused as typed).
std::string FolderValue(const std::optional<std::string>& v) {
  std::string dir = Trimmed(v);
  return dir.starts_with('/') ? util::CleanPath(dir) : dir;
}

}  // namespace

void FromArgs(ops::ArgReader& in, configPatch* out) {
  in.Get("source", &out->source)
      .Get("cfApiKey", &out->cfApiKey)
      .Get("webhookUrl", &out->webhookUrl)
      .Get("updateRepo", &out->updateRepo)
      .Get("checkUpdateOnStart", &out->checkUpdateOnStart)
      .Get("serversDir", &out->serversDir)
      .Get("backupsDir", &out->backupsDir)
      .Get("backupKeep", &out->backupKeep)
      .Get("onboarded", &out->onboarded)
      .Get("tosAccepted", &out->tosAccepted)
      .Get("minimizeToTray", &out->minimizeToTray)
      .Get("autoStart", &out->autoStart)
      .Get("listenLan", &out->listenLan)
      .Get("lanPassword", &out->lanPassword)
      .Get("chromeColor", &out->chromeColor);
}

ops::Schema configPatchSchema() {
  return Object({
      {"source",
       String("下载源：auto（国内镜像优先）、mirror（只用国内镜像）、official（只用官方源）")},
      {"cfApiKey", String("CurseForge API Key（只写不读；空串清除）")},
      {"webhookUrl", String("事件推送地址，以 http(s):// 开头；空串关闭")},
      {"updateRepo", String("检查更新用的 GitHub 仓库，如 user/Tarnhold")},
      {"checkUpdateOnStart", Boolean("启动时在后台检查一次更新")},
      {"serversDir", String("新实例的默认存放目录（仅本机；空串恢复默认）")},
      {"backupsDir", String("备份目录（仅本机；空串恢复默认）")},
      {"backupKeep", Integer("每个实例保留的备份份数，1–1000（超出按边界算）")},
      {"onboarded", Boolean("首次运行的引导已完成")},
      {"tosAccepted", Boolean("已同意用户协议与免责声明")},
      {"minimizeToTray", Boolean("关窗时最小化到托盘")},
      {"autoStart", Boolean("开机自动启动")},
      {"listenLan", Boolean("允许局域网访问（要先设访问密码，重启生效）")},
      {"lanPassword", String("局域网访问密码（只写不读）")},
      {"chromeColor", String("界面标题栏底色 #rrggbb；空串清除")},
  });
}

bool localHuman(const Caller& caller) { return caller.Local && Human(caller.Source); }

std::string maskWebhook(std::string_view url) {
  if (url.empty()) return "";
  auto p = ParseURL(url);
  if (!p || p->host.empty()) return "***";
  std::string out = p->scheme + "://" + p->host;
  if (!p->port.empty()) out += ":" + p->port;
  return out + "/***";
}

bool webhookURLOK(std::string_view url) {
  auto p = ParseURL(url);
  return p && !p->host.empty();
}

OrderedJson publicConfig(const app::Config& cfg, const Caller& caller) {
  app::Config view = cfg;
  view.accessPasswordHash.clear();
  view.cfApiKey.clear();
  if (!localHuman(caller)) view.webhookUrl = maskWebhook(view.webhookUrl);
  auto j = util::ParseOrderedJSON(app::EncodeConfig(view));
  return j ? *j : OrderedJson::object();
}

Result<OrderedJson> setConfig(const Caller& caller, const configPatch& p,
                              const autostart::Autostart& autostart) {
  const bool local = localHuman(caller);
  // 1. Folders are chosen on this computer only; even "" (the default) is refused.
  if (!local && (p.serversDir || p.backupsDir)) {
    return ops::Errorf(403, "存放文件夹仅支持在本机修改");
  }
  // 2. The title-bar colour.
  std::string color;
  if (p.chromeColor && !p.chromeColor->empty()) {
    auto parsed = app::ParseHexColor(*p.chromeColor);
    if (!parsed) return Error("标题栏颜色要写成 #rrggbb");
    color = *parsed;
  }
  // 3., 4. The folders must be full paths and usable before they are stored.
  if (std::string dir = FolderValue(p.serversDir); !dir.empty()) {
    if (Status s = MakeFolder(dir, "存放文件夹"); !s) return s.error();
  }
  if (std::string dir = FolderValue(p.backupsDir); !dir.empty()) {
    if (Status s = MakeFolder(dir, "备份文件夹"); !s) return s.error();
  }
  // 5. The LAN password, hashed outside the settings lock. "" changes nothing.
  std::string hash;
  if (p.lanPassword && !p.lanPassword->empty()) {
    auto h = util::BcryptHash(*p.lanPassword);
    if (!h) {
      return Error::Wrap(fmt::format("密码不可用（最长 72 字节）: {}", h.error().message()),
                         h.error());
    }
    hash = *h;
  }
  // 6. Every settings change at once: the first failure leaves the settings untouched.
  auto updated = app::UpdateConfig([&](app::Config& cfg) -> Status {
    if (p.source) cfg.source = *p.source;
    if (p.webhookUrl) {
      if (Status s = ApplyWebhook(cfg, Trimmed(p.webhookUrl), local); !s) return s;
    }
    if (p.updateRepo) {
      if (Status s = ApplyUpdateRepo(cfg, Trimmed(p.updateRepo), local); !s) return s;
    }
    if (p.checkUpdateOnStart) cfg.checkUpdateOnStart = *p.checkUpdateOnStart;
    if (p.serversDir) cfg.serversDir = FolderValue(p.serversDir);
    if (p.backupsDir) cfg.backupsDir = FolderValue(p.backupsDir);
    if (p.backupKeep) {
      cfg.backupKeep = static_cast<int>(std::clamp(*p.backupKeep, kMinBackupKeep, kMaxBackupKeep));
    }
    if (p.onboarded) cfg.onboarded = *p.onboarded;
    if (p.tosAccepted) cfg.tosAccepted = *p.tosAccepted;
    if (p.minimizeToTray) cfg.minimizeToTray = *p.minimizeToTray;
    if (!hash.empty()) cfg.accessPasswordHash = hash;
    if (p.chromeColor) cfg.chromeColor = color;
    if (p.listenLan) {
      if (*p.listenLan && cfg.accessPasswordHash.empty()) return Error("请先设置访问密码");
      cfg.listenLan = *p.listenLan;
    }
    return Ok();
  });
  if (!updated) return updated.error();
  // 7., 8. After the save: their failures leave the other changes in place.
  if (p.cfApiKey) {
    if (Status s = app::SetCFKey(*p.cfApiKey); !s) {
      return ops::Wrapf(500, s.error(), "保存 CurseForge API Key 失败: {}", s.error().message());
    }
  }
  if (p.autoStart) {
    if (Status s = autostart.Set(*p.autoStart); !s) {
      return ops::Wrapf(500, s.error(), "设置开机自启失败: {}", s.error().message());
    }
  }
  // 9. The view read afresh.
  return publicConfig(app::GetConfig(), caller);
}

std::vector<std::string> localIPs(const std::vector<platform::InterfaceAddress>& addrs) {
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    std::string_view v4;
    if (a.bytes.size() == 4) {
      v4 = a.bytes;
    } else if (a.bytes.size() == 16 &&
               std::equal(
                   std::begin(kMappedPrefix), std::end(kMappedPrefix), a.bytes.begin(),
                   [](unsigned char x, char y) { return x == static_cast<unsigned char>(y); })) {
      v4 = std::string_view(a.bytes).substr(12);
    } else {
      continue;  // IPv6 addresses are not listed
    }
    auto b = [&v4](int i) { return static_cast<unsigned>(static_cast<unsigned char>(v4[i])); };
    if (b(0) == 127) continue;  // loopback
    out.push_back(fmt::format("{}.{}.{}.{}", b(0), b(1), b(2), b(3)));
  }
  return out;
}

}  // namespace th::ops::catalog
