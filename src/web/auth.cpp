#include "web/auth.h"


#include <algorithm>
#include <memory>

#include "app/config.h"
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

Sessions::Sessions(const util::Clock& clock) : value_(newSessionValue()), clock_(clock) {}

std::string Sessions::syncSession(const app::Config& cfg) {
  bool lan = LANMode(cfg);
  std::lock_guard lock(mu_);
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
  if (!FirstCookie(req, kSessionCookie, &got)) return false;
  return ConstantTimeEqual(got, value);
}

std::function<void()> Sessions::acquireLogin(const std::string& peer) {
  std::lock_guard lock(limit_mu_);
  util::SysTime now = clock_.Now();
  ForgetOldFailures(now);
  if (hosts_.contains(peer)) return nullptr;
  int slots = kMaxLoginsInFlight;
  if (auto it = failures_.find(peer); it != failures_.end()) {
    if (now < it->second.next_try) return nullptr;
    slots -= kLoginSlotsKeptForClean;
  }
  if (in_flight_ >= slots) return nullptr;
  hosts_.insert(peer);
  ++in_flight_;
  return [this, peer] {
    std::lock_guard lock(limit_mu_);
    hosts_.erase(peer);
    --in_flight_;
  };
}

void Sessions::LoginFailed(const std::string& peer) {
  std::lock_guard lock(limit_mu_);
  util::SysTime now = clock_.Now();
  ForgetOldFailures(now);
  if (!failures_.contains(peer) && failures_.size() >= kLoginFailuresKept) {
    auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    });
    failures_.erase(oldest);
  }
  Failures& f = failures_[peer];
  f.count = std::min(f.count + 1, 30);
  auto wait = kLoginBackoffFirst * (int64_t{1} << std::min(f.count - 1, 16));
  f.last = now;
  f.next_try = now + std::min<std::chrono::seconds>(wait, kLoginBackoffMax);
}

void Sessions::LoginSucceeded(const std::string& peer) {
  std::lock_guard lock(limit_mu_);
  failures_.erase(peer);
}

void Sessions::ForgetOldFailures(util::SysTime now) {
  std::erase_if(failures_, [&](const auto& e) { return now - e.second.last > kLoginFailureMemory; });
}

}  // namespace th::web
