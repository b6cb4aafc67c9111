/*
 * Keeps the CurseForge API key in the sealed secret store, while a plain key in the config still
 * overrides it until it is moved. Each call opens a fresh Store on secrets.json in DataDir. CFKey
 * and CFKeyState check the config first. SetCFKey and MoveLegacyCFKey write to the store first and
 * only then clear the config copy.
 */
#include "app/cfkey.h"

#include <filesystem>

#include "app/config.h"
#include "app/paths.h"
#include "util/log.h"
#include "util/text.h"

namespace th::app {

namespace {
constexpr const char* kCFKeyName = "cf.key";
}  // namespace

secret::Store Secrets() {
  return secret::NewStore((std::filesystem::path(DataDir()) / "secrets.json").string());
}

std::string CFKey() {
  Config cfg = GetConfig();
  if (!cfg.cfApiKey.empty()) return cfg.cfApiKey;
  // A missing key and one that cannot be opened both give "".
  auto key = Secrets().Get(kCFKeyName);
  return key ? *key : std::string();
}

secret::KeyState CFKeyState() {
  if (!GetConfig().cfApiKey.empty()) return {.set = true, .broken = false};
  return Secrets().State(kCFKeyName);
}

Status SetCFKey(const std::string& key) {
  // A store failure returns before the config is touched, so the plain key is not lost.
  if (Status s = Secrets().Set(kCFKeyName, std::string(util::TrimSpace(key))); !s) return s;
  if (!GetConfig().cfApiKey.empty()) {
    (void)UpdateConfig([](Config& cfg) -> Status {
      cfg.cfApiKey.clear();
      return Ok();
    });
  }
  return Ok();
}

void MoveLegacyCFKey() {
  std::string plain = GetConfig().cfApiKey;
  if (plain.empty()) return;
  // On failure the plain key stays in config.json and keeps taking precedence.
  if (Status s = Secrets().Set(kCFKeyName, plain); !s) {
    util::Logf("CurseForge API Key 加密失败，暂时保留 config.json 里的明文: {}",
               s.error().message());
    return;
  }
  (void)UpdateConfig([](Config& cfg) -> Status {
    cfg.cfApiKey.clear();
    return Ok();
  });
  util::Logf("已把 config.json 里的 CurseForge API Key 加密挪进 secrets.json");
}

}  // namespace th::app
