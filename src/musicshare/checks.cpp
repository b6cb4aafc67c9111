// Readiness checks: the core and game version, SVC among the server's jars, SVC's voice
// configuration, the capture capability, the sources list and the two settings changes.
#include "musicshare/checks.h"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include "modinfo/jar.h"
#include "musicshare/service.h"
#include "util/files.h"
#include "util/text.h"

namespace th::musicshare {

namespace fs = std::filesystem;

// Implements the readiness checks the service runs before installing or broadcasting. detectSVC
// lists a server's mods folder and scans candidate jars with scanJarForSVC. It reuses results
// through svcCache, which is keyed by path and validated by size and modification time under mu.
// Sources and capability describe what can be captured. SetSettings and ConfirmSystem change saved
// settings under mu and persist them with saveSettingsLocked.
const Error ErrSystemNotConfirmed = Error::Fixed(
    "这台电脑只能录整机的声音。游戏声音和语音聊天（好友说的话）也会一起播出去。好友会听到自己"
    "说话的回声。确认之后才能开始。");

namespace {

constexpr std::string_view kBridgePrefix = "tarnhold-duravuravad";
constexpr size_t kMaxMetaEntry = 1 << 20;

bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

namespace {

std::optional<std::string> readEntry(const modinfo::Jar& jar, const std::string& name) {
  auto data = jar.Read(name);
  // Oversized entries are truncated, not rejected, so parsers see at most kMaxMetaEntry bytes.
  if (data && data->size() > kMaxMetaEntry) data->resize(kMaxMetaEntry);
  return data;
}

std::string manifestVersion(const modinfo::Jar& jar) {
  auto mf = readEntry(jar, "META-INF/MANIFEST.MF");
  if (!mf) return "";
  constexpr std::string_view kKey = "Implementation-Version:";
  for (const std::string& raw : util::Split(*mf, "\n")) {
    std::string_view line = util::TrimSpace(raw);
    // The first matching line wins; for example "Implementation-Version: 2.5.0" gives "2.5.0".
    if (line.starts_with(kKey)) return std::string(util::TrimSpace(line.substr(kKey.size())));
  }
  return "";
}

}  // namespace

svcScan scanJarForSVC(const fs::path& path) {
  auto jar = modinfo::Jar::Open(path.string());
  if (!jar) return {};
  // NeoForge metadata is tried before Forge, and the first file that names a voicechat mod decides
  // the result.
  const std::pair<const char*, const char*> tomls[] = {{"META-INF/neoforge.mods.toml", "neoforge"},
                                                       {"META-INF/mods.toml", "forge"}};
  for (const auto& [entry, loader] : tomls) {
    auto data = readEntry(*jar, entry);
    if (!data) continue;
    auto [version, found] = tomlModVersion(*data, "voicechat");
    if (!found) continue;
    // A version containing a ${ placeholder is replaced by the manifest's Implementation-Version,
    // which may be empty.
    if (version.find("${") != std::string::npos) version = manifestVersion(*jar);
    return {.isSVC = true, .version = version, .loader = loader};
  }
  // Fabric metadata is read only when neither TOML names voicechat; a missing or non-string
  // version gives an empty version.
  if (auto data = readEntry(*jar, "fabric.mod.json")) {
    auto j = util::ParseJSON(*data, 64);
    if (j && j->is_object()) {
      auto id = j->find("id");
      if (id != j->end() && id->is_string() && id->get<std::string>() == "voicechat") {
        auto v = j->find("version");
        return {.isSVC = true,
                .version = v != j->end() && v->is_string() ? v->get<std::string>() : "",
                .loader = "fabric"};
      }
    }
  }
  return {};
}

fs::path svcConfigPath(const fs::path& server_dir) {
  return server_dir / "config" / "voicechat" / "voicechat-server.properties";
}

VoiceConfig readVoiceConfig(const fs::path& server_dir) {
  VoiceConfig vc;
  auto props = bridge::LoadProps(svcConfigPath(server_dir));
  if (!props) return vc;
  vc.found = true;
  if (auto port = props->Get("port")) {
    auto n = util::ParseDecimal(util::TrimSpace(*port));
    // A value outside int range is ignored, and vc.port keeps its initial value.
    if (n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()) {
      vc.port = static_cast<int>(*n);
    }
  }
  if (auto host = props->Get("voice_host")) vc.voiceHost = std::string(util::TrimSpace(*host));
  return vc;
}

SVCInfo Service::detectSVC(const fs::path& server_dir) {
  SVCInfo info;
  const fs::path mods = server_dir / "mods";
  std::error_code ec;
  fs::directory_iterator it(mods, ec);
  // An unreadable folder, or an iteration error part way through, reports SVC as not installed.
  if (ec) return info;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return info;
    std::error_code dec;
    entries.emplace_back(it->path().filename().string(), it->is_directory(dec));
  }
  // Name order makes the choice repeatable: when several SVC jars exist, the first by name within
  // its group wins.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> voice, rest;
  std::set<std::string> present;
  for (const auto& [name, folder] : entries) {
    if (folder) continue;
    const std::string lower = util::ToLowerASCII(name);
    // Disabled jars are recorded only when their name contains voicechat, and they are never
    // scanned.
    if (hasSuffix(lower, ".jar.disabled") && lower.find("voicechat") != std::string::npos) {
      info.disabled.push_back(name);
    } else if (hasSuffix(lower, ".jar") && !lower.starts_with(kBridgePrefix)) {
      (lower.find("voice") != std::string::npos ? voice : rest).push_back(name);
      present.insert((mods / name).string());
    }
  }
  {
    // Jars gone from this folder no longer need their scans.
    std::lock_guard lock(mu);
    const std::string folder = mods.string();
    // Only this folder's entries for jars no longer present are dropped; entries for other folders
    // stay.
    std::erase_if(svcCache, [&](const auto& e) {
      return fs::path(e.first).parent_path().string() == folder && !present.contains(e.first);
    });
  }
  for (const auto* group : {&voice, &rest}) {
    for (const std::string& name : *group) {
      const std::string path = (mods / name).string();
      std::error_code sec;
      const auto size = fs::file_size(path, sec);
      if (sec) continue;
      const auto mod = fs::last_write_time(path, sec);
      if (sec) continue;
      std::optional<svcEntry> entry;
      {
        std::lock_guard lock(mu);
        auto c = svcCache.find(path);
        // A cached scan is reused only when both size and modification time still match; otherwise
        // the jar is reopened.
        if (c != svcCache.end() && c->second.size == static_cast<int64_t>(size) &&
            c->second.mod == mod) {
          entry = c->second;
        }
      }
      if (!entry) {
        // The scan runs without mu, so two callers may scan the same jar at once, and the later
        // store wins.
        svcScan scan = scanJarForSVC(path);
        entry = svcEntry{.size = static_cast<int64_t>(size),
                         .mod = mod,
                         .isSVC = scan.isSVC,
                         .version = scan.version,
                         .loader = scan.loader};
        std::lock_guard lock(mu);
        svcCache[path] = *entry;
      }
      if (entry->isSVC) {
        info.installed = true;
        info.file = name;
        info.version = entry->version;
        info.loader = entry->loader;
        return info;
      }
    }
  }
  return info;
}

CapView Service::capability() {
  const music::Capability cap = d.Detect();
  CapView v{.warn = cap.Warn, .warning = ErrSystemNotConfirmed.message()};
  if (cap.Mode != music::ModeNone) {
    v.mode = cap.Mode == music::ModeProcess ? "process" : "system";
    const std::string text = cap.String();
    // os is the text before the first →, trimmed. For example, "Windows 10 → process" gives
    // "Windows 10"; with no → the whole text is kept.
    v.os = std::string(util::TrimSpace(std::string_view(text).substr(0, text.find("→"))));
  }
  return v;
}

SourcesView Service::Sources() {
  SourcesView v;
  {
    std::lock_guard lock(mu);
    v.systemConfirmed = set.SystemConfirmed;
    v.device = set.Device;
  }
  v.capability = capability();
  // The server's own Java process is never offered.
  static const std::set<std::string, std::less<>> kHidden = {"java.exe", "javaw.exe", "java"};
  auto sources = d.ListSources();
  if (sources) {
    for (const auto& s : *sources) {
      if (kHidden.contains(util::ToLowerASCII(s.Exe))) continue;
      v.sources.push_back({.pid = s.PID,
                           .exe = s.Exe,
                           .name = s.Name,
                           .playing = s.Playing,
                           .peak = s.Peak,
                           .devices = s.Devices});
    }
  } else {
    v.error = sources.error().message();
  }
  auto devices = d.ListDevices();
  if (devices) {
    v.devices = *devices;
  } else if (v.error.empty()) {
    v.error = devices.error().message();
  }
  return v;
}

Status Service::SetSettings(const std::string& inst, const std::optional<std::string>& exclude,
                            const std::optional<int>& volume) {
  auto info = d.instances->Info(inst);
  if (!info) return withCode(404, info.error());
  // The range is 0..200 inclusive, checked before anything is written; 200 passes, 201 and -1 are
  // refused.
  if (volume && (*volume > 200 || *volume < 0)) return errorf(400, "音量要在 0 到 {} 之间", 200);
  if (exclude) {
    auto normal = bridge::NormalizeExclude(*exclude);
    if (!normal) return withCode(400, normal.error());
    auto wrote = bridge::SetExclude(info->Dir, *normal);
    // A missing config file is created whole through EnsureConfig with the new exclude list; any
    // other write error fails.
    if (!wrote && wrote.error().Is(util::ErrNotExist)) {
      auto made = bridge::EnsureConfig(info->Dir, *normal, portsInUse(inst));
      if (!made) return wrapf(500, made.error(), "写桥接模组的配置失败：{}", made.error());
    } else if (!wrote) {
      return wrapf(500, wrote.error(), "写桥接模组的配置失败：{}", wrote.error());
    }
  }
  if (volume) {
    // With both given, exclude is written first, so a failure saving the volume leaves the exclude
    // change in place.
    Status saved;
    {
      std::lock_guard lock(mu);
      set.Instances[inst].Volume = *volume;
      saved = saveSettingsLocked();
      // The running broadcast for this instance takes the new volume at once, even when saving
      // failed.
      if (cur && cur->inst == inst) cur->volume.store(*volume);
    }
    if (!saved) return wrapf(500, saved.error(), "保存设置失败：{}", saved.error());
  }
  return Ok();
}

Status Service::ConfirmSystem() {
  std::lock_guard lock(mu);
  // The flag is set in memory even when saving fails, so Start accepts system mode for the rest of
  // this run.
  set.SystemConfirmed = true;
  Status saved = saveSettingsLocked();
  if (!saved) return wrapf(500, saved.error(), "保存设置失败：{}", saved.error());
  return Ok();
}

}  // namespace th::musicshare
