#include "web/login_limiter.h"

#include <algorithm>

#include "web/guard.h"

namespace th::web {

bool LoginLimiter::Known(const std::string& key) const {
  return known_.contains(key) || isLoopbackAddr(key);
}

void LoginLimiter::Refill(util::SysTime now) {
  if (!budget_started_) {
    budget_started_ = true;
    budget_at_ = now;
    return;
  }
  if (now <= budget_at_) return;
  double earned = std::chrono::duration<double>(now - budget_at_) /
                  std::chrono::duration<double>(kLoginBudgetRefill);
  budget_ = std::min(kLoginBudget, budget_ + earned);
  budget_at_ = now;
}

void LoginLimiter::ForgetOld(util::SysTime now) {
  while (!failing_order_.empty()) {
    auto it = failures_.find(failing_order_.front());
    if (now - it->second.last <= kLoginFailureMemory) break;
    failures_.erase(it);
    failing_order_.pop_front();
  }
}

std::function<void()> LoginLimiter::Acquire(std::string_view peer) {
  std::string key = PeerKey(peer);
  std::lock_guard lock(mu_);
  util::SysTime now = clock_.Now();
  ForgetOld(now);
  Refill(now);
  if (in_flight_keys_.contains(key)) return nullptr;
  int limit = kMaxLoginsInFlight;
  if (!Known(key)) {
    auto it = failures_.find(key);
    if (it != failures_.end() && now < it->second.next_try) return nullptr;
    const bool failing = it != failures_.end() || budget_ < 1;
    limit = failing ? kFailingLoginSlots : kCleanLoginSlots;
  }
  if (in_flight_ >= limit) return nullptr;
  in_flight_keys_.insert(key);
  ++in_flight_;
  return [this, key] {
    std::lock_guard lock(mu_);
    in_flight_keys_.erase(key);
    --in_flight_;
  };
}

void LoginLimiter::Failed(std::string_view peer) {
  std::string key = PeerKey(peer);
  std::lock_guard lock(mu_);
  util::SysTime now = clock_.Now();
  ForgetOld(now);
  if (!Known(key)) {
    Refill(now);
    budget_ = std::max(0.0, budget_ - 1);
  }
  auto it = failures_.find(key);
  if (it == failures_.end()) {
    if (failures_.size() >= kLoginFailuresKept) {
      failures_.erase(failing_order_.front());
      failing_order_.pop_front();
    }
    it = failures_.emplace(key, Failures{}).first;
    it->second.order = failing_order_.insert(failing_order_.end(), key);
  } else {
    failing_order_.splice(failing_order_.end(), failing_order_, it->second.order);
  }
  Failures& f = it->second;
  f.count = std::min(f.count + 1, 30);
  auto wait = kLoginBackoffFirst * (int64_t{1} << std::min(f.count - 1, 16));
  f.last = now;
  f.next_try = now + std::min<std::chrono::seconds>(wait, kLoginBackoffMax);
}

void LoginLimiter::Succeeded(std::string_view peer) {
  std::string key = PeerKey(peer);
  std::lock_guard lock(mu_);
  if (auto it = failures_.find(key); it != failures_.end()) {
    failing_order_.erase(it->second.order);
    failures_.erase(it);
  }
  if (auto it = known_.find(key); it != known_.end()) {
    known_order_.splice(known_order_.end(), known_order_, it->second);
    return;
  }
  if (known_.size() >= kKnownLoginsKept) {
    known_.erase(known_order_.front());
    known_order_.pop_front();
  }
  known_.emplace(key, known_order_.insert(known_order_.end(), key));
}

}  // namespace th::web
