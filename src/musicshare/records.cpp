// JSON forms of the readiness views and installation records.
#include "musicshare/records.h"

namespace th::musicshare {

OrderedJson ToJson(const SVCInfo& s) {
  // installed is always present; the other members appear only when non-empty.
  OrderedJson j{{"installed", s.installed}};
  if (!s.file.empty()) j["file"] = s.file;
  if (!s.version.empty()) j["version"] = s.version;
  if (!s.loader.empty()) j["loader"] = s.loader;
  if (!s.disabled.empty()) j["disabled"] = s.disabled;
  return j;
}

OrderedJson ToJson(const VoiceConfig& v) {
  // All four members are always written, so a configuration that was not found still shows the
  // default port and path.
  return OrderedJson{
      {"found", v.found}, {"port", v.port}, {"voiceHost", v.voiceHost}, {"path", v.path}};
}

OrderedJson ToJson(const CapView& c) {
  return OrderedJson{{"os", c.os}, {"mode", c.mode}, {"warn", c.warn}, {"warning", c.warning}};
}

OrderedJson ToJson(const SourceView& s) {
  // pid, exe, playing and peak are always written; name and devices are left out when empty.
  OrderedJson j{{"pid", s.pid}, {"exe", s.exe}};
  if (!s.name.empty()) j["name"] = s.name;
  j["playing"] = s.playing;
  j["peak"] = s.peak;
  if (!s.devices.empty()) j["devices"] = s.devices;
  return j;
}

OrderedJson ToJson(const SourcesView& s) {
  OrderedJson sources = OrderedJson::array();
  for (const auto& src : s.sources) sources.push_back(ToJson(src));
  OrderedJson devices = OrderedJson::array();
  for (const auto& d : s.devices) {
    OrderedJson dj;
    // Each device is converted by music's own to_json.
    music::to_json(dj, d);
    devices.push_back(std::move(dj));
  }
  // The lists start as arrays, so they serialize as [] when empty, unlike RemoteView's tunnels.
  OrderedJson j{{"capability", ToJson(s.capability)},
                {"systemConfirmed", s.systemConfirmed},
                {"sources", std::move(sources)},
                {"devices", std::move(devices)},
                {"device", s.device}};
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

OrderedJson ToJson(const InstallResult& r) {
  // The bridge status's members come first, followed by removed and restart.
  OrderedJson j = bridge::ToJson(r.status);
  if (!r.removed.empty()) j["removed"] = r.removed;
  j["restart"] = r.restart;
  return j;
}

OrderedJson ToJson(const SVCResult& r) {
  OrderedJson j{{"file", r.file}, {"version", r.version}, {"name", r.name}};
  if (!r.type.empty()) j["type"] = r.type;
  j["restart"] = r.restart;
  return j;
}

OrderedJson ToJson(const RemoteTunnel& t) {
  OrderedJson j{{"id", t.id},
                {"name", t.name},
                {"provider", t.provider},
                {"running", t.running},
                {"autoStart", t.autoStart}};
  if (!t.publicAddr.empty()) j["publicAddr"] = t.publicAddr;
  if (!t.lastError.empty()) j["lastError"] = t.lastError;
  // A localPort of 0 is left out.
  if (t.localPort != 0) j["localPort"] = t.localPort;
  return j;
}

OrderedJson ToJson(const RemoteView& v) {
  // tunnels starts as null, so an empty list serializes as null rather than [].
  OrderedJson tunnels = nullptr;
  if (!v.tunnels.empty()) {
    tunnels = OrderedJson::array();
    for (const auto& t : v.tunnels) tunnels.push_back(ToJson(t));
  }
  OrderedJson j{{"tunnels", std::move(tunnels)}};
  if (!v.addr.empty()) j["addr"] = v.addr;
  j["state"] = v.state;
  j["managed"] = v.managed;
  return j;
}

OrderedJson ToJson(const VoiceHostChange& c) {
  // All four members are always written.
  return OrderedJson{
      {"before", c.before}, {"after", c.after}, {"changed", c.changed}, {"restart", c.restart}};
}

}  // namespace th::musicshare
