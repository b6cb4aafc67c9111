// The processor time of one live capture: a sound server of its own (the tests' fixture
// script), one paplay playing a 44.1 kHz tone, and a capture of that program and then of
// the whole device, each read for 10 s; this process's user and system time over each
// (getrusage) is what the capture costs, the reader's share included. Then the time from
// killing the player to the end of its capture.
//
//   music_capture_bench [seconds]   (default 10)
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "music/capture.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace th;

namespace {

double ProcessSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

bool RunToEnd(std::vector<std::string> argv, std::vector<std::string> env) {
  auto p = platform::StartProcess({.program = argv[0],
                                   .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                   .env = std::move(env),
                                   .output_pipe = false});
  return p.ok() && (*p)->Wait().ok();
}

// Captures for `seconds` and prints what it cost.
void Measure(const char* what, const music::Options& o, int seconds) {
  auto cap = music::Start(o);
  if (!cap) {
    fmt::print("{}: {}\n", what, cap.error().message());
    return;
  }
  // Timed from the first frame: a null sink that nothing asked for low latency before
  // renders in blocks of up to 2 s, so the first audio may take that long to come.
  if (!(*cap)->Frames().PopFor(std::chrono::seconds(10))) {
    fmt::print("{}: no audio\n", what);
    return;
  }
  const double cpu0 = ProcessSeconds();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t frames = 0;
  while (std::chrono::steady_clock::now() < until) {
    if ((*cap)->Frames().PopFor(std::chrono::milliseconds(100))) ++frames;
  }
  const double cpu = ProcessSeconds() - cpu0;
  (void)(*cap)->Stop();
  music::Stats st = (*cap)->stats();
  fmt::print("{}: {} frames in {} s, {:.3f} s processor time = {:.2f} % of one core ({})\n", what,
             frames, seconds, cpu, 100 * cpu / seconds, (*cap)->Info().Convert);
  fmt::print("  {} packets, {} input frames, {} silent, {} discontinuities, {} dropped\n",
             st.Packets, st.InFrames, st.SilentPackets, st.Discontinuities, st.Dropped);
}

// Starts a capture of the player, kills the player once audio flows and prints how long
// the capture takes to end with its exit (the goal is at most 300 ms).
void MeasureExit(platform::Process& player) {
  music::Options o;
  o.Mode = music::ModeProcess;
  o.PID = static_cast<uint32_t>(player.pid());
  auto cap = music::Start(o);
  if (!cap || !(*cap)->Frames().PopFor(std::chrono::seconds(10))) {
    fmt::print("exit of the program: no capture\n");
    return;
  }
  const auto killed = std::chrono::steady_clock::now();
  (void)player.Kill();
  const bool done = (*cap)->Done().WaitFor(std::chrono::seconds(10));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  fmt::print("exit of the program: the capture {} {} ms after the kill ({})\n",
             done ? "ended" : "had not ended", took.count(),
             (*cap)->Stop().ok() ? "ok" : "exit seen");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const fs::path dir = fs::temp_directory_path() / ("music-bench-" + std::to_string(getpid()));
  const std::string script = TH_SOUND_SERVER_SCRIPT;
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(),
                                        "PULSE_SERVER=unix:" + (dir / "native").string()};
  if (!RunToEnd({script, "start", dir.string()}, env)) {
    fmt::print("the sound server did not start\n");
    return 1;
  }
  setenv("PULSE_SERVER", ("unix:" + (dir / "native").string()).c_str(), 1);
  setenv("PULSE_COOKIE", (dir / "cookie").c_str(), 1);
  const fs::path tone = dir / "tone.wav";
  RunToEnd({"sox", "-n", "-r", "44100", "-c", "2", tone.string(), "synth",
            std::to_string(4 * seconds + 10), "sine", "1000", "vol", "0.25"},
           env);
  auto player = platform::StartProcess(
      {.program = "paplay", .args = {tone.string()}, .env = env, .output_pipe = false});
  if (player) {
    sleep(1);  // its stream is up
    music::Options one;
    one.Mode = music::ModeProcess;
    one.PID = static_cast<uint32_t>((*player)->pid());
    Measure("one program", one, seconds);
    music::Options all;
    all.Mode = music::ModeSystem;
    Measure("whole device", all, seconds);
    MeasureExit(**player);
    (*player)->Wait();
  }
  RunToEnd({script, "stop", dir.string()}, env);
  fs::remove_all(dir);
  return player ? 0 : 1;
}
