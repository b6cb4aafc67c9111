// The voice address: SVC's voice_host line kept in step with the server's voice tunnel.
//
// The one rule of every write: the line is changed only while it is empty or still
// holds the value this program wrote last (voiceHostWritten); a value the user set is
// never overwritten or cleared automatically, unless it is the tunnel's own address.
#include <algorithm>

#include "bridge/jar.h"
#include "musicshare/checks.h"
#include "musicshare/service.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/text.h"

namespace th::musicshare {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVoiceHostKey = "voice_host";

// The public address of the first tunnel (in the given order) that `use` accepts and
// that has one.
template <typename Pred>
std::string addressOf(const std::vector<RemoteTunnel>& tunnels, Pred use) {
  for (const auto& t : tunnels) {
    if (use(t) && !t.publicAddr.empty()) return t.publicAddr;
  }
  return "";
}

std::string currentHost(const bridge::Props& props) {
  return std::string(util::TrimSpace(props.Get(kVoiceHostKey).value_or("")));
}

}  // namespace

Status writeVoiceHost(const fs::path& path, bridge::Props props, std::string_view value) {
  if (auto old = util::ReadFile(path, bridge::kMaxPropsBytes)) {
    Status kept = bridge::WriteFileAtomic(fs::path(path) += ".bak", *old, 0644);
    if (!kept) return Error::Wrap("备份原配置失败：" + kept.error().message(), kept.error());
  }
  props.Set(kVoiceHostKey, value);
  return bridge::WriteFileAtomic(path, props.Bytes());
}

std::vector<RemoteTunnel> Service::voiceTunnels(const std::string& inst) {
  std::vector<RemoteTunnel> out;
  if (!d.tunnels) return out;
  for (const tunnel::Status& s : d.tunnels->List()) {
    if (s.T.Purpose != "voice" || s.T.Bound != inst) continue;
    out.push_back({.id = s.T.ID,
                   .name = s.T.Name,
                   .provider = s.T.Provider,
                   .running = s.Running,
                   .autoStart = s.T.AutoStart,
                   .publicAddr = s.T.PublicAddr,
                   .lastError = s.LastError,
                   .localPort = s.T.Provider == tunnel::kCustom ? s.T.LocalPort : 0});
  }
  std::stable_sort(out.begin(), out.end(), [](const RemoteTunnel& a, const RemoteTunnel& b) {
    return a.running && !b.running;
  });
  return out;
}

RemoteView Service::remoteView(const std::string& inst, const VoiceConfig& vc) {
  RemoteView v{.tunnels = voiceTunnels(inst)};
  v.addr = addressOf(v.tunnels, [](const RemoteTunnel&) { return true; });
  {
    std::lock_guard lock(mu);
    auto it = set.Instances.find(inst);
    const std::string written = it == set.Instances.end() ? "" : it->second.VoiceHostWritten;
    v.managed = !vc.voiceHost.empty() && vc.voiceHost == written;
  }
  auto info = d.instances->Info(inst);
  const bool notYet = !info || info->Status == "stopped" || info->Status == "starting";
  const std::string activeAddr = addressOf(
      v.tunnels, [&](const RemoteTunnel& t) { return t.running || (notYet && t.autoStart); });
  const bool ownOrEmpty = vc.voiceHost.empty() || v.managed;
  if (v.tunnels.empty()) {
    v.state = "none";
  } else if (v.addr.empty()) {
    v.state = "waiting";
  } else if (activeAddr.empty() && ownOrEmpty) {
    v.state = "idle";
  } else if (!vc.found) {
    v.state = "pending";
  } else if (vc.voiceHost == v.addr) {
    v.state = "same";
  } else if (ownOrEmpty) {
    v.state = "pending";
  } else {
    v.state = "differ";
  }
  return v;
}

namespace {

// Records `value` as the address this program looks after. REQUIRES: mu held by caller.
void recordWritten(settings& set, const std::string& inst, const std::string& value) {
  auto it = set.Instances.find(inst);
  if (it == set.Instances.end()) {
    if (value.empty()) return;
    it = set.Instances.emplace(inst, instSettings{}).first;
  }
  it->second.VoiceHostWritten = value;
}

}  // namespace

