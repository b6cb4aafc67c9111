// A voice-bridge config for a test whose mod binds the port later: EnsureConfig picks the
// first free port from the bridge's default, which every test that lets it pick gets too,
// so the config is moved to a port that no other test takes (support/free_port.h).
#pragma once

#include <filesystem>
#include <string>

#include "bridge/config.h"
#include "bridge/props.h"
#include "support/free_port.h"

namespace th::testsupport {

inline Result<bridge::Ensured> EnsureBridgeConfigOnFreePort(
    const std::filesystem::path& server_dir) {
  if (auto made = bridge::EnsureConfig(server_dir); !made) return made.error();
  const std::filesystem::path path = bridge::ConfigPath(server_dir);
  auto doc = bridge::LoadProps(path);
  if (!doc) return doc.error();
  doc->Set("port", std::to_string(FreePort()));
  if (Status s = bridge::WriteFileAtomic(path, doc->Bytes(), 0600); !s) return s.error();
  // A usable port that nothing holds yet is kept.
  return bridge::EnsureConfig(server_dir);
}

}  // namespace th::testsupport
