/*
 * Builds the lists of audio sources and output devices from a snapshot of the sound server.
 * groupSources folds playback streams into one entry per process, in order of first appearance,
 * and records the devices each one plays on. ListSources adds the executable path and sorts the
 * result. ListDevices lists sinks with the default first.
 */
#include "music/sources.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/port_owners.h"
#include "platform/process_tree.h"
#include "util/text.h"

namespace th::music {

namespace {

// The stretch of the newest level readings a listing shows.
constexpr std::chrono::milliseconds kPeakWindow{150};
constexpr char kUnknownDevice[] = "（未知设备）";

}  // namespace

void to_json(nlohmann::ordered_json& j, const Device& d) {
  j = nlohmann::ordered_json{{"id", d.ID}, {"name", d.Name}, {"default", d.Default}};
}

void to_json(nlohmann::json& j, const Device& d) {
  j = nlohmann::json{{"id", d.ID}, {"name", d.Name}, {"default", d.Default}};
}

std::string deviceLabel(const platform::AudioSink& sink, const std::string& default_sink) {
  std::string label = sink.description.empty() ? kUnknownDevice : sink.description;
  if (!default_sink.empty() && sink.name == default_sink) label += "（默认）";
  return label;
}

std::vector<Source> groupSources(const platform::AudioSnapshot& snap, uint32_t self_pid) {
  std::map<uint32_t, std::string> labels;
  for (const auto& sink : snap.sinks)
    labels[sink.index] = deviceLabel(sink, snap.server.default_sink);
  std::vector<Source> out;
  std::map<uint32_t, size_t> by_pid;
  for (const auto& in : snap.inputs) {
    // Streams with PID 0 and this process's own streams are left out.
    if (in.pid == 0 || in.pid == self_pid) continue;
    // by_pid maps a PID to its index in out, so all streams of one process merge into its first
    // entry.
    auto [it, fresh] = by_pid.emplace(in.pid, out.size());
    if (fresh) out.push_back(Source{.PID = in.pid});
    Source& s = out[it->second];
    // A process counts as playing if any of its streams is uncorked, and its level is the highest
    // among its streams.
    if (!in.corked) s.Playing = true;
    // A level from outside is held to 0..1 so that the ordering stays sound.
    float peak = std::isfinite(in.peak) ? std::clamp(in.peak, 0.0f, 1.0f) : 0.0f;
    s.Peak = std::max(s.Peak, peak);
    // The first non-empty application name is kept.
    if (s.Name.empty()) s.Name = in.app_name;
    auto label = labels.find(in.sink);
    // Each distinct device appears once, in order of first use. A stream on a sink missing from
    // the snapshot shows as unknown.
    std::string device = label != labels.end() ? label->second : kUnknownDevice;
    if (std::find(s.Devices.begin(), s.Devices.end(), device) == s.Devices.end()) {
      s.Devices.push_back(device);
    }
  }
  return out;
}

void sortSources(std::vector<Source>& sources) {
  std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) {
    // Playing first, then louder, then by executable name ignoring ASCII case, then by PID, which
    // makes the order total.
    if (a.Playing != b.Playing) return a.Playing;
    if (a.Peak != b.Peak) return a.Peak > b.Peak;
    std::string ea = util::ToLowerASCII(a.Exe);
    std::string eb = util::ToLowerASCII(b.Exe);
    if (ea != eb) return ea < eb;
    return a.PID < b.PID;
  });
}

std::string processPathByPID(uint32_t pid) {
  return platform::processPath(static_cast<pid_t>(pid));
}

Result<std::vector<Source>> ListSources(platform::AudioSystem& system) {
  auto snap = system.Snapshot(kPeakWindow);
  if (!snap) return snap.error();
  std::vector<Source> sources = groupSources(*snap, static_cast<uint32_t>(platform::SelfPid()));
  for (Source& s : sources) {
    s.Path = processPathByPID(s.PID);
    // Exe stays empty when no path is found, and an empty name sorts ahead of others with equal
    // state and level.
    if (!s.Path.empty()) s.Exe = platform::baseExe(s.Path);
  }
  sortSources(sources);
  return sources;
}

Result<std::vector<Source>> ListSources() { return ListSources(platform::SessionAudio()); }

Result<std::vector<Device>> ListDevices(platform::AudioSystem& system) {
  // A zero peak window, since devices need no level readings.
  auto snap = system.Snapshot(std::chrono::milliseconds(0));
  if (!snap) return snap.error();
  std::vector<Device> out;
  for (const auto& sink : snap->sinks) {
    if (sink.name.empty()) continue;
    out.push_back(Device{sink.name, sink.description.empty() ? kUnknownDevice : sink.description,
                         sink.name == snap->server.default_sink});
  }
  // stable_sort keeps the server's order within the default and non-default groups.
  std::stable_sort(out.begin(), out.end(),
                   [](const Device& a, const Device& b) { return a.Default && !b.Default; });
  return out;
}

Result<std::vector<Device>> ListDevices() { return ListDevices(platform::SessionAudio()); }

}  // namespace th::music
