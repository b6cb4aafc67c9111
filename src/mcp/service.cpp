/*
 * Implements the service's switch, token, client and session bookkeeping, and links the registry's
 * waiting MCP proposals to change signals. The switch is read from settings.json at construction
 * and saved atomically by SetEnabled. The token is read lazily the first time a locked path needs
 * it, and only its SHA-256 digest is kept, so auth compares digests. seen and newSession keep
 * bounded lists. New attaches the registry's resolution callback through a weak pointer; a service
 * built with the constructor alone gets none.
 */
#include "mcp/service.h"

#include <fmt/format.h>

#include <algorithm>

#include "ai/service.h"
#include "assistant/redact.h"
#include "mcp/message.h"
#include "ops/registry.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"

namespace th::mcp {

namespace fs = std::filesystem;

namespace {

constexpr char kSettingsFile[] = "settings.json";

// The digest is kept as raw bytes. Undecodable hex gives an empty string, and an empty stored
// digest makes auth answer kNoToken.
std::string Sum(std::string_view token) {
  auto raw = util::HexDecode(util::Sha256Hex(token));
  return raw ? *raw : std::string();
}

// Equal digests, comparing every byte whatever the earlier ones were.
bool SameDigest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A higher seq means more recently seen; stable_sort keeps the order among equal values.
void NewestFirst(std::vector<Client>* clients) {
  std::stable_sort(clients->begin(), clients->end(),
                   [](const Client& a, const Client& b) { return a.seq > b.seq; });
}

}  // namespace

void to_json(OrderedJson& j, const View& v) {
  j = OrderedJson::object();
  j["enabled"] = v.enabled;
  j["local"] = v.local;
  j["url"] = v.url;
  j["port"] = v.port;
  if (v.portChanged) j["portChanged"] = true;
  j["tokenSet"] = v.tokenSet;
  if (v.tokenBroken) j["tokenBroken"] = true;
  j["clients"] = OrderedJson::array();
  for (const Client& c : v.clients) j["clients"].push_back(c);
  j["pending"] = v.pending;
  j["tools"] = v.tools;
  j["versions"] = v.versions;
}

fs::path DataDir(const fs::path& root) { return root / "data" / "mcp"; }

Service::Service(Options o)
    : reg_(o.reg),
      dir_(std::move(o.dir)),
      keys_(std::move(o.keys)),
      version_(std::move(o.version)),
      exe_(std::move(o.exe)),
      clock_(o.clock ? o.clock : &util::WallClock()),
      redact_(o.redact ? std::move(o.redact) : std::make_shared<const assistant::Redactor>()) {
  // Temporary files of a save that a crash cut short.
  util::SweepAtomicTemps(dir_, {kSettingsFile});
  // A settings file that cannot be read or parsed means switched off.
  if (auto text = util::ReadFile(dir_ / kSettingsFile)) {
    auto j = util::ParseJSON(*text);
    // A file that parses but lacks a boolean true `enabled` leaves the switch off. enabled_ keeps
    // its default false on every other path.
    if (j && j->is_object()) {
      auto it = j->find("enabled");
      enabled_ = it != j->end() && it->is_boolean() && it->get<bool>();
    }
  }
}

std::shared_ptr<Service> New(Options o) {
  auto svc = std::make_shared<Service>(std::move(o));
  if (svc->registry() != nullptr) {
    std::weak_ptr<Service> weak = svc;
    // The callback holds only a weak pointer, so the registry does not keep the service alive, and
    // resolutions arriving after the service is gone are ignored.
    svc->registry()->OnResolve([weak](const ops::Resolution& r) {
      if (auto self = weak.lock()) self->onResolve(r);
    });
  }
  return svc;
}

// Stores a new random token and keeps only its digest. sum_ and broken_ change only after the
// store accepted the token, so a failed Set leaves the previous state. The clear text is wiped on
// both paths.
th::Status Service::newTokenLocked() const {
  if (!keys_) return Error("没有存放令牌的地方");
  std::string token = util::RandomHex(32);
  if (th::Status st = keys_->Set(kTokenName, token); !st) {
    util::Wipe(token);
    return st;
  }
  sum_ = Sum(token);
  broken_ = false;
  util::Wipe(token);
  return Ok();
}

void Service::ensureTokenLocked() const {
  // tokenRead_ makes this run once per service; later changes go through newTokenLocked.
  if (tokenRead_) return;
  tokenRead_ = true;
  loadTokenLocked();
  // An unreadable token (broken_) is not replaced here. Only SetEnabled(true) and ResetToken
  // overwrite it.
  if (enabled_ && sum_.empty() && !broken_) {
    if (th::Status st = newTokenLocked(); !st) {
      util::Logf("生成 MCP 令牌失败: {}", st.error().message());
    }
  }
}

void Service::loadTokenLocked() const {
  sum_.clear();
  broken_ = false;
  if (!keys_) return;
  auto token = keys_->Get(kTokenName);
  // A failed read marks the token broken. A stored empty token leaves sum_ empty without being
  // broken, which counts as no token.
  if (!token) {
    broken_ = true;
    return;
  }
  if (!token->empty()) sum_ = Sum(*token);
  util::Wipe(*token);
}

Result<std::string> Service::Token() const {
  if (!keys_) return Error("没有存放令牌的地方");
  return keys_->Get(kTokenName);
}

th::Status Service::ResetToken() {
  std::lock_guard lock(mu_);
  ensureTokenLocked();
  if (th::Status st = newTokenLocked(); !st)
    return Error::Wrap("重置 MCP 令牌失败：" + st.error().message(), st.error());
  return Ok();
}

bool Service::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

th::Status Service::SetEnabled(bool on) {
  {
    std::lock_guard lock(mu_);
    ensureTokenLocked();
    // Turning on needs a usable token: a missing or unreadable one is replaced before the switch
    // is saved.
    if (on && (sum_.empty() || broken_)) {
      if (th::Status st = newTokenLocked(); !st)
        return Error::Wrap("生成 MCP 令牌失败：" + st.error().message(), st.error());
    }
    const bool was = enabled_;
    enabled_ = on;
    // When saving fails the switch in memory is put back, so memory and file agree; a token made
    // just before stays.
    if (th::Status st = saveLocked(); !st) {
      enabled_ = was;
      return Error::Wrap("保存 MCP 设置失败：" + st.error().message(), st.error());
    }
  }
  // The runtime file and the registry calls run after the lock is released.
  if (on) {
    writeRuntime();
  } else {
    removeRuntime();
    voidPending("用户关闭了 Tarnhold 的 MCP 接口");
  }
  publish();
  return Ok();
}

th::Status Service::saveLocked() const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Errorf("创建 {} 失败: {}", dir_.string(), ec.message());
  // Only the switch is saved, atomically and with mode 0600.
  OrderedJson j = {{"enabled", enabled_}};
  return util::WriteFileAtomic(dir_ / kSettingsFile, util::Dump(j, 2), 0600);
}

