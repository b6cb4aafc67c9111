// A fixture that points the app package at a fresh temporary data root and the seal
// functions at a key file inside it.
#pragma once

#include <gtest/gtest.h>

#include "app/paths.h"
#include "platform/seal.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::app {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetUserSealKeyFile(dir_.path() / "seal.key");
    root_ = (dir_.path() / "root").string();
  }
  void TearDown() override { platform::SetUserSealKeyFile({}); }

  // Writes config.json (when `config` is given) and initialises the package there.
  void Init(const std::string* config = nullptr) {
    std::filesystem::create_directories(root_);
    if (config != nullptr) {
      ASSERT_TRUE(util::WriteFile(ConfigFile(), *config));
    }
    ASSERT_TRUE(InitAt(root_));
  }
  void InitWith(const std::string& config) { Init(&config); }
  std::string ConfigFile() const { return root_ + "/config.json"; }
  std::string ReadConfigFile() const { return util::ReadFile(ConfigFile()).value_or("<missing>"); }

  testsupport::ScopedTempDir dir_;
  std::string root_;
};

}  // namespace th::app
