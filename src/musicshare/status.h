// The music status of one server: everything the music page shows, in one record.
//
// StatusOf gathers whether the server can take part, SVC and the bridge mod (installed,
// loaded), SVC's voice port and address, the voice tunnels, who of the online players
// hears the music, what this computer can capture, the saved settings, the running or
// last broadcast, the pending restarts and the text for friends. It changes nothing on
// disk; for a running or starting server it may start the console watch.
//
// Threads: any; several at once. The service's lock is taken once, briefly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "bridge/jar.h"
#include "musicshare/broadcast.h"
#include "musicshare/records.h"
#include "musicshare/service.h"
#include "musicshare/watch.h"
#include "util/json.h"
#include "util/result.h"

namespace th::musicshare {

// The voice-bridge mod of a server.
struct BridgeView {
  bridge::JarStatus jar;                 // serialised at the top level
  std::optional<bridge::Config> config;  // none when the file cannot be read
  std::optional<bool> loaded;            // none while it cannot be told
};
OrderedJson ToJson(const BridgeView& v);

// A server's music settings.
struct SettingsView {
  std::string exclude;  // from the bridge configuration
  int volume = 100;
  std::string mode;
  std::string exe;
};
OrderedJson ToJson(const SettingsView& v);

struct StatusView {
  std::string inst;
  bool supported = false;
  std::string reason;
  std::string note;
  std::string serverStatus;
  SVCInfo svc;
  BridgeView bridge;
  VoiceConfig voice;
  int voicePort = 0;
  RemoteView remote;
  PlayersView players;
  CapView capability;
  bool systemConfirmed = false;
  SettingsView settings;
  std::optional<BroadcastView> broadcast;
  std::string elsewhere;
  std::optional<EndView> last;
  std::vector<std::string> restart;  // display names, ascending
  std::string guide;
  bool local = false;  // filled by the operation
};
OrderedJson ToJson(const StatusView& v);

// The status of a server; 404 wrapping the lookup failure when there is none.
Result<StatusView> StatusOf(Service& s, const std::string& inst);
// The text for friends.
std::string guide(const StatusView& v);

}  // namespace th::musicshare
