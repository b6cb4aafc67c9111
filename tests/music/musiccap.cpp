// musiccap: the capture by hand, against whatever sound server PULSE_SERVER names.
//
//   musiccap --list                          programs that play, and the devices
//   musiccap --pid N [options]               capture one program (and its children)
//   musiccap --system [--device ID] [options]   capture a playback device
//
// Options: -t SECONDS of audio from the first frame (default 2), -o FILE (raw 16-bit
// little-endian 48 kHz mono), --format NAME, -v (the capture's diagnostic lines on
// stderr). At the end it prints the frame count, whether Seq ran without gaps, the two
// loudest frequencies and how it ended.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "music/capture.h"
#include "music/signal.h"
#include "music/sources.h"

namespace {

using namespace th;
using namespace th::music;

// The two loudest frequencies (at least 50 Hz apart) with the second's level against the
// first: "1000 Hz、440 Hz（-0.3 dB）".
std::string Peaks(const std::vector<double>& x) {
  if (x.empty()) return "无";
  std::vector<std::pair<double, double>> power;  // (frequency, power)
  for (double f = 20; f <= 20000; f += 10) power.emplace_back(f, testing::PowerAt(x, f, 48000));
  auto loudest = [&](double away_from) {
    std::pair<double, double> best{0, -1};
    for (const auto& p : power) {
      if (std::abs(p.first - away_from) > 50 && p.second > best.second) best = p;
    }
    return best;
  };
  auto first = loudest(-1000);
  if (first.second <= 0) return "无（全是静音）";
  auto second = loudest(first.first);
  return fmt::format("{} Hz、{} Hz（{:.1f} dB）", first.first, second.first,
                     testing::Db(second.second / first.second));
}

int Usage() {
  std::fputs(
      "usage: musiccap --list | --pid N | --system [--device ID]\n"
      "                [-t SECONDS] [-o FILE] [--format NAME] [-v]\n",
      stderr);
  return 2;
}

int List() {
  auto sources = ListSources();
  if (!sources) {
    fmt::print(stderr, "{}\n", sources.error().message());
    return 1;
  }
  fmt::print("程序：\n");
  for (const Source& s : *sources) {
    fmt::print("  PID {:<7} {:<8} 峰值 {:.2f}  {}  {}  [{}]\n", s.PID,
               s.Playing ? "playing" : "paused", s.Peak, s.Exe.empty() ? "?" : s.Exe, s.Name,
               fmt::join(s.Devices, "，"));
  }
  auto devices = ListDevices();
  if (!devices) {
    fmt::print(stderr, "{}\n", devices.error().message());
    return 1;
  }
  fmt::print("播放设备：\n");
  for (const Device& d : *devices) {
    fmt::print("  {}  {}{}\n", d.ID, d.Name, d.Default ? "（默认）" : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  double seconds = 2;
  std::string out_path;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--list") {
      list = true;
    } else if (a == "--pid") {
      opts.Mode = ModeProcess;
      opts.PID = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
    } else if (a == "--system") {
      opts.Mode = ModeSystem;
    } else if (a == "--device") {
      opts.Device = next();
    } else if (a == "--format") {
      opts.Format = next();
    } else if (a == "-t") {
      seconds = std::strtod(next().c_str(), nullptr);
    } else if (a == "-o") {
      out_path = next();
    } else if (a == "-v") {
      opts.Log = [](const std::string& line) { fmt::print(stderr, "  {}\n", line); };
    } else {
      return Usage();
    }
  }
  if (list) return List();
  if (opts.Mode == ModeNone) return Usage();

  auto started = Start(opts);
  if (!started) {
    fmt::print(stderr, "{}\n", started.error().message());
    return 1;
  }
  Capture& cap = **started;
  StreamInfo info = cap.Info();
  fmt::print("{}：{} {}（{}）{}\n", String(info.Mode), info.Format, info.Input, info.Convert,
             info.Device.empty() ? "" : "，设备 " + info.Device);

  // -t counts from the first frame: a sound server may take a moment to send the first
  // audio (a null sink renders in blocks of up to 2 s until a client asks for less).
  std::vector<int16_t> all;
  size_t frames = 0, gaps = 0;
  std::optional<uint64_t> last;
  auto take = [&](const Frame& f) {
    if (last && f.Seq != *last + 1) ++gaps;
    last = f.Seq;
    ++frames;
    all.insert(all.end(), f.Samples.begin(), f.Samples.end());
  };
  if (auto first = cap.Frames().PopFor(std::chrono::seconds(10))) take(*first);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)) -
                     std::chrono::milliseconds(20);
  while (last && std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    auto f = cap.Frames().PopFor(left);
    if (f) {
      take(*f);
    } else if (cap.Frames().Closed()) {
      break;
    }
  }
  Status end = cap.Stop();
  if (!out_path.empty()) {
    std::ofstream(out_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(all.data()),
               static_cast<std::streamsize>(all.size() * sizeof(int16_t)));
  }
  std::vector<double> x(all.begin(), all.end());
  Stats st = cap.stats();
  fmt::print("帧 {}，Seq {}，丢弃 {}，峰值频率 {}\n", frames,
             gaps == 0 ? "连续" : fmt::format("有 {} 处缺口", gaps), st.Dropped, Peaks(x));
  if (!end.ok()) {
    fmt::print("{}\n", end.error().message());
    return 3;
  }
  return 0;
}