void Service::Start(int port, int wanted) {
  bool on = false;
  {
    std::lock_guard lock(mu_);
    port_ = port;
    wanted_ = wanted;
    on = enabled_;
    if (on) ensureTokenLocked();
  }
  if (on) writeRuntime();
}

void Service::Stop() { removeRuntime(); }

std::string Service::urlLocked() const {
  return fmt::format("http://127.0.0.1:{}/mcp", port_ != 0 ? port_ : wanted_);
}

std::string Service::URL() const {
  std::lock_guard lock(mu_);
  return urlLocked();
}

View Service::Status(bool local) const {
  View v;
  {
    std::lock_guard lock(mu_);
    ensureTokenLocked();
    v.enabled = enabled_;
    v.local = local;
    v.url = urlLocked();
    v.port = port_;
    // True only when both ports are known and differ, such as wanted 8080 but listening on 8081.
    v.portChanged = wanted_ != 0 && port_ != 0 && wanted_ != port_;
    v.tokenSet = !sum_.empty();
    v.tokenBroken = broken_;
    v.clients = clients_;
    v.versions = Versions();
  }
  NewestFirst(&v.clients);
  // Counted outside the lock, since Pending queries the registry.
  v.pending = static_cast<int>(Pending().size());
  // The tool count is that of the newest protocol version, the first one in Versions().
  v.tools = static_cast<int>(toolDefs(Versions().front()).size());
  return v;
}

