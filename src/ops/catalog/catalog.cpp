// New: the construction steps of the operation layer, the lookup helpers and the hooks
// the catalog installs.
#include "ops/catalog/catalog.h"

#include <filesystem>
#include <mutex>

#include "app/paths.h"
#include "chatai/service.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "modcart/modcart.h"
#include "modpack/import_pack.h"
#include "musicshare/hooks.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/companion_ops.h"
#include "ops/catalog/music_ops.h"
#include "ops/error.h"
#include "ops/oplog.h"
#include "ops/registry.h"
#include "tasks/task.h"
#include "tunnel/manager.h"
#include "util/crypto.h"

namespace th::ops::catalog {

namespace {

constexpr int kLogMonths = 12;

// Holds the chat AI weakly for the companion service's notices, which may come from its
// notify thread while start-up is still building.
class gameChatCell {
 public:
  void set(const std::shared_ptr<chatai::Service>& s) {
    std::lock_guard lock(mu_);
    chat_ = s;
  }
  std::shared_ptr<chatai::Service> get() {
    std::lock_guard lock(mu_);
    return chat_.lock();
  }

 private:
  std::mutex mu_;
  std::weak_ptr<chatai::Service> chat_;
};
constexpr std::int64_t kLogBytes = 20 * 1024 * 1024;

// Called by the instance manager just before a stopped server starts. Music sharing
// prepares its voice-bridge configuration first, then the companion its mod's
// configuration; neither can stop the start. Each joins when its service exists.
inst::StartHook startHook(std::shared_ptr<musicshare::Service> music,
                          std::shared_ptr<companion::Service> companion) {
  return [music = std::move(music), companion = std::move(companion)](const std::string& name) {
    if (music) musicshare::BeforeStart(*music, name);
    if (companion) companion->BeforeStart(name);
  };
}

// Writes one automatic action (crash restart, schedule) into the operation log with
// source "schedule", outside any access check, schema or run.
inst::AutoHook autoRecorder(ops::Registry* reg) {
  return [reg](const inst::AutoAction& a) {
    Caller caller{.Source = std::string(kSourceSchedule), .Actor = a.Actor};
    reg->Record(caller, a.Op, util::Dump(a.Args), a.Err, a.Dur);
  };
}

// Writes one automatic tunnel start or stop (following a bound server) into the
// operation log with source "schedule".
tunnel::AutoHook tunnelRecorder(ops::Registry* reg) {
  return [reg](const tunnel::AutoAction& a) {
    Caller caller{.Source = std::string(kSourceSchedule), .Actor = a.Actor, .Local = true};
    reg->Record(caller, a.Op, util::Dump(a.Args), a.Err, a.Dur);
  };
}

}  // namespace

std::unique_ptr<ops::Registry> New(Env env) {
  // 1. The operation log and the registry on it.
  auto log = std::make_shared<ops::Log>(std::filesystem::path(app::DataDir()) / "logs" / "ops");
  log->MaxMonths = kLogMonths;
  log->MaxBytes = kLogBytes;
  auto reg = std::make_unique<ops::Registry>(log, util::WallClock(), Registry::kTTL);

  // 2. The AI service, when start-up brings none.
  if (!env.AI) env.AI = NewAI();
  // 3. The music-sharing service, with the music auto-stop recorder.
  if (!env.Music && env.Mgr != nullptr && env.Tun) {
    env.Music = NewMusic(*env.Mgr, *env.Tun, musicAutoStop(reg.get()), [&env](musicshare::Deps& d) {
      d.ModrinthAPI = env.ModrinthAPI;
      d.ModrinthCDN = env.ModrinthCDN;
      d.downloadClient = env.ModrinthFiles;
    });
  }
  // 4. The cell for the in-game chat AI service: the companion service is made before
  // it, and its finished tasks reach it through the cell once it exists.
  auto chatCell = std::make_shared<gameChatCell>();
  // 5. The companion service.
  if (!env.Companion && env.Mgr != nullptr) {
    env.Companion = NewCompanion(
        *env.Mgr,
        [chatCell](const companion::Finished& f) {
          if (auto chat = chatCell->get()) chat->NotifyTask(chatFinished(f));
        },
        [&env](companion::Deps& d) {
          d.API = env.ModrinthAPI;
          d.CDN = env.ModrinthCDN;
          d.Web = env.ModrinthWeb;
          d.HTTP = env.ModrinthFiles;
          if (env.CompanionDeps) env.CompanionDeps(d);
        });
  }

  // The modpack importer, when start-up brings none.
  if (!env.Imports && env.Mgr != nullptr) {
    env.Imports = std::make_shared<modpack::Importer>(*env.Mgr, modpack::ImportOptions{});
  }

  // 6. The start hook.
  if (env.Mgr != nullptr) env.Mgr->SetStartHook(startHook(env.Music, env.Companion));

  // 7. The in-game chat AI service with its line hook.
  if (!env.GameChat && env.Mgr != nullptr) {
    env.GameChat =
        NewGameChat(*env.Mgr, reg.get(), env.AI, env.Token, chatCompanions(env.Companion));
  }
  // 8. The cell filled.
  chatCell->set(env.GameChat);
  // 9. The mod-cart service.
  if (!env.ModCart) {
    env.ModCart = modcart::New(
        (std::filesystem::path(app::DataDir()) / "data" / "modcart").string(), env.ModrinthAPI,
        modcart::Options{.cdn = env.ModrinthCDN, .download_client = env.ModrinthFiles});
  }
  // What an install killed midway left in the servers' folders goes before any install
  // can start.
  if (env.Mgr != nullptr) {
    for (const auto& in : env.Mgr->List()) {
      for (const char* sub : {"mods", "plugins"}) {
        env.ModCart->SweepLeftovers((std::filesystem::path(in->Dir) / sub).string());
      }
    }
  }

  // 10. The receiver.
  auto c = std::make_shared<cat>(std::move(env), reg.get());

  // 11. The operation groups, in listing order.
  c->appOps();
  c->instanceOps();
  c->transferOps();
  c->backupOps();
  c->playerOps();
  c->resourceOps();
  c->mcOps();
  c->tunnelOps();
  c->logOps();
  c->aiOps();
  c->troubleshootOps();
  c->fileOps();
  c->portOps();
  c->musicOps();
  c->gameChatOps();
  c->companionOps();  // nothing without the companion service
  c->modcartOps();

  // 12. The automation recorder.
  if (c->Mgr != nullptr) c->Mgr->SetAutoHook(autoRecorder(reg.get()));
  // 13. The tunnel automation recorder.
  if (c->Tun) c->Tun->SetAutoHook(tunnelRecorder(reg.get()));

  return reg;
}

void cat::fileOps() {
  modListOps();
  configOps();
}

Result<std::shared_ptr<inst::Instance>> cat::get(std::string_view name) const {
  if (Mgr == nullptr) return ops::Errorf(404, "服务器「{}」不存在", name);
  auto got = Mgr->Get(name);
  if (!got) return ops::Wrap(404, got.error());
  return *got;
}

Result<instPre> cat::statusPre(std::string_view name) const {
  auto got = get(name);
  if (!got) return got.error();
  instPre out{.in = *got};
  out.pre["服务器状态"] = out.in->Status();
  return out;
}

ops::Output taskStarted(tasks::Task& task, Result<std::thread> worker, std::string_view what) {
  if (!worker) {
    Error err = ops::Wrapf(503, worker.error(), "{}没有开始：{}", what, worker.error().message());
    task.Fail(err);
    return err;
  }
  worker->detach();
  return OrderedJson{{"taskId", task.ID()}};
}

ops::Output cat::managerAction(std::string_view name,
                               const std::function<Status(inst::Manager&)>& action) const {
  if (auto got = get(name); !got) return got.error();
  if (Status s = action(*Mgr); !s) return s.error();
  return OrderedJson("ok");
}

Result<inst::Manager*> cat::manager(std::string_view name) const {
  if (Mgr == nullptr) return get(name).error();
  return Mgr;
}

ops::Output cat::managerCall(std::string_view name,
                             const std::function<Status(inst::Manager&)>& action) const {
  auto m = manager(name);
  if (!m) return m.error();
  if (Status s = action(**m); !s) return s.error();
  return OrderedJson("ok");
}

std::string fileHash(const std::string& path) {
  auto sum = util::FileHashHex(util::Digest::kSHA256, path);
  return sum ? *sum : "无";
}

std::string onlineWarning(const inst::Instance& in, std::string_view text) {
  int n = in.OnlineCount();
  if (n > 0) return fmt::format("{}：在线的 {} 人会掉线", text, n);
  return std::string(text);
}

}  // namespace th::ops::catalog
