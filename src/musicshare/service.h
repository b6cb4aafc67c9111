// The music-sharing Service: one object per application that plays sound captured on
// this computer (one program, or the whole system) to the players of one running game
// server, through the voice-bridge mod and the Simple Voice Chat mod (SVC).
//
// This header is the record every file of the package works on: what the service is
// built with (Deps), how it sees the servers, the tunnels and the capture (Instances,
// Tunnels, Capturer), the record of one running broadcast, the settings kept in
// "settings.json" of Deps::Dir, the package's errors, and the small services they all
// use (a console line, restart marks, the bridge ports of other servers). Its methods
// below get a server ready for music: the readiness checks, the installation of the
// voice-bridge mod and of SVC from Modrinth, and the upkeep of SVC's voice address.
// Application code makes it through a shared pointer.
//
// Threads: every method may be called from any thread. `mu` guards every field of the
// Service except `svcMu`; it is held only for short reads and writes and while saving
// the settings, never while waiting for a capture, a link, a console, a download or a
// file scan. `svcMu` is a try-lock that lets one SVC installation run at a time.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/config.h"
#include "bridge/link.h"
#include "music/capture.h"
#include "music/detect.h"
#include "music/sources.h"
#include "musicshare/records.h"
#include "tunnel/tunnel.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::events {
struct Event;
}
namespace th::procutil {
class Console;
}
namespace th::inst {
class Manager;
}
namespace th::tunnel {
class Manager;
}
namespace th::dl {
class Client;
}

namespace th::musicshare {

// What the package needs of one server.
struct InstInfo {
  std::string Name;
  std::string Dir;                  // the server folder
  std::string Core;                 // core id such as "neoforge"
  std::string MC;                   // game version
  std::string Status;               // "stopped", "starting", "running" or "stopping"
  std::vector<std::string> Online;  // players online, ascending
  int PID = 0;  // the server's process (0 while stopped); its listeners alone get the token
};

// How the service sees the servers.
class Instances {
 public:
  virtual ~Instances() = default;
  // The server's console, or an error when there is no such server.
  virtual Result<std::shared_ptr<procutil::Console>> Console(const std::string& name) = 0;
  // The server of that name, or an error when there is none.
  virtual Result<InstInfo> Info(const std::string& name) = 0;
  // Every server's name.
  virtual std::vector<std::string> Names() = 0;
};

// How the service sees the tunnels: every tunnel's view, in stored order.
class Tunnels {
 public:
  virtual ~Tunnels() = default;
  virtual std::vector<tunnel::Status> List() = 0;
};

// A running capture as the broadcast uses it.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // Why the capture ended; ok while it runs and after a requested stop.
  virtual Status Err() const = 0;
  // The frames; closed after the last one once the capture ended.
  virtual music::FrameQueue& Frames() = 0;
  virtual music::StreamInfo Info() const = 0;
  virtual Status Stop() = 0;
};

using EventHandler = std::function<void(const events::Event&)>;

// What the service is built with. Every field but `instances` and `tunnels` may be left
// empty; withDefaults fills it.
struct Deps {
  std::shared_ptr<Instances> instances;  // required
  std::shared_ptr<Tunnels> tunnels;      // required
  // The service's folder, holding settings.json. Default: none; the settings are then
  // neither read nor written.
  std::string Dir;
  // Base address of the Modrinth API v2 (trailing "/" dropped). Default: app::Endpoints'
  // modrinth_api.
  std::string ModrinthAPI;
  // Every SVC download must come from this scheme and host. Default: app::Endpoints'
  // modrinth_cdn.
  std::string ModrinthCDN;
  // The client of SVC downloads. Default: a guarded client that dials public addresses
  // only.
  std::shared_ptr<dl::Client> downloadClient;
  // Default: music::Detect.
  std::function<music::Capability()> Detect;
  // Default: music::ListSources.
  std::function<Result<std::vector<music::Source>>()> ListSources;
  // Default: music::ListDevices.
  std::function<Result<std::vector<music::Device>>()> ListDevices;
  // Default: music::Start, its Capture handed back as a Capturer.
  std::function<Result<std::unique_ptr<Capturer>>(const music::Options&)> StartCapture;
  // Told of every automatic end of a broadcast (instance, reason, failed). Default: none.
  std::function<void(const std::string&, const std::string&, bool)> OnAutoStop;
  // Subscribes the service to the event bus. Default: the process bus.
  std::function<void(EventHandler)> Subscribe;
  // May adjust the link options before each link starts (tests). Default: none.
  std::function<void(bridge::Options&)> clientOpts;
  // Period of the broadcast supervisor; zero or less: 1 s.
  std::chrono::milliseconds tick{0};
  // How long a new link waits after the bridge configuration was rewritten; zero or
  // less: 2.5 s.
  std::chrono::milliseconds settle{0};
};

