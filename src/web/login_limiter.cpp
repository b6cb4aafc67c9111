#include "web/login_limiter.h"

#include <algorithm>
#include <system_error>

#include "util/file_lock.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "web/guard.h"

namespace th::web {

namespace {

// The key an address counts under: every loopback address is this one computer.
std::string LimiterKey(std::string_view peer) {
  return isLoopbackAddr(peer) ? std::string("loopback") : PeerKey(peer);
}

// Whether a text read from the file can be a PeerKey of an address: an IPv4 address or
// an IPv6 /64 network, nothing longer.
bool KeyShaped(const std::string& key) {
  return !key.empty() && key.size() <= 64 &&
         key.find_first_not_of("0123456789abcdefABCDEF.:/") == std::string::npos;
}

}  // namespace

template <class Entry>
Entry& LoginLimiter::Recent<Entry>::Touch(const std::string& key, size_t kept) {
  auto it = map.find(key);
  if (it == map.end()) {
    if (map.size() >= kept) {
      map.erase(order.front());
      order.pop_front();
    }
    it = map.emplace(key, Entry{}).first;
    it->second.order = order.insert(order.end(), key);
  } else {
    order.splice(order.end(), order, it->second.order);
  }
  return it->second;
}

template <class Entry>
void LoginLimiter::Recent<Entry>::ForgetBefore(util::SysTime oldest) {
  while (!order.empty()) {
    auto it = map.find(order.front());
    if (it->second.last >= oldest) break;
    map.erase(it);
    order.pop_front();
  }
}

template <class Entry>
void LoginLimiter::Recent<Entry>::Erase(const std::string& key) {
  if (auto it = map.find(key); it != map.end()) {
    order.erase(it->second.order);
    map.erase(it);
  }
}

LoginLimiter::LoginLimiter(const util::Clock& clock, std::filesystem::path known_file)
    : clock_(clock), known_file_(std::move(known_file)) {
  LoadKnown();
}

void LoginLimiter::LoadKnown() {
  if (known_file_.empty()) return;
  Result<std::string> text = util::ReadFile(known_file_, kMaxKnownLoginsFile);
  if (!text) {
    if (!text.error().Is(util::ErrNotExist)) {
      util::Logf("读取已登录地址失败: {}", text.error().message());
    }
    return;
  }
  Result<Json> doc = util::ParseJSON(*text, 4);
  const Json* list =
      doc && doc->is_object() && doc->contains("addresses") ? &(*doc)["addresses"] : nullptr;
  if (list == nullptr || !list->is_array()) {
    util::Logf("已登录地址文件已损坏，忽略: {}", known_file_.string());
    return;
  }
  // Oldest first, as written; the newest are kept when there are too many.
  std::lock_guard lock(mu_);
  for (const Json& entry : *list) {
    if (entry.is_string() && KeyShaped(entry.get<std::string>())) {
      known_.Touch(entry.get<std::string>(), kKnownLoginsKept);
    }
  }
}

void LoginLimiter::SaveKnown() {
  if (known_file_.empty()) return;
  std::lock_guard order(save_mu_);
  Json doc = {{"addresses", Json::array()}};
  {
    std::lock_guard lock(mu_);
    for (const std::string& key : known_.order) doc["addresses"].push_back(key);
  }
  std::error_code ec;
  std::filesystem::create_directories(known_file_.parent_path(), ec);
  util::FileLock file_lock(known_file_);
  if (Status s = util::WriteFileAtomic(known_file_, doc.dump(2) + "\n", 0600); !s) {
    util::Logf("保存已登录地址失败: {}", s.error().message());
  }
}

bool LoginLimiter::Known(const std::string& key) const {
  return key == "loopback" || known_.map.contains(key);
}

void LoginLimiter::ForgetOld(util::SysTime now) {
  failures_.ForgetBefore(now - kLoginFailureMemory);
}

std::function<void()> LoginLimiter::Acquire(std::string_view peer) {
  std::string key = LimiterKey(peer);
  std::lock_guard lock(mu_);
  util::SysTime now = clock_.Now();
  ForgetOld(now);
  if (in_flight_keys_.contains(key)) return nullptr;
  auto failed = failures_.map.find(key);
  const bool failing = failed != failures_.map.end();
  if (failing && now < failed->second.next_try) return nullptr;
  // A refusal costs an address no standing: only a wrong password does, so that the
  // owner's new phone that was refused during a flood gets in when it retries.
  int limit = kMaxLoginsInFlight;
  if (Known(key)) {
    // All of them.
  } else if (failing) {
    limit = kFailingLoginSlots;
  } else {
    limit = kFreshLoginSlots;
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
  std::string key = LimiterKey(peer);
  std::lock_guard lock(mu_);
  util::SysTime now = clock_.Now();
  ForgetOld(now);
  Failures& f = failures_.Touch(key, kLoginFailuresKept);
  f.count = std::min(f.count + 1, 30);
  auto wait = kLoginBackoffFirst * (int64_t{1} << std::min(f.count - 1, 16));
  f.last = now;
  f.next_try = now + std::min<std::chrono::seconds>(wait, kLoginBackoffMax);
}

void LoginLimiter::Succeeded(std::string_view peer) {
  std::string key = LimiterKey(peer);
  {
    std::lock_guard lock(mu_);
    failures_.Erase(key);
    // This computer is known without being written down.
    if (key == "loopback") return;
    known_.Touch(key, kKnownLoginsKept);
  }
  SaveKnown();
}

}  // namespace th::web
