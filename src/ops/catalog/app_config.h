// The settings side of the application operations: the patch that `app.config.set`
// applies, the public view of the settings a caller may see, the webhook mask and the
// LAN-address list of `app.info`.
//
// Stateless functions over the `app` package's settings (app/config.h), which does its
// own locking; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/args.h"
#include "ops/level.h"
#include "ops/schema.h"
#include "util/json.h"
#include "util/result.h"

namespace th::app {
struct Config;
}
namespace th::autostart {
class Autostart;
}
namespace th::platform {
struct InterfaceAddress;
}

namespace th::ops::catalog {

// The arguments of `app.config.set`: every field optional, an absent one leaves its
// setting as it is.
struct configPatch {
  std::optional<std::string> source;
  std::optional<std::string> cfApiKey;
  std::optional<std::string> webhookUrl;
  std::optional<std::string> updateRepo;
  std::optional<bool> checkUpdateOnStart;
  std::optional<std::string> serversDir;
  std::optional<std::string> backupsDir;
  std::optional<int64_t> backupKeep;
  std::optional<bool> onboarded;
  std::optional<bool> tosAccepted;
  std::optional<bool> minimizeToTray;
  std::optional<bool> autoStart;
  std::optional<bool> listenLan;
  std::optional<std::string> lanPassword;
  std::optional<std::string> chromeColor;
};
void FromArgs(ops::ArgReader& in, configPatch* out);

// The schema of configPatch: fifteen optional members.
ops::Schema configPatchSchema();

// A person on this computer: the only caller that sees the webhook URL in full and may
// change the folders and the update repository.
bool localHuman(const Caller& caller);

// "" stays ""; a URL with a scheme and a host becomes "<scheme>://<host[:port]>/***";
// anything else "***".
std::string maskWebhook(std::string_view url);
// Whether `url` parses as a URL whose host name (without the port) is not empty.
bool webhookURLOK(std::string_view url);

// The settings as `caller` may see them: the access-password hash and the CurseForge
// key left out, the webhook URL masked unless the caller is a person on this computer.
OrderedJson publicConfig(const app::Config& cfg, const Caller& caller);

// Applies `patch` for `caller` with every check and step of `app.config.set` and
// returns the public view read afresh. `autostart` switches start at login.
Result<OrderedJson> setConfig(const Caller& caller, const configPatch& patch,
                              const autostart::Autostart& autostart);

// The computer's LAN addresses among `addrs`: IPv4 addresses (IPv4-mapped IPv6 ones
// written as IPv4) that are not loopback, in the given order.
std::vector<std::string> localIPs(const std::vector<platform::InterfaceAddress>& addrs);

}  // namespace th::ops::catalog