// `deps` with every empty field set to its default.
Deps withDefaults(Deps deps);

// How an instance's last broadcast ended (memory only).
struct EndView {
  std::string reason;
  util::SysTime at;
  bool error = false;  // the end was caused by a failure
};

// One instance's entry of settings.json.
struct instSettings {
  std::optional<int> Volume;     // percent, 0 to 200; none means 100
  std::string Mode;              // "process" or "system", the mode last started
  std::string Exe;               // program last captured in "process" mode
  std::string VoiceHostWritten;  // the voice address this program last wrote
  // The volume in percent: 100 when none is set.
  int volume() const { return Volume.value_or(100); }
};

// settings.json.
struct settings {
  bool SystemConfirmed = false;  // whole-system capture was confirmed once
  std::string Device;            // playback device last chosen for whole-system capture
  std::map<std::string, instSettings> Instances;  // by instance name
  // The volume of an instance: 100 without an entry.
  int volume(const std::string& inst) const;
};
// The file's form: members in the order above, each left out when empty or false,
// instance names ascending.
OrderedJson ToJson(const settings& s);
// Reads the file's form. Members of the wrong type are skipped; `*clean` (when given)
// turns false when anything was skipped.
settings settingsFromJson(const Json& j, bool* clean = nullptr);

class Service;

// One running broadcast; its behaviour lives with the broadcast's own code.
struct broadcast {
  Service* s = nullptr;
  std::string inst;
  int mode = 0;         // 1 one program ("process"), 2 the whole system ("system")
  std::string source;   // display label of what is captured
  std::string warning;  // whole-system capture only
  std::string input;    // the capture's input description
  util::SysTime since;
  std::unique_ptr<Capturer> cap;
  std::unique_ptr<bridge::Client> cli;
  std::atomic<int32_t> volume{100};  // percent; written under mu, read by the pump
  std::atomic<uint64_t> silent{0};   // silent frames not sent
  std::once_flag stopOnce;
  music::DoneSignal stopc;   // the stop began
  music::DoneSignal pumped;  // the pump ended
  music::DoneSignal done;    // the stop is complete
};

// One cached scan of a jar (see detectSVC): valid while size and time are unchanged.
struct svcEntry {
  int64_t size = 0;
  std::filesystem::file_time_type mod;
  bool isSVC = false;
  std::string version;
  std::string loader;
};

// A console watch of one server (the player watch's own record).
struct watch;

// Restart marks.
inline constexpr std::string_view kMarkBridge = "bridge";
inline constexpr std::string_view kMarkSVC = "svc";
inline constexpr std::string_view kMarkVoiceHost = "voicehost";

// The prefix of every console line the service writes.
inline constexpr std::string_view kLogPrefix = "[Tarnhold] 音乐共享：";

