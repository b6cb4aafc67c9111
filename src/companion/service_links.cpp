// Opening, running and closing the links, and what the link clients report back.
#include <fmt/format.h>

#include "companion/service.h"
#include "companion/service_room.h"
#include "platform/port_owners.h"
#include "util/deadline.h"
#include "util/thread_start.h"

namespace th::companion {

namespace {

using Clock = std::chrono::steady_clock;

// A start hook's rewrite counts as the start of the quick retries for this long.
constexpr auto kSettleAge = std::chrono::seconds(10);
constexpr std::string_view kClosing = "服务器正在关闭";

void WaitClosed(const std::stop_source& s) { util::WaitAny({s.get_token()}); }

}  // namespace

Service::room& Service::roomLocked(const std::string& name) {
  auto& slot = rooms_[name];
  if (!slot) {
    slot = std::make_unique<room>();
    slot->name = name;
  }
  return *slot;
}

void Service::ensure(const std::string& name) {
  auto info = d_.instances->Info(name);
  if (!info || info->Status == "stopped") return;
  auto cfg = ReadConfig(info->Dir);
  if (!cfg || !cfg->Enabled) return;
  std::shared_ptr<Client> existing;
  std::shared_ptr<link> fresh;
  {
    std::lock_guard lock(mu_);
    room& r = roomLocked(name);
    if (r.lnk) {
      existing = r.lnk->c;
    } else {
      fresh = std::make_shared<link>();
      r.lnk = fresh;
    }
  }
  if (existing) existing->Nudge();
  if (!fresh) return;
  Status started =
      util::StartDetached([this, name, dir = info->Dir, fresh] { runLink(name, dir, fresh); });
  if (started) return;
  // The link never ran: the room forgets it (the next start or look at the companion
  // tries again) and a drop waiting for it returns at once.
  {
    std::lock_guard lock(mu_);
    room& r = roomLocked(name);
    if (r.lnk == fresh) r.lnk.reset();
  }
  fresh->done.request_stop();
  log(name, "连不上伙伴模组：" + started.error().message());
}

Status Service::checkPort(const std::string& name, int port) {
  auto info = d_.instances->Info(name);
  return platform::tokenPortCheck(port, info ? info->PID : 0);
}

void Service::runLink(const std::string& name, const std::string& dir, std::shared_ptr<link> l) {
  struct Finish {
    Service* s;
    const std::string& name;
    const std::shared_ptr<link>& l;
    ~Finish() {
      {
        std::lock_guard lock(s->mu_);
        room& r = s->roomLocked(name);
        if (r.lnk == l) r.lnk.reset();
      }
      l->done.request_stop();
    }
  } finish{this, name, l};

  bool told = false;  // a client that could not start was told
  for (;;) {
    auto info = d_.instances->Info(name);
    if (!info || info->Status == "stopped") return;
    if (info->Status != "running") {
      if (util::WaitAny({l->stop.get_token()}, Clock::now() + d_.tick)) return;
      continue;
    }
    SteadyTime settled;
    {
      std::lock_guard lock(mu_);
      settled = roomLocked(name).settled;
    }
    Options o{.Dir = dir, .Name = d_.ClientName};
    if (settled != SteadyTime{} && Clock::now() - settled <= kSettleAge) o.Settle = settled;
    std::weak_ptr<link> weak = l;  // the client must not keep its own link alive
    o.OnWelcome = [this, name](const Welcome& w) { onWelcome(name, w); };
    o.OnEvent = [this, name](const Event& e) { onEvent(name, e); };
    o.OnStatus = [this, name](const StatusReport& s) { onStatus(name, s); };
    o.OnDown = [this, name, weak](const Error& err) { onDown(name, weak.lock(), err); };
    o.Logf = [this, name](const std::string& line) {
      if (d_.Logf) d_.Logf(fmt::format("[{}] {}", name, line));
    };
    o.CheckPort = [this, name](int port) { return checkPort(name, port); };
    if (d_.clientOpts) d_.clientOpts(o);
    auto started = Client::Start(std::move(o));
    if (!started) {
      // Told once until a client starts; tried again like a server that is not running.
      if (!told) log(name, "连不上伙伴模组：" + started.error().message());
      told = true;
      if (util::WaitAny({l->stop.get_token()}, Clock::now() + d_.tick)) return;
      continue;
    }
    std::shared_ptr<Client> c = std::move(*started);
    {
      std::lock_guard lock(mu_);
      l->c = c;
    }
    util::WaitAny({l->stop.get_token(), c->Done()});
    if (l->stop.stop_requested()) {
      std::string reason;
      {
        std::lock_guard lock(mu_);
        reason = l->reason;
      }
      c->halt(reason);
      util::WaitAny({c->Done()});
    } else {
      if (auto err = c->Err()) log(name, "连不上伙伴模组：" + err->message());
      WaitClosed(l->stop);  // parked until the link is dropped
    }
    return;
  }
}

void Service::drop(const std::string& name, const std::string& reason, bool reset) {
  std::shared_ptr<link> l;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(name);
    if (it == rooms_.end()) return;
    room& r = *it->second;
    l = std::move(r.lnk);
    r.lnk.reset();
    if (reset) {
      r.welcome.reset();
      r.session.clear();
      r.modCfg.reset();
      r.down.clear();
      r.comps.clear();
      r.origins.clear();
      r.early.clear();
    }
    if (l) l->reason = reason;
  }
  if (!l) return;
  l->stop.request_stop();
  WaitClosed(l->done);
}