void Service::syncVoiceHost(const std::string& inst, bool starting) {
  auto info = d.instances->Info(inst);
  if (!info) return;
  const std::string target = addressOf(voiceTunnels(inst), [&](const RemoteTunnel& t) {
    return t.running || (starting && t.autoStart);
  });
  if (target.empty() && !starting) return;
  const fs::path path = svcConfigPath(info->Dir);
  util::FileLock fileLock(path);
  auto props = bridge::LoadProps(path);
  if (!props) return;  // SVC has not made its file yet
  const std::string current = currentHost(*props);
  std::string written;
  auto remember = [&](const std::string& value) {
    std::lock_guard lock(mu);
    recordWritten(set, inst, value);
    (void)saveSettingsLocked();  // the upkeep goes on whatever the save did
  };
  {
    std::lock_guard lock(mu);
    auto it = set.Instances.find(inst);
    if (it != set.Instances.end()) written = it->second.VoiceHostWritten;
  }

  if (target.empty()) {  // starting without an active voice tunnel
    if (current.empty() || current != written) return;
    remember("");
    if (Status s = writeVoiceHost(path, *props, ""); !s) {
      log(inst, "清 voice_host 失败：{}", s.error());
      return;
    }
    log(inst,
        "语音隧道没开，已把 voice_host 清回空（本机和局域网的语音照常；要远程好友能听，开语音隧道"
        "或勾上「跟随服务器启动」）");
    return;
  }
  if (current == target) {
    // The user had put the tunnel's address there: from now on it is ours to follow.
    if (written != target) remember(target);
    return;
  }
  if (!current.empty() && current != written) return;  // the user's own value
  Status s = ValidVoiceHost(target);
  if (s) s = writeVoiceHost(path, *props, target);
  if (!s) {
    log(inst, "写 voice_host 失败：{}", s.error());
    return;
  }
  remember(target);
  if (info->Status == "stopped" || starting) {
    log(inst, "已把语音隧道的公网地址写进 voice_host={}", target);
  } else {
    markRestart(inst, kMarkVoiceHost);
    log(inst, "语音隧道的公网地址变了：已写进 voice_host={}，重启服务器后远程好友才连得上语音",
        target);
  }
}

Result<std::pair<VoiceHostChange, std::string>> Service::VoiceHostPlan(const std::string& inst,
                                                                       const std::string& value,
                                                                       bool from_tunnel) {
  auto info = d.instances->Info(inst);
  if (!info) return withCode(404, info.error());
  std::string wanted = value;
  if (from_tunnel) {
    wanted = addressOf(voiceTunnels(inst), [](const RemoteTunnel&) { return true; });
    if (wanted.empty()) {
      return errorf(400, "语音隧道还没拿到公网地址：先启动隧道，或者手动填写语音地址");
    }
  }
  wanted = std::string(util::TrimSpace(wanted));
  if (Status ok = ValidVoiceHost(wanted); !ok) return withCode(400, ok.error());
  auto bytes = util::ReadFile(svcConfigPath(info->Dir), bridge::kMaxPropsBytes);
  if (!bytes) {
    return errorf(400, "Simple Voice Chat 的配置还没生成。先开一次服。第一次启动时会生成 {}。",
                  VoiceConfig{}.path);
  }
  VoiceHostChange c{.before = currentHost(bridge::ParseProps(*bytes)),
                    .after = wanted,
                    .restart = info->Status != "stopped"};
  c.changed = c.before != c.after;
  return std::pair{c, bridge::sha256Hex(*bytes)};
}

Result<VoiceHostChange> Service::SetVoiceHost(const std::string& inst, const std::string& value,
                                              bool from_tunnel) {
  auto plan = VoiceHostPlan(inst, value, from_tunnel);
  if (!plan) return plan.error();
  VoiceHostChange c = plan->first;
  auto info = d.instances->Info(inst);
  if (!info) return withCode(404, info.error());
  if (c.changed) {
    const fs::path path = svcConfigPath(info->Dir);
    util::FileLock fileLock(path);
    auto props = bridge::LoadProps(path);
    if (!props) return wrapf(500, props.error(), "读 SVC 的配置失败：{}", props.error());
    if (Status s = writeVoiceHost(path, *props, c.after); !s) {
      return wrapf(500, s.error(), "写 voice_host 失败：{}", s.error());
    }
  }
  // Taking the tunnel's address means following the tunnel; anything else typed by hand
  // is the user's and the upkeep leaves it alone.
  std::string owned;
  if (from_tunnel) {
    owned = c.after;
  } else if (!c.after.empty() &&
             c.after == addressOf(voiceTunnels(inst), [](const RemoteTunnel&) { return true; })) {
    owned = c.after;
  }
  {
    std::lock_guard lock(mu);
    recordWritten(set, inst, owned);
    (void)saveSettingsLocked();
  }
  c.restart = c.changed && info->Status != "stopped";
  if (c.restart) markRestart(inst, kMarkVoiceHost);
  return c;
}

}  // namespace th::musicshare
