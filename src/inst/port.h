// Port checks: before a server starts, whether the game port it is about to open is
// already held by another program, so that the user gets a clear message instead of a
// server that dies at start. Stateless; any thread may call these. The wait between
// runs (waitPortFree) belongs to the Manager.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "inst/props.h"
#include "inst/settings.h"
#include "util/result.h"

namespace th::inst {

// A port held by another program. `reserved`: the port cannot be taken at all (held
// exclusively, or in a range the system keeps for itself).
struct portBusyError {
  int port = 0;
  bool reserved = false;

  std::string Message() const;
  // The error value; IsPortBusy recognises it (the crash restart stops retrying on it).
  Error ToError() const;
};
bool IsPortBusy(const Error& e);

// The game port of a server folder: a positive leading integer of the trimmed
// "server-port" (full properties reader), else 25565.
int ServerPort(const std::filesystem::path& dir);
// The same from a map the full reader already made (callers that read the file once).
int ServerPortOf(const PropMap& props);

// What the start check tests.
struct PortTest {
  std::string network;  // "tcp" (both IP versions) or "tcp4"
  std::string host;     // empty: all interfaces
  int port = 0;
  bool test = false;  // false: no test (proxy core, "server-port" 0)
};
PortTest startPort(const Settings& s, const std::filesystem::path& dir,
                   const std::vector<std::string>& extra_jvm);

// The last "-Djava.net.preferIPv4Stack=" argument equals "true" (any letter case).
bool preferIPv4Stack(const std::vector<std::string>& args);

// Binds a listening socket on host:port without address reuse and closes it again.
// Returns a portBusyError when the port is held; every other failure (an address that
// is not local, a name that does not resolve, the time limit) counts as free.
inline constexpr std::chrono::seconds kBindTestLimit{3};
Status checkBindPort(std::string_view network, std::string_view host, int port,
                     std::chrono::milliseconds limit = kBindTestLimit);

// The verdict of one failed bind: EADDRINUSE → busy, EACCES → reserved, else free.
Status bindErrnoStatus(int port, int err);

}  // namespace th::inst
