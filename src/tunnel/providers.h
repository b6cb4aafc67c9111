// The three frpc providers: where each one's frpc comes from and how it is started.
//
//  - "openfrp": OpenFrp's own frpc, downloaded from the https sources its API lists;
//    the archive's SHA-256 is recorded beside it and a cached archive is reused only
//    while it still has that digest.
//  - "natfrp": SakuraFrp's frpc, which the user places by hand.
//  - "custom": the standard frp release, downloaded through the GitHub download
//    proxies and accepted only with the digest fixed in the program; without one the
//    user places frpc by hand.
// Launch builds frpc's arguments (one argument per value, never through a shell) and
// extra environment; the custom provider writes "<tunnel id>.toml", which reads the
// frps token from the environment variable TARNHOLD_FRP_TOKEN and never holds it.
//
// Providers keep no state; any thread.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/endpoints.h"
#include "util/result.h"

namespace th::dl {
class Client;
}
namespace th::procutil {
class Console;
}

namespace th::tunnel {

struct Tunnel;

// The frp release the custom provider downloads.
inline constexpr char kFrpVersion[] = "0.61.1";
// The environment variable that carries the custom frps token.
inline constexpr char kTokenEnv[] = "TARNHOLD_FRP_TOKEN";

// The SHA-256 of this platform's frp release archive, as published with the release;
// "" while no verified value is built in (the download is then refused).
std::string DefaultFrpSHA256();

struct ProviderEnv {
  std::string data_root;
  app::Endpoints endpoints;
  std::shared_ptr<dl::Client> client;  // null = the shared client
  std::string custom_sha256;
  std::chrono::milliseconds download_limit{std::chrono::seconds(300)};
  std::chrono::milliseconds fetch_pause{std::chrono::seconds(2)};
};

// What Launch gives: frpc's arguments and extra "NAME=value" environment entries.
struct LaunchSpec {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The path of an frpc program that exists (fetched first when needed); progress
  // lines go to `console`. `stop` cancels a download.
  virtual Result<std::string> EnsureFrpc(procutil::Console& console, std::stop_token stop) = 0;
  virtual std::string ID() const = 0;
  // The command line for the tunnel, whose credential is already opened.
  virtual Result<LaunchSpec> Launch(const Tunnel& t) = 0;
};

// The provider of that key, or null for an unknown key.
std::unique_ptr<Provider> NewProvider(std::string_view key, const ProviderEnv& env);

// The fields of OpenFrp's software answer that are used.
struct OpenFrpSource {
  std::string label;
  std::string value;
};
// The download addresses: for each source with an https address, that address (trailing
// "/" removed) + "/" + latest_full (trimmed, "/" stripped at both ends) + "/" + the
// platform's archive name. Failure: "OpenFrp 客户端源信息为空".
Result<std::vector<std::string>> openfrpFrpcURLs(const std::string& latest_full,
                                                 const std::vector<OpenFrpSource>& sources);
// Reads the answer of the software query ({"data": {"latest_full", "source": [...]}}),
// leniently: members of another type count as missing. Fails only on text that is not
// JSON.
th::Status readOpenFrpMeta(const std::string& body, std::string* latest_full,
                     std::vector<OpenFrpSource>* sources);

// Every character as "\uXXXX" (below 0x10000) or "\UXXXXXXXX", upper-case hex; bytes
// that are not UTF-8 count as U+FFFD.
std::string tomlEscape(std::string_view s);

// The custom configuration text for `t` (address already checked); `with_token` adds
// the auth.token line that reads the environment.
std::string customConfig(const Tunnel& t, const std::string& addr, bool with_token);

}  // namespace th::tunnel
