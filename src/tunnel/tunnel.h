// The tunnel records: a stored frp tunnel (`Tunnel`), its public view (`Status`) and the
// record of an automatic follow action (`AutoAction`), with their JSON forms.
//
// A tunnel makes one local game or voice port reachable from the internet through an
// frpc client process of one of three providers: "openfrp" (the OpenFrp service),
// "natfrp" (the SakuraFrp service) or "custom" (the user's own frps). The records are
// plain values; the tunnel manager (manager.h) owns the stored ones.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace th::tunnel {

inline constexpr char kOpenFrp[] = "openfrp";
inline constexpr char kNatFrp[] = "natfrp";
inline constexpr char kCustom[] = "custom";

// One configured tunnel, as `tunnels.json` stores it (fields in their stored order).
struct Tunnel {
  std::string ID;          // "tun" + a sequence number; given by Add, never reused
  std::string Provider;    // "openfrp", "natfrp" or "custom"
  std::string Name;        // display name, trimmed, required
  std::string Credential;  // user key / access key / frps token; sealed while stored
  std::string ProxyID;     // the tunnel id at the provider (openfrp, natfrp)
  std::string ServerAddr;  // frps host or IP (custom)
  int ServerPort = 0;      // frps port (custom)
  int RemotePort = 0;      // public port on the frps (custom)
  int LocalPort = 0;       // local port of the game server (custom)
  std::string Bound;       // instance the tunnel follows ("boundInstance")
  bool AutoStart = false;  // start and stop with the bound instance
  std::string PublicAddr;  // last public address seen in frpc's output
  std::string Purpose;     // "game" or "voice"
  std::string Proto;       // "tcp" or "udp" (custom)

  bool IsVoice() const { return Purpose == "voice"; }
};

// The public view of one tunnel: never the credential (its member is always "").
struct Status {
  Tunnel T;
  bool Running = false;
  std::string LastError;
  bool CredBroken = false;
  bool Online = false;
  bool HasCredential = false;

  bool IsVoice() const { return T.IsVoice(); }
};

// One automatic start or stop made because a bound server started or stopped.
struct AutoAction {
  std::string Op;     // "tunnel.start" or "tunnel.stop"
  std::string Actor;  // "跟随服务器"
  Json Args;          // {"id", "inst", and "tunnel" when the tunnel exists}
  std::optional<Error> Err;
  std::chrono::milliseconds Dur{0};
};
using AutoHook = std::function<void(const AutoAction&)>;

// The stored form: every member in order, empty optional members left out; the
// credential is always written.
OrderedJson ToJson(const Tunnel& t);
// The view: the tunnel's members (credential "") followed by running, lastError,
// credBroken, online, hasCredential (the last four left out when empty or false).
OrderedJson ToJson(const Status& s);
// Reads a stored tunnel. Unknown members are ignored; a member of the wrong type (or
// a port that does not fit an int) is an error naming it.
Result<Tunnel> TunnelFromJson(const Json& j);

}  // namespace th::tunnel
