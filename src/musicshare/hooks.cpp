// New, the start hook and the event handling of the music-sharing service.
#include "musicshare/hooks.h"

#include "bridge/jar.h"
#include "events/event.h"
#include "musicshare/broadcast.h"
#include "musicshare/watch.h"

namespace th::musicshare {

namespace {

// A data value that is not text counts as empty text.
std::string textOf(const Json& data, const char* key) {
  // A missing key or a value that is not a string both give "". The start branch below then skips
  // the watch.
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::shared_ptr<Service> New(Deps deps) {
  auto s = std::make_shared<Service>(std::move(deps));
  // The handler holds only a weak pointer, so the bus's copy does not keep the service alive. Once
  // the last shared owner is gone, lock() fails and later events are dropped.
  s->d.Subscribe([weak = std::weak_ptr<Service>(s)](const events::Event& e) {
    if (auto svc = weak.lock()) HandleEvent(*svc, e);
  });
  registerForShutdown(s);
  return s;
}

void BeforeStart(Service& s, const std::string& inst) {
  {
    std::lock_guard lock(s.mu);
    s.restart.erase(inst);  // the restart they waited for is happening
  }
  // An unknown server ends the hook here, after its restart marks were cleared. The start itself
  // goes ahead either way.
  auto info = s.d.instances->Info(inst);
  if (!info) return;
  // Servers of any other core return here, so neither the bridge configuration nor the voice
  // address is touched for them.
  if (info->Core != "neoforge" && info->Core != "forge" && info->Core != "mohist") return;
  const std::filesystem::path dir = info->Dir;
  // The configuration is rewritten only when the bridge jar is installed. portsInUse supplies the
  // other servers' bridge ports, so the ensured port avoids them. A failed write is only logged to
  // the console.
  if (auto jar = bridge::InspectJar(dir / "mods"); jar && jar->installed) {
    auto ensured = bridge::EnsureConfig(dir, std::nullopt, s.portsInUse(inst));
    if (!ensured) s.log(inst, "写桥接模组的配置失败：{}", ensured.error().message());
  }
  s.syncVoiceHost(inst, true);
}

void HandleEvent(Service& s, const events::Event& e) {
  const Json& data = e.Data();
  if (e.type == events::kInstanceStart) {
    const std::string inst = textOf(data, "instance");
    if (!inst.empty()) startWatch(s, inst, true);
  } else if (e.type == events::kInstanceStop || e.type == events::kInstanceCrash) {
    const std::string inst = textOf(data, "instance");
    stopWatch(s, inst);
    std::shared_ptr<broadcast> b;
    {
      // The broadcast is copied out under the lock and stopped after the lock is released, so mu
      // is not held during the stop.
      std::lock_guard lock(s.mu);
      b = s.cur;
    }
    // Only a broadcast of the stopped server ends; a broadcast on another server keeps running.
    if (b && b->inst == inst) stop(*b, "服务器已停止", endNormal);
  } else if (e.type == events::kTunnelUp) {
    const std::string id = textOf(data, "id");
    // Each voice tunnel with this id that is bound to a server refreshes that server's voice
    // address, with starting set to false.
    for (const tunnel::Status& t : s.d.tunnels->List()) {
      if (t.T.ID == id && t.T.Purpose == "voice" && !t.T.Bound.empty()) {
        s.syncVoiceHost(t.T.Bound, false);
      }
    }
  }
}

}  // namespace th::musicshare
