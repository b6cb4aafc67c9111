/*
 * Converts tunnel records to and from JSON. ToJson(Tunnel) always writes id, provider, name,
 * credential and autoStart, and writes the other members only when they are non-empty or non-zero.
 * ToJson(Status) runs that same path on a copy whose credential has been cleared, then appends the
 * run flags. TunnelFromJson reads each member through the Get helpers. These leave the default
 * value in place when a key is absent or null and fail only on a wrong type, so a member that was
 * left out on writing comes back as "" or 0.
 */
#include <limits>

#include "tunnel/tunnel.h"

namespace th::tunnel {

namespace {

void PutText(OrderedJson& j, const char* key, const std::string& v) {
  // An empty value is left out rather than written as "", and TunnelFromJson restores "" when the
  // key is absent.
  if (!v.empty()) j[key] = v;
}
void PutInt(OrderedJson& j, const char* key, int v) {
  // A zero port is omitted; on reading, a missing port stays at its default of 0.
  if (v != 0) j[key] = v;
}

// Reads j[key] into *out when present and not null; false on a wrong type.
bool GetText(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}
bool GetInt(const Json& j, const char* key, int* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // A non-negative number can be held as unsigned, so only the upper bound is checked here; for
  // example 3000000000 is larger than INT_MAX and fails. The 1 to 65535 port range is checked by
  // validate, not here.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
    *out = static_cast<int>(v);
    return true;
  }
  // A floating value such as 25565.0 is not an integer and is rejected.
  if (!it->is_number_integer()) return false;
  auto v = it->get<int64_t>();
  // A signed value outside int, such as -3000000000, fails rather than being narrowed.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  *out = static_cast<int>(v);
  return true;
}
bool GetBool(const Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

}  // namespace

OrderedJson ToJson(const Tunnel& t) {
  OrderedJson j = OrderedJson::object();
  j["id"] = t.ID;
  j["provider"] = t.Provider;
  j["name"] = t.Name;
  j["credential"] = t.Credential;
  PutText(j, "proxyId", t.ProxyID);
  PutText(j, "serverAddr", t.ServerAddr);
  PutInt(j, "serverPort", t.ServerPort);
  PutInt(j, "remotePort", t.RemotePort);
  PutInt(j, "localPort", t.LocalPort);
  PutText(j, "boundInstance", t.Bound);
  j["autoStart"] = t.AutoStart;
  PutText(j, "publicAddr", t.PublicAddr);
  PutText(j, "purpose", t.Purpose);
  PutText(j, "proto", t.Proto);
  return j;
}

OrderedJson ToJson(const Status& s) {
  // The credential is cleared on a copy, so the caller's status keeps it while the view writes
  // "credential" as "".
  Tunnel shown = s.T;
  shown.Credential.clear();
  OrderedJson j = ToJson(shown);
  j["running"] = s.Running;
  PutText(j, "lastError", s.LastError);
  if (s.CredBroken) j["credBroken"] = true;
  if (s.Online) j["online"] = true;
  if (s.HasCredential) j["hasCredential"] = true;
  return j;
}

Result<Tunnel> TunnelFromJson(const Json& j) {
  if (!j.is_object()) return Error("隧道记录不是 JSON 对象");
  Tunnel t;
  // Each key is paired with its destination member, so one loop fills them all and can name the
  // first key whose type is wrong.
  struct TextField {
    const char* key;
    std::string* out;
  };
  const TextField texts[] = {
      {"id", &t.ID},           {"provider", &t.Provider},     {"name", &t.Name},
      {"credential", &t.Credential}, {"proxyId", &t.ProxyID}, {"serverAddr", &t.ServerAddr},
      {"boundInstance", &t.Bound},   {"publicAddr", &t.PublicAddr},
      {"purpose", &t.Purpose},       {"proto", &t.Proto},
  };
  for (const auto& f : texts) {
    // The first bad member ends the read, and the partly filled tunnel is discarded.
    if (!GetText(j, f.key, f.out)) return Errorf("隧道记录的 {} 不是文本", f.key);
  }
  const std::pair<const char*, int*> ints[] = {
      {"serverPort", &t.ServerPort}, {"remotePort", &t.RemotePort}, {"localPort", &t.LocalPort}};
  for (const auto& [key, out] : ints) {
    if (!GetInt(j, key, out)) return Errorf("隧道记录的 {} 不是整数", key);
  }
  if (!GetBool(j, "autoStart", &t.AutoStart)) return Error("隧道记录的 autoStart 不是布尔值");
  return t;
}

}  // namespace th::tunnel
