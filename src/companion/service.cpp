// The service's rooms, event handling, start hook, port bookkeeping, event list and
// notify pump. The links themselves are service_links.cpp.
#include "companion/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "app/endpoints.h"
#include "bridge/config.h"
#include "companion/service_room.h"
#include "events/bus.h"
#include "events/event.h"
#include "util/thread_start.h"

namespace th::companion {

// Shared by the service and the pump's thread. mu guards queue and stopped; cv wakes the pump when
// a notice arrives or a stop is requested.
struct Service::notices {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> queue;
  bool stopped = false;  // StopNotices ran: nothing is queued or started any more
};

namespace {

// Function-local statics build the process-wide registry on first use. It holds weak pointers, so
// listing a service never keeps it alive.
std::mutex& ServicesMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::weak_ptr<Service>>& Services() {
  static std::vector<std::weak_ptr<Service>> list;
  return list;
}

}  // namespace

// A companion of 0 and an empty name are left out of the view; level and text are always written.
OrderedJson ToJson(const EventView& e) {
  OrderedJson j{{"t", util::FormatRFC3339Nano(e.t)}, {"event", e.event}};
  if (e.companion != 0) j["companion"] = e.companion;
  if (!e.name.empty()) j["name"] = e.name;
  j["level"] = e.level;
  j["text"] = e.text;
  return j;
}

// Each Modrinth base falls back to the app::Endpoints default on its own, so a test can override
// only the API and keep the public CDN and web site.
Service::Service(Deps deps) : d_(std::move(deps)), notify_(std::make_shared<notices>()) {
  const app::Endpoints defaults;
  bases_ = ModrinthBases{.API = d_.API.empty() ? defaults.modrinth_api : d_.API,
                         .CDN = d_.CDN.empty() ? defaults.modrinth_cdn : d_.CDN,
                         .Web = d_.Web.empty() ? defaults.modrinth_web : d_.Web};
}

// The links are dropped first, then the pump is stopped. If this runs on the pump itself,
// StopNotices detaches the pump instead of joining it.
Service::~Service() {
  Shutdown("Tarnhold 已退出");
  StopNotices();
}

// Defaults are filled in before construction. `subscribe` is copied out because `deps` is moved
// into the service. Each call prunes expired entries, so the registry grows only with services
// that still exist.
std::shared_ptr<Service> New(Deps deps) {
  if (deps.ClientName.empty()) deps.ClientName = "Tarnhold";
  if (deps.tick.count() <= 0) deps.tick = std::chrono::seconds(1);
  if (deps.clock == nullptr) deps.clock = &util::WallClock();
  auto subscribe = deps.Subscribe;
  std::shared_ptr<Service> s(new Service(std::move(deps)));
  // The bus keeps its handler for good; it must not keep the service alive.
  EventHandler handler = [weak = std::weak_ptr<Service>(s)](const events::Event& e) {
    if (auto svc = weak.lock()) svc->HandleEvent(e);
  };
  if (subscribe) {
    subscribe(std::move(handler));
  } else {
    events::Subscribe(events::Handler(std::move(handler)));
  }
  std::lock_guard lock(ServicesMu());
  auto& list = Services();
  std::erase_if(list, [](const std::weak_ptr<Service>& w) { return w.expired(); });
  list.push_back(s);
  return s;
}

// The list is copied under the registry lock and walked outside it, because Shutdown waits for
// links. A service that ended in the meantime fails lock() and is skipped.
void ShutdownAll(const std::string& reason) {
  std::vector<std::weak_ptr<Service>> list;
  {
    std::lock_guard lock(ServicesMu());
    list = Services();
  }
  for (const auto& w : list) {
    if (auto s = w.lock()) {
      s->Shutdown(reason);
      s->StopNotices();
    }
  }
}

// Under the queue lock, this marks the queue stopped, takes the pump thread and swaps out the
// waiting notices. Those notices are then destroyed at the end of this function, outside the lock.
// request_stop wakes the pump's stop-aware wait. Otherwise the jthread's destructor joins it,
// waiting for the notice it is running.
void Service::StopNotices() {
  std::jthread pump;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(notify_->mu);
    notify_->stopped = true;
    pump = std::move(pump_);
    dropped.swap(notify_->queue);
  }
  if (!pump.joinable()) return;
  pump.request_stop();
  // A notice that let go of the service's last owner ends it on the pump, which must
  // not wait for itself: it ends by itself once that notice returns.
  if (pump.get_id() == std::this_thread::get_id()) pump.detach();
}

// Names are collected under the lock and dropped outside it, since drop waits for each link. reset
// is false, so the mod's recorded state is kept.
void Service::Shutdown(const std::string& reason) {
  std::vector<std::string> linked;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, r] : rooms_) {
      if (r->lnk) linked.push_back(name);
    }
  }
  for (const std::string& name : linked) drop(name, reason, false);
}

