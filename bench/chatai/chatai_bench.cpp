// The in-game chat AI's line hook as every server console line meets it: a million
// realistic lines (server noise, chat, joins and leaves, a few questions to the AI)
// through Service::OnLine with the chat AI off, on, and on with a custom line pattern,
// beside the bare pump (the line copied and handed to an empty hook, as the output
// reader does without the chat AI). Prints the median lines per second of each over the
// rounds and how many times slower than the bare pump it is.
//
//   build/bench/chatai/chatai_bench [lines] [rounds]   (defaults 1000000 and 3)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ai/service.h"
#include "chatai/service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Backend : public th::chatai::Backend {
 public:
  explicit Backend(std::string dir) : dir_(std::move(dir)) {}
  th::Result<std::string> Dir(const std::string&) override { return dir_; }
  th::Result<th::chatai::Info> Info(const std::string&) override { return th::chatai::Info{}; }
  std::vector<std::string> Online(const std::string&) override { return {"Steve", "Alex"}; }
  th::Result<th::chatai::Players> Players(const std::string&) override {
    return th::chatai::Players{};
  }
  th::Status Send(const std::string&, const std::string&, const std::string&) override {
    return th::Ok();
  }

 private:
  std::string dir_;
};

std::vector<std::string> Lines(size_t n) {
  const std::vector<std::string> shapes = {
      "[12:00:00] [Server thread/INFO]: Saving chunks for level "
      "'ServerLevel[world]'/minecraft:overworld",
      "[12:00:00] [Server thread/WARN]: Can't keep up! Is the server overloaded? Running 2034ms or "
      "40 ticks behind",
      "[12:00:00] [Server thread/INFO]: <Steve> 有人在吗，我在主城等你们",
      "[12:00:00] [Async Chat Thread - #4/INFO]: <Alex> ok 马上到",
      "[12:00:00] [Server thread/INFO]: Steve joined the game",
      "[12:00:00] [Server thread/INFO]: Alex lost connection: Disconnected",
      "[12:00:00] [Worker-Main-3/INFO]: Preparing spawn area: 84%",
      "\tat net.minecraft.server.MinecraftServer.tickServer(MinecraftServer.java:812)",
      "[12:00:00] [Server thread/INFO]: [Steve: Set the time to 1000]",
  };
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i % 5000 == 4999) {
      out.push_back("[12:00:00] [Server thread/INFO]: <Steve> @AI /额度");
    } else {
      out.push_back(shapes[(i * 7) % shapes.size()]);
    }
  }
  return out;
}

double Run(const std::vector<std::string>& lines,
           const std::function<void(const std::string&)>& hook) {
  auto start = Clock::now();
  for (const auto& l : lines) {
    std::string copy(l);  // the reader hands every hook a line of its own
    hook(copy);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(lines.size()) / secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::vector<std::string> lines = Lines(n);
  const fs::path root = fs::temp_directory_path() / ("chatai-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  auto ai = th::ai::NewService(th::ai::ServiceOptions{.dir = root / "ai"});

  struct Setting {
    const char* name;
    const char* file;  // gameai.json, or null for the bare pump
  };
  const std::vector<Setting> settings = {
      {"bare pump", nullptr},
      {"chat AI off", R"({"v":2,"enabled":false})"},
      {"chat AI on", R"({"v":2,"enabled":true})"},
      {"custom pattern", R"({"v":2,"enabled":true,"pattern":"<(?P<name>[^>]+)> (?P<msg>.*)$"})"},
  };
  double bare = 0;
  std::printf("%-16s %14s %8s\n", "setting", "lines/s", "slowdown");
  for (size_t i = 0; i < settings.size(); ++i) {
    const Setting& s = settings[i];
    std::vector<double> rates;
    for (int r = 0; r < rounds; ++r) {
      if (s.file == nullptr) {
        std::function<void(const std::string&)> empty = [](const std::string&) {};
        rates.push_back(Run(lines, empty));
        continue;
      }
      const fs::path dir = root / ("s" + std::to_string(i) + "-" + std::to_string(r));
      fs::create_directories(dir);
      std::ofstream(dir / "gameai.json") << s.file;
      auto svc = th::chatai::Service::New(
          th::chatai::Options{.backend = std::make_shared<Backend>(dir.string()), .ai = ai});
      rates.push_back(Run(lines, [&](const std::string& l) { svc->OnLine("s", l); }));
      svc->Drain();
    }
    const double rate = Median(rates);
    if (s.file == nullptr) bare = rate;
    std::printf("%-16s %14.0f %8.2f\n", s.name, rate, bare / rate);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
