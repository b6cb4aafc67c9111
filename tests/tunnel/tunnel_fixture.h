// Shared pieces of the tunnel tests: a manager on a temporary data root with a private
// event bus, the fake frpc placed in a provider's runtime folder with a script, archives
// built on the spot, and the console read back.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "events/bus.h"
#include "fixtures/fakefrpc.h"
#include "platform/seal.h"
#include "procutil/console.h"
#include "secret/seal.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"
#include "tunnel/manager.h"
#include "util/files.h"

namespace th::tunnel::testing {

namespace fs = std::filesystem;
using testsupport::Eventually;

// One archive entry: a file (or, with `dir`, a folder).
struct Entry {
  std::string name;
  std::string data;
  bool dir = false;
};

// Writes a tar.gz (or, with `zip`, a zip) holding `entries` in order.
inline void WriteArchive(const fs::path& path, const std::vector<Entry>& entries, bool zip = false) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(en, e.dir ? 0755 : 0644);
    archive_entry_set_size(en, e.dir ? 0 : static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, en);
    if (!e.dir) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Bytes that do not compress (so that an archive passes the 1 MiB floor).
inline std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

inline std::string ReadAll(const fs::path& p) { return util::ReadFile(p).value_or(""); }

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetUserSealKeyFile(dir_.path() / "me.key");
    bus_.Subscribe([this](const events::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  void TearDown() override {
    if (m_) {
      m_->StopAll();
      EXPECT_TRUE(Eventually([&] {
        for (const auto& s : m_->List()) {
          if (s.Running) return false;
        }
        return true;
      }));
    }
    platform::SetUserSealKeyFile({});
  }

  Options BaseOptions() {
    Options o;
    o.data_root = dir_.path().string();
    o.bus = &bus_;
    o.follow_start_delay = std::chrono::milliseconds(20);
    o.follow_stop_delay = std::chrono::milliseconds(200);
    o.fetch_pause = std::chrono::milliseconds(1);
    return o;
  }
  Manager& Make(Options o) {
    m_ = NewManager(std::move(o));
    return *m_;
  }
  Manager& Make() { return Make(BaseOptions()); }

  fs::path RuntimeDir(const std::string& provider) const {
    return dir_.path() / "runtimes" / "frpc" / provider;
  }
  // Places the fake frpc as `name` in the provider's folder, with `script` beside it.
  fs::path PlaceFrpc(const std::string& provider, const std::string& script,
                     const std::string& name = "frpc") {
    fs::path d = RuntimeDir(provider);
    fs::create_directories(d);
    fs::copy_file(th::testing::FakeFrpc(), d / name, fs::copy_options::overwrite_existing);
    if (!script.empty()) {
      EXPECT_TRUE(util::WriteFile(d / "fakefrpc.script", script));
    }
    return d / name;
  }
  std::string FrpcLog(const std::string& provider) const {
    return ReadAll(RuntimeDir(provider) / "fakefrpc.log");
  }

  static Tunnel Custom(std::string token = "abc") {
    return Tunnel{.Provider = "custom",
                  .Name = "t",
                  .Credential = std::move(token),
                  .ServerAddr = "127.0.0.1",
                  .ServerPort = 7000,
                  .RemotePort = 25565,
                  .LocalPort = 25565};
  }

  Status StatusOf(const std::string& id) {
    for (const auto& s : m_->List()) {
      if (s.T.ID == id) return s;
    }
    ADD_FAILURE() << "no tunnel " << id;
    return {};
  }
  std::vector<std::string> Lines(const std::string& id) { return m_->Console(id)->Lines(); }
  bool ConsoleHas(const std::string& id, const std::string& text) {
    for (const auto& l : Lines(id)) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string LastLine(const std::string& id) {
    auto l = Lines(id);
    return l.empty() ? "" : l.back();
  }
  bool Stopped(const std::string& id) { return !StatusOf(id).Running; }

  std::vector<events::Event> Events(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<events::Event> out;
    for (const auto& e : events_) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  testsupport::ScopedTempDir dir_;
  std::mutex mu_;
  std::vector<events::Event> events_;
  events::Bus bus_;  // after what its subscriber writes to, so it stops first
  std::shared_ptr<Manager> m_;
};

}  // namespace th::tunnel::testing
