// The views and plans of getting a server ready for music: SVC's presence and voice
// configuration, what the computer can capture, the sources to capture, the bridge and
// SVC installations, and the voice address. Plain values with their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/jar.h"
#include "music/sources.h"
#include "util/json.h"

namespace th::musicshare {

// SVC in a server's mods folder.
struct SVCInfo {
  bool installed = false;
  std::string file;                   // the jar as the folder spells it
  std::string version;                // as the jar says; may be empty
  std::string loader;                 // "neoforge", "forge" or "fabric"
  std::vector<std::string> disabled;  // disabled SVC jars beside it
};
// {installed, file?, version?, loader?, disabled?} (? left out when empty).
OrderedJson ToJson(const SVCInfo& s);

// The voice port and address of SVC's server configuration.
struct VoiceConfig {
  bool found = false;  // the file could be read
  int port = 24454;
  std::string voiceHost;  // trimmed
  std::string path = "config/voicechat/voicechat-server.properties";
};
OrderedJson ToJson(const VoiceConfig& v);

// What this computer can capture, for the page.
struct CapView {
  std::string os;     // the system and its version; empty without a capture
  std::string mode;   // "process", "system" or ""
  bool warn = false;  // only whole-system capture is possible
  std::string warning;
};
OrderedJson ToJson(const CapView& c);

// A program to capture: a music::Source without its path.
struct SourceView {
  uint32_t pid = 0;
  std::string exe;
  std::string name;
  bool playing = false;
  float peak = 0;
  std::vector<std::string> devices;
};
OrderedJson ToJson(const SourceView& s);

struct SourcesView {
  CapView capability;
  bool systemConfirmed = false;
  std::vector<SourceView> sources;
  std::vector<music::Device> devices;
  std::string device;  // the device last chosen; "" the default one
  std::string error;   // the first listing error
};
// Lists are arrays, never null; `error` left out when empty.
OrderedJson ToJson(const SourcesView& s);

// What installing a bridge build would do.
struct InstallPreview {
  bridge::JarStatus Current;
  std::string File;                 // the build's installed name
  std::vector<std::string> Remove;  // what the installation deletes, sorted
  bool Noop = false;                // the build is there intact, nothing to delete
  bool Running = false;             // the server is not stopped
  std::string Status;
};

// What installing a bridge build did.
struct InstallResult {
  bridge::JarStatus status;
  std::vector<std::string> removed;
  bool restart = false;
};
// The status' members, then removed (left out when empty) and restart.
OrderedJson ToJson(const InstallResult& r);

// What installing SVC would do.
struct SVCPlan {
  std::string Loader;  // "neoforge" or "forge"
  std::string MC;
  std::string Status;
  bool Running = false;
  std::vector<std::string> Disabled;
};

// One file of a Modrinth version.
struct mrFile {
  std::string url;
  std::string filename;
  bool primary = false;
  std::string sha1;
};

// The members of a Modrinth version that the SVC installation reads.
struct mrVersion {
  std::string version_number;
  std::string version_type;
  std::string date_published;
  std::vector<std::string> loaders;
  std::vector<std::string> game_versions;
  std::vector<mrFile> files;
};
// Reads a version list leniently: members of another type count as absent; a
// document that is not an array is an empty list.
std::vector<mrVersion> mrVersionsFromJson(const Json& j);

// What installing SVC did.
struct SVCResult {
  std::string file;
  std::string version;
  std::string name;
  std::string type;  // left out when empty (a release)
  bool restart = false;
};
OrderedJson ToJson(const SVCResult& r);

// One voice tunnel bound to a server.
struct RemoteTunnel {
  std::string id, name, provider;
  bool running = false;
  bool autoStart = false;
  std::string publicAddr;  // left out when empty
  std::string lastError;   // left out when empty
  int localPort = 0;       // "custom" only; left out when 0
};
OrderedJson ToJson(const RemoteTunnel& t);

// The voice address as the page shows it.
struct RemoteView {
  std::vector<RemoteTunnel> tunnels;  // null in JSON when empty
  std::string addr;                   // left out when empty
  std::string state;                  // "none", "waiting", "idle", "pending", "same", "differ"
  bool managed = false;
};
OrderedJson ToJson(const RemoteView& v);

// A change of the voice address.
struct VoiceHostChange {
  std::string before;
  std::string after;
  bool changed = false;
  bool restart = false;
};
OrderedJson ToJson(const VoiceHostChange& c);

}  // namespace th::musicshare
