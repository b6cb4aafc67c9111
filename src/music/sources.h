// The choices offered before a broadcast: the programs that have streams playing into
// the sound server (per-process capture), and the playback devices (whole system).
//
// Each call asks the server afresh and keeps nothing; the values describe the moment of
// the call. Safe from any thread; the caller's thread waits (the source list measures
// the streams' levels for at most 150 ms).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "util/result.h"

namespace th::music {

// One program with streams playing into the server.
struct Source {
  uint32_t PID = 0;                  // never 0, never this program's own
  std::string Exe;                   // last element of Path; "" when it cannot be read
  std::string Path;                  // the executable; "" when it cannot be read
  std::string Name;                  // the first non-empty application name among its streams
  bool Playing = false;              // one of its streams is not paused
  float Peak = 0;                    // the highest level among its streams now, 0..1
  std::vector<std::string> Devices;  // labels of the devices it plays on, first met first
};

// One playback device.
struct Device {
  std::string ID;    // the id a whole-system capture names
  std::string Name;  // its description, or "（未知设备）"
  bool Default = false;
};
// {"id", "name", "default"} in that order.
void to_json(nlohmann::ordered_json& j, const Device& d);
void to_json(nlohmann::json& j, const Device& d);

// The programs that play, playing ones and louder ones first (see sortSources).
Result<std::vector<Source>> ListSources();
Result<std::vector<Source>> ListSources(platform::AudioSystem& system);

// The playback devices, the default one first, otherwise in the server's order.
Result<std::vector<Device>> ListDevices();
Result<std::vector<Device>> ListDevices(platform::AudioSystem& system);

// The executable's path of a process, "" when it cannot be read.
std::string processPathByPID(uint32_t pid);

// The steps of ListSources. A device label: the description (or "（未知设备）"),
// followed by "（默认）" for the default device.
std::string deviceLabel(const platform::AudioSink& sink, const std::string& default_sink);
// The streams grouped by process, own process and streams without one left out, in the
// order each process is first met; Path and Exe are left to the caller.
std::vector<Source> groupSources(const platform::AudioSnapshot& snap, uint32_t self_pid);
// Playing first, then higher Peak, then by Exe ignoring case, then by PID.
void sortSources(std::vector<Source>& sources);

}  // namespace th::music
