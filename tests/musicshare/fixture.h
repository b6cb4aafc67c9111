// Fake servers and tunnels for the music-sharing service, and a service over them in a
// temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "musicshare/service.h"
#include "procutil/console.h"
#include "support/scoped_temp_dir.h"
#include "support/zip_writer.h"

namespace th::musicshare::testing {

namespace fs = std::filesystem;

// Servers kept in memory, each with a real console.
class FakeInstances : public Instances {
 public:
  Result<std::shared_ptr<procutil::Console>> Console(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = consoles_.find(name);
    if (it == consoles_.end()) return Errorf("服务器「{}」不存在", name);
    return it->second;
  }
  Result<InstInfo> Info(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = infos_.find(name);
    if (it == infos_.end()) return Errorf("服务器「{}」不存在", name);
    return it->second;
  }
  std::vector<std::string> Names() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, i] : infos_) out.push_back(n);
    return out;
  }

  void Add(InstInfo info) {
    std::lock_guard lock(mu_);
    consoles_[info.Name] = procutil::NewConsole();
    if (info.Status.empty()) info.Status = "stopped";
    infos_[info.Name] = std::move(info);
  }
  void SetStatus(const std::string& name, const std::string& status) {
    std::lock_guard lock(mu_);
    infos_[name].Status = status;
  }
  void SetPID(const std::string& name, int pid) {
    std::lock_guard lock(mu_);
    infos_[name].PID = pid;
  }
  std::vector<std::string> Lines(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = consoles_.find(name);
    return it == consoles_.end() ? std::vector<std::string>{} : it->second->Lines();
  }

 private:
  std::mutex mu_;
  std::map<std::string, InstInfo> infos_;
  std::map<std::string, std::shared_ptr<procutil::Console>> consoles_;
};

class FakeTunnels : public Tunnels {
 public:
  std::vector<tunnel::Status> List() override {
    std::lock_guard lock(mu_);
    return list_;
  }
  void Set(std::vector<tunnel::Status> list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }

 private:
  std::mutex mu_;
  std::vector<tunnel::Status> list_;
};

// The descriptor of an SVC build for a loader ("neoforge", "forge", "fabric"), with that
// version (a placeholder such as "${file.jarVersion}" is kept as it is).
inline std::vector<testsupport::ZipItem> svcEntries(const std::string& loader,
                                                    const std::string& version,
                                                    const std::string& manifest_version = "") {
  std::vector<testsupport::ZipItem> items;
  if (!manifest_version.empty()) {
    items.push_back({"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nImplementation-Version: " +
                                                 manifest_version + "\r\n"});
  }
  const std::string toml =
      "modLoader=\"javafml\"\n[[mods]]\nmodId=\"voicechat\"\nversion=\"" + version + "\"\n";
  if (loader == "neoforge") items.push_back({"META-INF/neoforge.mods.toml", toml});
  if (loader == "forge") items.push_back({"META-INF/mods.toml", toml});
  if (loader == "fabric") {
    items.push_back({"fabric.mod.json",
                     R"({"schemaVersion":1,"id":"voicechat","version":")" + version + "\"}"});
  }
  // Enough weight that a download of it passes the smallest-size check.
  items.push_back({"de/maxhenkel/voicechat/Voicechat.class", std::string(4096, 'c')});
  return items;
}

// A service whose folder is data_/music, over fake servers and tunnels; the capture
// functions say there is no sound server unless a test sets them.
class MusicServiceTest : public ::testing::Test {
 protected:
  Deps deps() {
    Deps d{.instances = insts_, .tunnels = tunnels_, .Dir = (tmp_.path() / "music").string()};
    d.Detect = [] { return music::Capability{}; };
    d.ListSources = [] { return Result<std::vector<music::Source>>(std::vector<music::Source>{}); };
    d.ListDevices = [] { return Result<std::vector<music::Device>>(std::vector<music::Device>{}); };
    d.Subscribe = [](EventHandler) {};
    return d;
  }
  // A server folder below the temporary folder, registered under `name`.
  fs::path addServer(const std::string& name, const std::string& core = "neoforge",
                     const std::string& mc = "1.21.1") {
    fs::path dir = tmp_.path() / "servers" / name;
    fs::create_directories(dir);
    // The mod's end of the audio link listens in this process, which stands in for the
    // server: its listeners alone get the token.
    insts_->Add({.Name = name, .Dir = dir.string(), .Core = core, .MC = mc, .PID = ::getpid()});
    return dir;
  }

  testsupport::ScopedTempDir tmp_;
  std::shared_ptr<FakeInstances> insts_ = std::make_shared<FakeInstances>();
  std::shared_ptr<FakeTunnels> tunnels_ = std::make_shared<FakeTunnels>();
};

}  // namespace th::musicshare::testing