class Service : public std::enable_shared_from_this<Service> {
 public:
  // A service over `deps` (defaults filled) with its settings loaded. Subscribing it to
  // the events and registering it for the shutdown is left to the application's maker.
  explicit Service(Deps deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Writes kLogPrefix + the formatted text as one line into the server's console;
  // nothing when the server or its console cannot be had.
  template <typename... A>
  void log(const std::string& inst, fmt::format_string<A...> f, A&&... args) {
    logLine(inst, fmt::format(f, std::forward<A>(args)...));
  }
  void logLine(const std::string& inst, std::string_view text);

  // Adds a restart mark ("bridge", "svc", "voicehost") for the instance.
  void markRestart(const std::string& inst, std::string_view mark);

  // settings.json of Dir; empty when Dir is.
  std::filesystem::path settingsPath() const;
  // Reads settings.json into `set`. A missing or unreadable file leaves the settings
  // empty; an undecodable one too, and it is kept as
  // "settings.json.bad-<time>" (never over an earlier copy) at the next save.
  void loadSettings();
  // Writes `set`. REQUIRES: mu held. Succeeds without writing when Dir is empty.
  Status saveSettingsLocked();

  // Whether a port is the bridge port of another instance's configuration; the set is
  // taken once, now.
  bridge::PortTest portsInUse(const std::string& inst);

  // ---- Readiness (checks.cpp) ----
  // SVC among the server's jars; jars are opened only when new or changed.
  SVCInfo detectSVC(const std::filesystem::path& server_dir);
  // What this computer can capture.
  CapView capability();
  // The programs and playback devices to capture from; listing errors land in `error`.
  SourcesView Sources();
  // The bridge's exclude list and the broadcast volume of a server; absent: no change.
  Status SetSettings(const std::string& inst, const std::optional<std::string>& exclude,
                     const std::optional<int>& volume);
  // Whole-system capture may be used from now on.
  Status ConfirmSystem();

  // ---- The bridge mod (bridge_install.cpp) ----
  // What installing `variant` ("" = "main") would do; 404, 400, 409 or 500 when refused.
  Result<InstallPreview> PreviewInstall(const std::string& inst, const std::string& variant);
  // Installs the build and its configuration; marks "bridge" on a running server.
  Result<InstallResult> InstallBridge(const std::string& inst, const std::string& variant);

  // ---- SVC (svc_install.cpp) ----
  Result<SVCPlan> PreviewSVC(const std::string& inst);
  // Downloads SVC from Modrinth into the server's mods; one at a time in the program.
  Result<SVCResult> InstallSVC(std::stop_token stop, const std::string& inst);

  // ---- The voice address (voice_host.cpp) ----
  // The voice tunnels bound to the server, running ones first.
  std::vector<RemoteTunnel> voiceTunnels(const std::string& inst);
  RemoteView remoteView(const std::string& inst, const VoiceConfig& vc);
  // Keeps voice_host in step with the voice tunnel, never over the user's own value.
  void syncVoiceHost(const std::string& inst, bool starting);
  // A change of voice_host by hand or from the tunnel, and the SHA-256 of the file now.
  Result<std::pair<VoiceHostChange, std::string>> VoiceHostPlan(const std::string& inst,
                                                                const std::string& value,
                                                                bool from_tunnel);
  Result<VoiceHostChange> SetVoiceHost(const std::string& inst, const std::string& value,
                                       bool from_tunnel);

  // ---- Package state. Every field below is guarded by mu, except svcMu. ----
  const Deps d;
  std::mutex mu;
  std::shared_ptr<broadcast> cur;  // the running broadcast, or none
  bool starting = false;           // a Start is between its first check and its end
  std::map<std::string, EndView> last;
  std::map<std::string, std::set<std::string, std::less<>>> restart;
  std::map<std::string, std::shared_ptr<watch>> watches;
  settings set;
  std::map<std::string, svcEntry> svcCache;  // by the jar's full path
  std::mutex svcMu;                          // try-locked by the SVC installation

 private:
  bool settingsBad_ = false;  // guarded by mu: settings.json did not decode
};

// The package's error: an HTTP-like code (400, 404, 409, 500 or 502) and the formatted
// text.
template <typename... A>
Error errorf(int code, fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...), code);
}
// An Error with `code` whose text is the cause's and whose cause is `cause`.
Error withCode(int code, const Error& cause);
// The formatted text with `cause` kept as the cause.
template <typename... A>
Error wrapf(int code, const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<A>(args)...), cause, code);
}

// The instance manager as the service sees it. The manager must outlive it.
class managerInstances : public Instances {
 public:
  explicit managerInstances(inst::Manager& m) : m(m) {}
  // The manager's lookup error unchanged for an unknown name.
  Result<std::shared_ptr<procutil::Console>> Console(const std::string& name) override;
  Result<InstInfo> Info(const std::string& name) override;
  // In the order of the manager's list.
  std::vector<std::string> Names() override;

 private:
  inst::Manager& m;
};

// The tunnel manager as the service sees it. The manager must outlive it.
class managerTunnels : public Tunnels {
 public:
  explicit managerTunnels(tunnel::Manager& m) : m(m) {}
  std::vector<tunnel::Status> List() override;

 private:
  tunnel::Manager& m;
};

}  // namespace th::musicshare