// Events without a non-empty string "instance" are ignored. On start, the restart flag is cleared
// before ensure opens the link.
void Service::HandleEvent(const events::Event& e) {
  const Json& data = e.Data();
  auto it = data.find("instance");
  if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
  const std::string name = it->get<std::string>();
  if (e.type == events::kInstanceStart) {
    {
      std::lock_guard lock(mu_);
      roomLocked(name).restart = false;
    }
    ensure(name);
  } else if (e.type == events::kInstanceStop || e.type == events::kInstanceCrash) {
    // reset is true here: a stopped or crashed server's companions and greeting are forgotten.
    drop(name, "服务器已停止", true);
  }
}

// An unknown server, or an unreadable or disabled configuration, returns quietly. settled is
// stamped only when the file actually changed.
void Service::BeforeStart(const std::string& name) {
  auto info = d_.instances->Info(name);
  if (!info) return;
  auto cfg = ReadConfig(info->Dir);
  if (!cfg || !cfg->Enabled) return;
  auto done = EnsureConfig(info->Dir, portsInUse(name));
  if (!done) {
    log(name, "写伙伴模组的配置失败：" + done.error().message());
    return;
  }
  if (done->changed) {
    std::lock_guard lock(mu_);
    roomLocked(name).settled = std::chrono::steady_clock::now();
  }
}

// Voice-bridge ports count for every server, `name` included; companion ports count only for other
// servers whose file exists. For example, with server a having voice 25000 and companion 25100,
// the test for b reports both as taken. The set is a snapshot and is not re-read later.
PortTest Service::portsInUse(const std::string& name) {
  std::set<int> used;
  for (const std::string& other : d_.instances->Names()) {
    auto info = d_.instances->Info(other);
    if (!info) continue;
    if (auto voice = bridge::ReadConfig(info->Dir); voice && voice->Port > 0)
      used.insert(voice->Port);
    if (other == name) continue;
    if (auto cfg = ReadConfig(info->Dir); cfg && cfg->Exists && cfg->Port > 0)
      used.insert(cfg->Port);
  }
  return [used = std::move(used)](int port) { return used.count(port) > 0; };
}

std::optional<LiveView> Service::Live(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(name);
  if (it == rooms_.end()) return std::nullopt;
  const room& r = *it->second;
  // Returns nothing unless there is a link, a client and a greeting, and the client's phase is
  // live.
  if (!r.lnk || !r.lnk->c || !r.welcome) return std::nullopt;
  if (r.lnk->c->State().phase != Phase::kLive) return std::nullopt;  // service lock, then client's
  LiveView v{.ops = r.welcome->ops};
  for (const auto& [id, c] : r.comps) v.companions.push_back(c);  // the map keeps ids ascending
  return v;
}

void Service::markRestart(const std::string& name) {
  std::lock_guard lock(mu_);
  roomLocked(name).restart = true;
}

void Service::log(const std::string& name, const std::string& text) {
  if (d_.instances) d_.instances->Log(name, "[Tarnhold] 伙伴：" + text);
}

std::vector<EventView> Service::Events(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(name);
  if (it == rooms_.end()) return {};
  return {it->second->events.begin(), it->second->events.end()};
}

std::optional<State> Service::LinkState(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(name);
  if (it == rooms_.end() || !it->second->lnk || !it->second->lnk->c) return std::nullopt;
  return it->second->lnk->c->State();
}

// A zero time is stamped from the clock. Past kMaxEvents the oldest entries go, so the list keeps
// the newest 100.
void Service::addEventLocked(room& r, EventView e) {
  if (e.t == util::SysTime{}) e.t = d_.clock->Now();
  r.events.push_back(std::move(e));
  while (r.events.size() > kMaxEvents) r.events.pop_front();
}

// The wait ends on a queued notice or a stop request, and stop is checked first. Once stopped,
// queued notices never run. The loop holds only the queue, never the service.
void Service::pump(const std::shared_ptr<notices>& q, std::stop_token stop) {
  for (;;) {
    std::function<void()> notice;
    {
      std::unique_lock lock(q->mu);
      q->cv.wait(lock, stop, [&] { return !q->queue.empty(); });
      if (stop.stop_requested()) return;
      notice = std::move(q->queue.front());
      q->queue.pop_front();
    }
    notice();  // outside every lock: the receiver may call back into the service
  }
}

// The pump starts under the queue lock, so at most one is ever made. If its thread fails to start,
// the notice is dropped, pump_ stays unjoinable and the next call tries again. cv is notified
// after the lock is released.
bool Service::notifyLater(std::function<void()> notice) {
  {
    std::lock_guard lock(notify_->mu);
    if (notify_->stopped || notify_->queue.size() >= kNotifyQueue) return false;
    // The pump starts with the first notice: a run without companions has none.
    if (!pump_.joinable()) {
      auto started =
          util::StartJThread([q = notify_](std::stop_token stop) { pump(q, std::move(stop)); });
      if (!started) return false;
      pump_ = std::move(*started);
    }
    notify_->queue.push_back(std::move(notice));
  }
  notify_->cv.notify_one();
  return true;
}

}  // namespace th::companion
