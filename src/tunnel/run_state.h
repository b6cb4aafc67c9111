// The manager's records of one started frpc (Run) and of one start in progress
// (Starting), and the folders the tunnel package uses. Internal to src/tunnel.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/manager.h"

namespace th::tunnel {

struct Manager::Run {
  // The child; Kill and Wait may be called from any thread.
  std::unique_ptr<platform::Process> proc;
  std::string exe;       // the program's path
  std::string provider;  // the provider key of this run
  // Changed only under the manager's lock.
  bool stopped = false;    // Stop asked for it; the exit is no failure
  bool sawDomain = false;  // a host-name public address was seen in this run
  bool online = false;     // a success or public-address line was seen in this run
};

struct Manager::Starting {
  // Cancels the download of this start (Stop, StopAll).
  std::stop_source stop;
  // Set under the manager's lock by Stop; a start that finds it set ends as stopped.
  bool canceled = false;
};

// "隧道不存在" with code 404, for every look-up of an unknown id.
const Error& ErrNoTunnel();

struct Manager::AddrNews {
  std::string name;  // the tunnel's name
  bool voice = false;
  std::string addr;
  std::shared_ptr<procutil::Console> console;
};

// What one line of frpc's output says (handleLine acts on it).
struct LineFacts {
  bool prompt = false;    // an agreement question to answer with "y"
  bool success = false;   // the proxy is up
  std::string addr;       // the leftmost address-like text ("host:port"), or ""
  bool addrLine = false;  // addr counts as the public address
  bool domain = false;    // addr names a host, not an IP address
  bool error = false;     // the line reports a failure
};
LineFacts readLine(std::string_view line);

// The environment without the proxy variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY,
// NO_PROXY, in any letter case), in order: frpc must reach its server directly.
std::vector<std::string> dropProxyEnv(const std::vector<std::string>& env);

// "<data root>/runtimes/frpc/<provider key>".
std::string frpcDir(const std::string& data_root, const std::string& provider);
// "<data root>/cache/frpc".
std::string frpcCacheDir(const std::string& data_root);

}  // namespace th::tunnel
