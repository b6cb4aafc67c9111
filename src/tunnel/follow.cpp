// Tunnels that follow their bound server: started after it starts, stopped after it
// stops or crashes (unless it is back by then).
#include <thread>

#include "events/event.h"
#include "procutil/console.h"
#include "tunnel/manager.h"
#include "tunnel/run_state.h"
#include "util/thread_start.h"

namespace th::tunnel {

namespace {

constexpr char kActor[] = "跟随服务器";

}  // namespace

// The lock is released before the list is returned, so callers walk a copy while start and Stop
// run.
std::vector<std::string> Manager::bound(const std::string& inst) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const Tunnel& t : tunnels_) {
    if (t.AutoStart && t.Bound == inst) ids.push_back(t.ID);
  }
  return ids;
}

// The tunnel's name is added only if its ID is still present; a tunnel deleted meanwhile is
// reported by ID alone.
Json Manager::followArgs(const std::string& id, const std::string& inst) const {
  Json args{{"id", id}, {"inst", inst}};
  std::lock_guard lock(mu_);
  if (int i = indexLocked(id); i >= 0) args["tunnel"] = tunnels_[i].Name;
  return args;
}

// The hook is copied under autoMu_ and called outside it, so a hook may call SetAutoHook without
// deadlocking.
void Manager::autoAction(AutoAction action) {
  AutoHook hook;
  {
    std::lock_guard lock(autoMu_);
    hook = autoHook_;
  }
  if (hook) hook(action);
}

void Manager::SetAutoHook(AutoHook hook) {
  std::lock_guard lock(autoMu_);
  autoHook_ = std::move(hook);
}

// Each bound tunnel starts on its own detached thread that keeps the Manager alive and waits
// follow_start_delay first. A tunnel already running or starting by then is left alone. A failure
// goes to the console and, like a success, is reported with its duration.
void Manager::StartBound(const std::string& inst) {
  for (const std::string& id : bound(inst)) {
    th::Status started = util::StartDetached([self = shared_from_this(), id, inst] {
      std::this_thread::sleep_for(self->opt_.follow_start_delay);
      {
        std::lock_guard lock(self->mu_);
        if (self->running_.contains(id) || self->starting_.contains(id)) return;
      }
      auto begin = std::chrono::steady_clock::now();
      th::Status s = self->start(id, "跟随启动失败：");
      if (!s) self->Console(id)->Append("[Tarnhold] 跟随启动失败: " + s.error().message());
      AutoAction a{.Op = "tunnel.start", .Actor = kActor, .Args = self->followArgs(id, inst)};
      if (!s) a.Err = s.error();
      a.Dur = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - begin);
      self->autoAction(std::move(a));
    });
    // If no thread could be started, the failure becomes the tunnel's last error and is reported
    // without a duration.
    if (!started) {
      {
        std::lock_guard lock(mu_);
        setLastErrLocked(id, "跟随启动失败：" + started.error().message());
      }
      Console(id)->Append("[Tarnhold] 跟随启动失败: " + started.error().message());
      autoAction(AutoAction{.Op = "tunnel.start",
                            .Actor = kActor,
                            .Args = followArgs(id, inst),
                            .Err = started.error()});
    }
  }
}

// Only running tunnels are stopped; a failed Stop is skipped without a report and left out of the
// returned count.
int Manager::StopBound(const std::string& inst) {
  int count = 0;
  for (const std::string& id : bound(inst)) {
    {
      std::lock_guard lock(mu_);
      if (!running_.contains(id)) continue;
    }
    Console(id)->Append("[Tarnhold] 服务器「" + inst + "」停了，隧道跟着停止");
    auto begin = std::chrono::steady_clock::now();
    if (!Stop(id)) continue;
    autoAction(AutoAction{.Op = "tunnel.stop",
                          .Actor = kActor,
                          .Args = followArgs(id, inst),
                          .Dur = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - begin)});
    ++count;
  }
  return count;
}

// Events without a non-empty string "instance" are ignored.
std::function<void(const events::Event&)> Manager::FollowInstances(
    std::function<std::string(const std::string&)> status) {
  return [self = shared_from_this(), status = std::move(status)](const events::Event& ev) {
    const Json& data = ev.Data();
    auto it = data.find("instance");
    if (it == data.end() || !it->is_string()) return;
    std::string inst = it->get<std::string>();
    if (inst.empty()) return;
    if (ev.type == events::kInstanceStart) {
      self->StartBound(inst);
    } else if (ev.type == events::kInstanceStop || ev.type == events::kInstanceCrash) {
      // A crashed server that its automatic restart brings back keeps its tunnels.
      th::Status started = util::StartDetached([self, status, inst] {
        std::this_thread::sleep_for(self->opt_.follow_stop_delay);
        // Without a status function nothing is stopped, so tunnels keep running.
        if (status && status(inst) == "stopped") self->StopBound(inst);
      });
      // Without a thread to wait on, the server's state is looked at now.
      if (!started && status && status(inst) == "stopped") self->StopBound(inst);
    }
  };
}

}  // namespace th::tunnel
