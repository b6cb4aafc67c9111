// The music status view and the text for friends.
#include "musicshare/status.h"

#include <algorithm>

#include "musicshare/checks.h"

namespace th::musicshare {

namespace {

// Known restart marks map to display names; any other mark is returned unchanged, so an unfamiliar
// mark still shows up in the list.
std::string markName(const std::string& mark) {
  if (mark == kMarkBridge) return "桥接模组";
  if (mark == kMarkVoiceHost) return "voice_host";
  if (mark == kMarkSVC) return "Simple Voice Chat";
  return mark;
}

}  // namespace

// The jar fields sit at the object's top level. "config" and "loaded" are added only when they
// hold a value, so a missing "loaded" key means it could not be told.
OrderedJson ToJson(const BridgeView& v) {
  OrderedJson j = bridge::ToJson(v.jar);
  if (v.config) j["config"] = bridge::ToJson(*v.config);
  if (v.loaded) j["loaded"] = *v.loaded;
  return j;
}

OrderedJson ToJson(const SettingsView& v) {
  OrderedJson j{{"exclude", v.exclude}, {"volume", v.volume}};
  if (!v.mode.empty()) j["mode"] = v.mode;
  if (!v.exe.empty()) j["exe"] = v.exe;
  return j;
}

// Keys go into an ordered object in this fixed sequence. Empty strings, unset optionals and a
// voicePort of 0 are left out. "local" is written as it stands, since the caller fills it.
OrderedJson ToJson(const StatusView& v) {
  OrderedJson j{{"inst", v.inst}, {"supported", v.supported}};
  if (!v.reason.empty()) j["reason"] = v.reason;
  if (!v.note.empty()) j["note"] = v.note;
  j["serverStatus"] = v.serverStatus;
  j["svc"] = ToJson(v.svc);
  j["bridge"] = ToJson(v.bridge);
  j["voice"] = ToJson(v.voice);
  if (v.voicePort != 0) j["voicePort"] = v.voicePort;
  j["remote"] = ToJson(v.remote);
  j["players"] = ToJson(v.players);
  j["capability"] = ToJson(v.capability);
  j["systemConfirmed"] = v.systemConfirmed;
  j["settings"] = ToJson(v.settings);
  if (v.broadcast) j["broadcast"] = ToJson(*v.broadcast);
  if (!v.elsewhere.empty()) j["elsewhere"] = v.elsewhere;
  if (v.last) j["last"] = ToJson(*v.last);
  if (!v.restart.empty()) j["restart"] = v.restart;
  j["guide"] = v.guide;
  j["local"] = v.local;
  return j;
}

// Disk and instance reads happen first, without the service lock. The lock is held only to copy
// settings and shared broadcast state. Sorting, the broadcast view and the guide are built after
// it is released.
Result<StatusView> StatusOf(Service& s, const std::string& inst) {
  auto info = s.d.instances->Info(inst);
  if (!info) return withCode(404, info.error());
  const std::filesystem::path dir = info->Dir;

  StatusView v{.inst = inst, .serverStatus = info->Status};
  std::tie(v.supported, v.reason) = supportOf(info->Core, info->MC);
  // The note is set only for a supported server, so an unsupported Mohist server shows just the
  // reason.
  if (v.supported && info->Core == "mohist") v.note = "Mohist 上还没测过音乐共享";
  v.svc = s.detectSVC(dir);
  if (auto jar = bridge::InspectJar(dir / "mods")) v.bridge.jar = *jar;
  // When the bridge config cannot be read, exclude stays empty and the players view excludes no
  // one.
  if (auto cfg = bridge::ReadConfig(dir)) {
    v.bridge.config = *cfg;
    v.settings.exclude = cfg->Exclude;
  }
  v.voice = readVoiceConfig(dir);
  v.remote = s.remoteView(inst, v.voice);
  v.capability = s.capability();

  std::shared_ptr<watch> w;
  // Only a running or starting server gets a watch. For any other status w stays null, and
  // players() receives nullptr.
  if (info->Status == "running" || info->Status == "starting") w = startWatch(s, inst, false);
  if (w) {
    const WatchFacts f = w->facts();
    v.voicePort = f.voicePort;
    // Loaded becomes true as soon as the watch sees it. It becomes false only after a full log
    // with plugins loaded and the jar installed; otherwise it stays unset.
    if (f.bridgeLoaded) {
      v.bridge.loaded = true;
    } else if (f.full && f.pluginsLoaded && v.bridge.jar.installed) {
      v.bridge.loaded = false;
    }
  }
  v.players = players(w.get(), info->Online, bridge::ExcludeNames(v.settings.exclude));

  std::shared_ptr<broadcast> cur;
  {
    std::lock_guard lock(s.mu);
    v.systemConfirmed = s.set.SystemConfirmed;
    if (auto it = s.set.Instances.find(inst); it != s.set.Instances.end()) {
      v.settings.volume = it->second.volume();
      v.settings.mode = it->second.Mode;
      v.settings.exe = it->second.Exe;
    }
    // The shared_ptr is copied under the lock so the broadcast can still be read after the lock is
    // released.
    cur = s.cur;
    if (auto it = s.last.find(inst); it != s.last.end()) v.last = it->second;
    if (auto it = s.restart.find(inst); it != s.restart.end()) {
      for (const std::string& mark : it->second) v.restart.push_back(markName(mark));
    }
  }
  // Sorting happens outside the lock and keeps the restart names ascending.
  std::sort(v.restart.begin(), v.restart.end());
  if (cur && cur->inst == inst) {
    v.broadcast = view(*cur);
  } else if (cur) {
    v.elsewhere = cur->inst;
  }
  // The guide is built last because it reads the svc and voice fields filled above.
  v.guide = guide(v);
  return v;
}

std::string guide(const StatusView& v) {
  std::string out =
      "服务器开了「Tarnhold 音乐共享」：房主电脑上放的歌，会通过 Simple Voice "
      "Chat（简单语音聊天）播给"
      "大家。\n";
  // The version is named only when SVC is installed and its version is known.
  if (v.svc.installed && !v.svc.version.empty()) {
    out += "1. 客户端装 Simple Voice Chat，和服务器同一个版本最稳妥：服务器装的是 " +
           v.svc.version + "。\n";
  } else {
    out += "1. 客户端装 Simple Voice Chat，版本和服务器的一样（问房主要）。\n";
  }
  out +=
      "2. 进服后按 V 打开语音菜单，点「调整音量」，找到「Tarnhold 音乐共享」：拉到 0 "
      "就只静音音乐，不影响别人说话。\n";
  if (!v.voice.voiceHost.empty()) {
    out += "3. 远程连服的朋友：语音走 " + v.voice.voiceHost +
           "，不用另外设置；连不上语音时告诉房主。\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines have been trimmed, so the text ends on its last line.
  return out;
}

}  // namespace th::musicshare
