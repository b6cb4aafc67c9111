// The app_ops tests' fixture: a registry on an Env with a local release service, a
// quit probe, fake desktop programs and a folder for the login entry.
#pragma once

#include <crypt.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "app/cfkey.h"
#include "app/config.h"
#include "autostart/autostart.h"
#include "catalog_fixture.h"
#include "hostdlg/hostdlg.h"
#include "ops/catalog/app_config.h"
#include "platform/net_interfaces.h"
#include "support/fake_http.h"
#include "update/update.h"
#include "util/crypto.h"
#include "util/password.h"
#include "util/text.h"
#include "web/auth.h"

namespace th::ops::catalog::testing {
namespace {

using testsupport::FakeHttp;
using testsupport::Reply;

constexpr int64_t kAssetSize = update::kMinAssetSize + 100;

// Puts the saved settings a test starts from in place.
void Set(const std::function<void(app::Config&)>& f) {
  ASSERT_TRUE(app::UpdateConfig([&f](app::Config& c) {
                f(c);
                return Ok();
              }).ok());
}

// Waits for a call of the Shutdown callback.
class QuitProbe {
 public:
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard lock(mu_);
      ++calls_;
      cv_.notify_all();
    };
  }
  // A generous bound, not a speed check.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

class AppOpsTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    fs::create_directories(dir_.path() / "autostart");
    swap_called_ = std::make_shared<std::atomic<int>>(0);
  }

  Env AppEnv() {
    auto opts = std::make_shared<update::Options>(update::Options{
        .api_base = releases_.base(),
        .data_root = root_.string(),
        .mirrors = [](const std::string& url) { return std::vector<std::string>{url}; },
        .executable = []() -> Result<std::string> { return std::string("/opt/th/tarnhold"); },
        .start_swap =
            [calls = swap_called_](const update::SwapRequest&) {
              ++*calls;
              return Ok();
            },
        .download_pause = 1ms,
    });
    return Env{.Mgr = mgr_.get(),
               .Port = 27333,
               .Shutdown = quit_.Callback(),
               .Token = "0123456789abcdef0123456789abcdef",
               .LANActive = true,
               .Updates = opts,
               .Picker = picker_,
               .Opener = opener_,
               .AutoStart = std::make_shared<autostart::Autostart>(
                   autostart_dir_,
                   []() -> Result<std::string> { return std::string("/opt/th/tarnhold"); })};
  }
  // The fixture's manager with a registry on this test's Env (made again on each call).
  void BuildApp() {
    if (!mgr_) Build();
    reg_ = New(AppEnv());
  }

  // A fake program in the temporary folder that records its arguments, one per line,
  // in "<name>.args", then runs `body`.
  std::string Fake(const std::string& name, const std::string& body) {
    std::string path = (dir_.path() / name).string();
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + path +
                         ".args.tmp'\nmv '" + path + ".args.tmp' '" + path + ".args'\n" + body +
                         "\n";
    EXPECT_TRUE(util::WriteFile(path, script, 0755));
    return path;
  }
  // The recorded arguments, waiting for them (the opener is not awaited).
  std::vector<std::string> RecordedArgs(const std::string& program) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(program + ".args") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    auto text = util::ReadFile(program + ".args");
    if (!text) return {};
    auto lines = util::Split(*text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // A picker that finds a desktop, or none, and has no dialog programs.
  void UseDisplay(bool shown) {
    picker_ = std::make_shared<hostdlg::Picker>(
        hostdlg::Dialogs{.has_display = [shown] { return shown; }});
  }

  void UsePicker(const std::string& zenity) {
    picker_ = std::make_shared<hostdlg::Picker>(
        hostdlg::Dialogs{.zenity = zenity, .kdialog = Fake("kdialog", "exit 3"), .has_display = [] {
                           return true;
                         }});
  }

  // Publishes release `tag` of "owner/name" with this platform's executable and its
  // checksum on the fake release service.
  void Publish(const std::string& tag) {
    std::string digest = util::Sha256Hex(FakeHttp::PatternBytes(0, kAssetSize));
    Json doc = {{"tag_name", tag}, {"body", "修复若干问题"}, {"draft", false}};
    doc["assets"] = Json::array({
        {{"name", "Tarnhold-linux-x86_64"},
         {"browser_download_url", releases_.URL("/asset")},
         {"size", kAssetSize}},
        {{"name", "SHA256SUMS"}, {"browser_download_url", releases_.URL("/sums")}, {"size", 90}},
    });
    releases_.Serve("/repos/owner/name/releases/latest", doc.dump(), "application/json");
    releases_.Serve("/sums", digest + "  Tarnhold-linux-x86_64\n");
    releases_.Script("/asset", {Reply{.pattern_length = kAssetSize}});
    ASSERT_TRUE(app::UpdateConfig([](app::Config& c) {
                  c.updateRepo = "owner/name";
                  return Ok();
                }).ok());
  }
  size_t ReleaseCalls() { return releases_.Count("GET", "/repos/owner/name/releases/latest"); }

  FakeHttp releases_;
  QuitProbe quit_;
  std::shared_ptr<std::atomic<int>> swap_called_;
  std::shared_ptr<hostdlg::Picker> picker_;
  std::string opener_ = "true";
  std::string autostart_dir_ = (dir_.path() / "autostart").string();
};

}  // namespace
}  // namespace th::ops::catalog::testing