Verdict Service::auth(std::string_view authorization) const {
  std::string sum;
  {
    std::lock_guard lock(mu_);
    ensureTokenLocked();
    // With no usable token every request gets kNoToken before the header is looked at.
    if (broken_ || sum_.empty()) return Verdict::kNoToken;
    sum = sum_;
  }
  // The presented token is hashed outside the lock, against the copied digest.
  std::string token = bearer(authorization);
  if (token.empty()) return Verdict::kNoBearer;
  const bool same = SameDigest(Sum(token), sum);
  util::Wipe(token);
  return same ? Verdict::kAccepted : Verdict::kWrongToken;
}

void Service::seen(const Identity& id, std::string_view transport, std::string_view protocol,
                   bool tool_call) {
  // Clients without a known identity are not recorded.
  if (!id.known()) return;
  const util::SysTime now = clock_->Now();
  std::lock_guard lock(mu_);
  // A client is keyed by name and transport, so one name over two transports makes two entries.
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) {
    return c.name == id.Name && c.transport == transport;
  });
  if (it == clients_.end()) {
    clients_.push_back(
        Client{.name = id.Name, .transport = std::string(transport), .first = now, .last = now});
    it = clients_.end() - 1;
  }
  it->title = id.Title;
  it->version = id.Version;
  it->protocol = std::string(protocol);
  it->last = now;
  it->seq = ++seq_;
  if (tool_call) ++it->calls;
  // Each call adds at most one entry. Going over kMaxClients therefore drops exactly the least
  // recently seen client and leaves the list sorted newest first.
  if (clients_.size() > kMaxClients) {
    NewestFirst(&clients_);
    clients_.resize(kMaxClients);
  }
}

std::string Service::newSession(const Identity& id, std::string_view protocol,
                                std::string_view transport) {
  std::string sid = util::RandomHex(16);
  const util::SysTime now = clock_->Now();
  std::lock_guard lock(mu_);
  // Idle sessions are dropped only here, when a new one is made. The least recently used are then
  // evicted until there is room, so at most kMaxSessions remain.
  std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second.last > kSessionIdle; });
  while (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    sessions_.erase(oldest);
  }
  sessions_[sid] = Session{.id = id,
                           .protocol = std::string(protocol),
                           .transport = std::string(transport),
                           .last = now};
  return sid;
}

std::optional<Session> Service::session(std::string_view id) {
  if (id.empty()) return std::nullopt;
  const util::SysTime now = clock_->Now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  // Each lookup refreshes last use, so an active session neither idles out nor is evicted first;
  // the caller gets a copy.
  it->second.last = now;
  return it->second;
}

std::vector<PendingItem> Service::Pending() const {
  std::vector<PendingItem> out;
  if (!reg_) return out;
  for (const ops::Proposal& p : reg_->Pending("")) {
    if (p.Caller.Source == ops::kSourceMCP) out.push_back(ToPendingItem(p));
  }
  return out;
}

void Service::voidPending(std::string_view reason) {
  if (!reg_) return;
  const ops::Caller person{.Source = std::string(ops::kSourceUI), .Actor = "本机", .Local = true};
  // Each waiting MCP proposal is rejected as a local interface caller with the given reason; a
  // failed rejection is ignored.
  for (const PendingItem& item : Pending()) (void)reg_->Reject(person, item.id, reason);
}

std::pair<std::shared_ptr<ChangeQueue>, std::function<void()>> Service::Subscribe() {
  auto q = std::make_shared<ChangeQueue>();
  {
    std::lock_guard lock(mu_);
    subs_.push_back(q);
  }
  // The unsubscribe function removes the queue by pointer, so calling it twice removes nothing the
  // second time.
  return {q, [this, raw = q.get()] {
            std::lock_guard lock(mu_);
            std::erase_if(subs_, [&](const auto& s) { return s.get() == raw; });
          }};
}

void Service::publish() {
  std::lock_guard lock(mu_);
  // Each queue holds one signal, so a burst of publishes leaves a subscriber with one signal to
  // read.
  for (const auto& q : subs_) q->Signal();
}

}  // namespace th::mcp
