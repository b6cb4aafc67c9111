/*
 * Implements the LAN session value, its renewal and the password check. syncSession compares the
 * settings with what its previous call recorded, so each call both decides on renewal and records
 * the new baseline.
 */
#include "web/auth.h"

#include <algorithm>
#include <memory>

#include "app/config.h"
#include "app/paths.h"
#include "util/crypto.h"
#include "util/password.h"
#include "web/guard.h"
#include "web/http.h"

namespace th::web {

bool LANMode(const app::Config& cfg) { return cfg.listenLan && !cfg.accessPasswordHash.empty(); }

std::string newSessionValue() { return util::RandomHex(24); }

bool checkPassword(std::string_view stored, std::string_view password) {
  if (stored.starts_with("$2")) return util::BcryptMatches(stored, password);
  return ConstantTimeEqual(util::Sha256Hex(password), stored);
}

std::filesystem::path KnownLoginsFile() {
  if (app::DataDir().empty()) return {};
  return std::filesystem::path(app::DataDir()) / "data" / "known_logins.json";
}

Sessions::Sessions(const util::Clock& clock, std::filesystem::path known_logins)
    : value_(newSessionValue()), limiter_(clock, std::move(known_logins)) {}

std::string Sessions::syncSession(const app::Config& cfg) {
  bool lan = LANMode(cfg);
  std::lock_guard lock(mu_);
  // Only a switch from on to off ends the sessions; turning LAN mode on keeps the value. An empty
  // last_hash_ (the first call, or no password before) never counts as a change, so setting a
  // first password keeps the value.
  if (last_lan_ && !lan) {
    value_ = newSessionValue();
  } else if (!last_hash_.empty() && last_hash_ != cfg.accessPasswordHash) {
    value_ = newSessionValue();
  }
  last_lan_ = lan;
  last_hash_ = cfg.accessPasswordHash;
  return value_;
}

bool Sessions::validSession(const Request& req, std::string_view value) {
  std::string got;
  // A request without the cookie fails before any comparison is made.
  if (!FirstCookie(req, kSessionCookie, &got)) return false;
  return ConstantTimeEqual(got, value);
}

}  // namespace th::web
