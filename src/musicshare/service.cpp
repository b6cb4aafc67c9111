// The service record: defaults, the settings file, console lines, restart marks and the
// bridge ports of other servers.
#include "musicshare/service.h"

#include <system_error>

#include "app/endpoints.h"
#include "bridge/props.h"
#include "events/bus.h"
#include "procutil/console.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/log.h"

namespace th::musicshare {

namespace {

// settings.json is a few hundred bytes; anything far beyond that is not ours.
constexpr size_t kMaxSettingsBytes = 1 << 20;
// Ours nests two levels; a deeper file is not ours, and deep values cost stack to copy.
constexpr int kMaxSettingsDepth = 16;

// The capture of music::Start seen as a Capturer.
class startedCapture final : public Capturer {
 public:
  explicit startedCapture(std::unique_ptr<music::Capture> c) : c_(std::move(c)) {}
  Status Err() const override { return c_->Err(); }
  music::FrameQueue& Frames() override { return c_->Frames(); }
  music::StreamInfo Info() const override { return c_->Info(); }
  Status Stop() override { return c_->Stop(); }

 private:
  std::unique_ptr<music::Capture> c_;
};

}  // namespace

Deps withDefaults(Deps deps) {
  if (deps.ModrinthAPI.empty()) deps.ModrinthAPI = app::Endpoints{}.modrinth_api;
  if (!deps.Detect) deps.Detect = [] { return music::Detect(); };
  if (!deps.ListSources) deps.ListSources = [] { return music::ListSources(); };
  if (!deps.ListDevices) deps.ListDevices = [] { return music::ListDevices(); };
  if (!deps.StartCapture) {
    deps.StartCapture = [](const music::Options& o) -> Result<std::unique_ptr<Capturer>> {
      auto c = music::Start(o);
      if (!c) return c.error();
      return std::unique_ptr<Capturer>(std::make_unique<startedCapture>(std::move(*c)));
    };
  }
  if (!deps.Subscribe) {
    deps.Subscribe = [](EventHandler h) { events::Subscribe(events::Handler(std::move(h))); };
  }
  if (deps.tick.count() <= 0) deps.tick = std::chrono::seconds(1);
  if (deps.settle.count() <= 0) deps.settle = std::chrono::milliseconds(2500);
  return deps;
}

Service::Service(Deps deps) : d(withDefaults(std::move(deps))) { loadSettings(); }

std::filesystem::path Service::settingsPath() const {
  if (d.Dir.empty()) return {};
  return std::filesystem::path(d.Dir) / "settings.json";
}

void Service::loadSettings() {
  if (d.Dir.empty()) return;
  auto data = util::ReadFile(settingsPath(), kMaxSettingsBytes);
  std::lock_guard lock(mu);
  set = settings{};
  settingsBad_ = false;
  if (!data) {
    // A file too large to be ours is as undecodable as a damaged one; a missing or
    // unreadable one is simply absent.
    settingsBad_ =
        !data.error().Is(util::ErrNotExist) && std::filesystem::is_regular_file(settingsPath());
    return;
  }
  auto j = util::ParseJSON(util::StripBOM(*data), kMaxSettingsDepth);
  if (!j) {
    settingsBad_ = true;
    return;
  }
  bool clean = true;
  set = settingsFromJson(*j, &clean);
  settingsBad_ = !clean;
}

Status Service::saveSettingsLocked() {
  if (d.Dir.empty()) return Ok();
  const auto path = settingsPath();
  if (settingsBad_ && std::filesystem::exists(path)) {
    // Keep what could not be read, so a hand-edited or damaged file is not lost; each
    // damaged copy gets a name of its own. When it cannot be kept, nothing is written.
    auto kept = util::KeepBadFile(path, util::WallClock().Now());
    if (!kept) {
      return Error::Wrap(fmt::format("没能把损坏的 {} 留作备份（{}），为免丢掉它，没有保存",
                                     path.string(), kept.error().message()),
                         kept.error());
    }
    util::Logf("损坏的 {} 已留作 {}", path.string(), *kept);
  }
  settingsBad_ = false;
  return bridge::WriteFileAtomic(path, util::DumpIndented(ToJson(set)) + "\n");
}

void Service::logLine(const std::string& inst, std::string_view text) {
  auto console = d.instances->Console(inst);
  if (!console || *console == nullptr) return;
  (*console)->Append(std::string(kLogPrefix) + std::string(text));
}

void Service::markRestart(const std::string& inst, std::string_view mark) {
  std::lock_guard lock(mu);
  restart[inst].emplace(mark);
}

bridge::PortTest Service::portsInUse(const std::string& inst) {
  std::set<int> used;
  for (const auto& name : d.instances->Names()) {
    if (name == inst) continue;
    auto info = d.instances->Info(name);
    if (!info) continue;
    auto cfg = bridge::ReadConfig(info->Dir);
    if (cfg && cfg->Port > 0) used.insert(cfg->Port);
  }
  return [used = std::move(used)](int port) { return used.contains(port); };
}

Error withCode(int code, const Error& cause) { return Error::Wrap(cause.message(), cause, code); }

}  // namespace th::musicshare
