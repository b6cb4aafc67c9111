// A Service over a temporary folder with an in-memory key store that fails on demand,
// a price list served by a local fake, and the provider presets pointed at a FakeAI.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ai/service.h"
#include "support/fake_ai.h"
#include "support/fake_http.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::ai::testing {

// Keys in memory. `failGet`, `failSet` and `failRemove` make the calls fail; `onSet` runs before
// every Set (a test can break the settings file there).
class FakeKeys : public KeyStore {
 public:
  th::Result<std::string> Get(const std::string& name) const override {
    std::lock_guard lock(mu_);
    if (failGet) return th::Error("钥匙串打不开");
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }
  KeyState State(const std::string& name) const override {
    std::lock_guard lock(mu_);
    if (failGet) return {.set = false, .broken = values_.count(name) > 0};
    return {.set = values_.count(name) > 0, .broken = false};
  }
  th::Status Set(const std::string& name, const std::string& value) const override {
    if (onSet) onSet(value);
    std::lock_guard lock(mu_);
    if (value.empty() ? failRemove : value == failSet) return th::Error("磁盘满了");
    if (value.empty()) {
      values_.erase(name);
    } else {
      values_[name] = value;
    }
    return Ok();
  }
  std::string key() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(kKeyName);
    return it == values_.end() ? "<none>" : it->second;
  }
  void put(const std::string& v) {
    std::lock_guard lock(mu_);
    values_[kKeyName] = v;
  }

  bool failGet = false;
  std::string failSet;      // storing this value fails ("" = none)
  bool failRemove = false;  // removing fails
  std::function<void(const std::string&)> onSet;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> values_;
};

class ServiceTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return dir_.path() / "ai"; }
  std::filesystem::path settingsPath() const { return dir() / "settings.json"; }

  // A new service on the folder; `keys` false: no key store.
  std::shared_ptr<Service> Make(bool keys = true) {
    app::Endpoints ep;
    ep.ai_claude = "https://api.anthropic.com";
    ServiceOptions o{.dir = dir(),
                     .keys = keys ? keys_ : nullptr,
                     .priceURL = prices_.URL("/prices.json"),
                     .clock = &clock_,
                     .endpoints = ep,
                     .retryDelay = std::chrono::milliseconds(1)};
    if (official_) o.endpoints.ai_claude = *official_;
    svc_ = NewService(std::move(o));
    return svc_;
  }
  // The settings file as JSON (null when missing).
  Json File() const {
    auto text = util::ReadFile(settingsPath());
    return text ? Json::parse(*text) : Json();
  }
  void Write(const std::string& json) {
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(util::WriteFile(settingsPath(), json));
  }
  // Makes the next settings write fail: a folder stands where the file goes.
  void BreakSettingsFile() {
    std::filesystem::remove(settingsPath());
    std::filesystem::create_directories(settingsPath() / "x");
  }
  void MendSettingsFile() { std::filesystem::remove_all(settingsPath()); }

  testsupport::ScopedTempDir dir_;
  std::shared_ptr<FakeKeys> keys_ = std::make_shared<FakeKeys>();
  testsupport::FakeHttp prices_;
  util::FakeClock clock_{std::chrono::system_clock::from_time_t(1750000000)};
  std::optional<std::string> official_;
  std::shared_ptr<Service> svc_;
};

}  // namespace th::ai::testing