void Service::dropLink(const std::string& name, const std::shared_ptr<link>& l,
                       const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(name);
    if (!l || it == rooms_.end() || it->second->lnk != l) return;
    it->second->lnk.reset();
    l->reason = reason;
  }
  l->stop.request_stop();
  WaitClosed(l->done);
}

void Service::onWelcome(const std::string& name, const Welcome& w) {
  std::lock_guard lock(mu_);
  room& r = roomLocked(name);
  // Task numbers belong to the mod's session: a new session forgets pending origins.
  if (!r.session.empty() && w.session != r.session) {
    r.origins.clear();
    r.early.clear();
  }
  const bool report = !r.down.empty() || !r.welcome;
  r.welcome = w;
  r.session = w.session;
  r.down.clear();
  r.modCfg = w.config;
  r.keepAll(w.companions);
  if (report) {
    addEventLocked(r, {.event = "connected",
                       .level = "info",
                       .text = fmt::format("连上了伙伴模组 {}（PlayerEngine {}），现有 {} 个伙伴",
                                           w.mod, w.playerEngine, w.companions.size())});
  }
  settleLocked(name, r, w.companions, "（断开期间结束的）");
}

void Service::onStatus(const std::string& name, const StatusReport& s) {
  std::lock_guard lock(mu_);
  room& r = roomLocked(name);
  r.keepAll(s.companions);
  settleLocked(name, r, s.companions, "");
}

void Service::onDown(const std::string& name, const std::shared_ptr<link>& l, const Error& err) {
  std::optional<std::string> orderly;
  if (auto info = d_.instances->Info(name); info && info->Status == "stopping") {
    orderly = std::string(kClosing);
  } else if (info && info->Status == "stopped") {
    orderly = "服务器已经停了";
  } else if (const EndError* end = err.DetailOf<EndError>(); end && end->Reason == kClosing) {
    orderly = end->Reason;
  }
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    room& r = roomLocked(name);
    r.down = err.message();
    if (l) c = l->c;
    EventView e{.event = "disconnected"};
    if (orderly) {
      e.level = "info";
      e.text = *orderly + "，和伙伴模组的连接断开了（伙伴留在存档里，下次开服自动接管）";
    } else {
      e.level = "warn";
      e.text = "和伙伴模组的连接断开了：" + err.message() + "（伙伴和任务还在游戏里，会自动重连）";
    }
    addEventLocked(r, std::move(e));
  }
  if (!orderly) return;  // the client reconnects by itself
  if (c) c->halt(*orderly);
  // This runs on the client's own thread, which must not wait for the client to end, nor
  // hold the service: its last owner letting go here would wait for this very thread.
  Status started = util::StartDetached([weak = weak_from_this(), name, l, cause = *orderly] {
    if (auto self = weak.lock()) self->dropLink(name, l, cause);
  });
  // The halted link then stays until the server's stop drops it.
  if (!started)
    log(name, "没能马上收起和伙伴模组的连接，服务器停下时再收起：" + started.error().message());
}

}  // namespace th::companion
