// `cat`: the receiver of every operation group of the catalog, and the helpers the
// groups share.
//
// One cat exists per catalog::New call. It carries the Env (its fields read directly)
// and the registry the groups register into. Every operation's run and preview hold a
// shared reference to it, so it lives as long as the registry; its fields never change
// after New, so any thread may read it without a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "ops/catalog/catalog.h"
#include "ops/context.h"
#include "ops/op.h"
#include "util/result.h"

namespace th::inst {
class Instance;
class Manager;
struct CreateReq;
}  // namespace th::inst
namespace th::ops {
class ArgReader;
}
namespace th::tasks {
class Task;
}

namespace th::ops::catalog {

// An instance with the facts a preview keeps about its state.
struct instPre {
  std::shared_ptr<inst::Instance> in;
  ops::Facts pre;  // {"服务器状态": the run state}
};

struct cat : Env, std::enable_shared_from_this<cat> {
  cat(Env env, ops::Registry* registry) : Env(std::move(env)), reg(registry) {}

  // The registry the groups register into (owned by the caller of New).
  ops::Registry* const reg;

  // The instance of that name. An unknown name (or no instance manager) is code 404
  // with the manager's message "服务器「<name>」不存在".
  Result<std::shared_ptr<inst::Instance>> get(std::string_view name) const;
  // The instance and the pre-state fact "服务器状态"; the 404 of get on failure.
  Result<instPre> statusPre(std::string_view name) const;

  // Looks the server up (the 404 of get) and then runs `action` on the instance
  // manager: its error unchanged, or the JSON string "ok".
  ops::Output managerAction(std::string_view name,
                            const std::function<Status(inst::Manager&)>& action) const;

  // For runs that pass the manager's errors on unchanged, an unknown server included:
  // the manager without a look-up first (the 404 of get only when there is none), and
  // `action` run on it with its error as it is, or the JSON string "ok".
  Result<inst::Manager*> manager(std::string_view name) const;
  ops::Output managerCall(std::string_view name,
                          const std::function<Status(inst::Manager&)>& action) const;

  // Operation groups (each registers its operations in its fixed order).
  void appOps();
  void instanceOps();
  void transferOps();
  void backupOps();
  void playerOps();
  void resourceOps();
  void mcOps();
  void tunnelOps();
  void logOps();
  void aiOps();
  void troubleshootOps();
  void fileOps();
  void portOps();
  void musicOps();
  void gameChatOps();
  void companionOps();
  void modcartOps();

 private:
  // Parts of instanceOps.
  void instanceListOp();
  void instanceCreateOp();
  void importOps();
  void adoptOps();
  void taskOps();
  void lifecycleOps();
  void instanceDeleteOp();
  void instanceOpenDirOp();
  void settingsOps();
  // Part of mcOps.
  void javaSetOp();
  // Parts of fileOps.
  void modListOps();
  void configOps();
  // Part of gameChatOps.
  void gameAIOps();
};

// Binds the server-creation fields (`createFields`) into a request.
void bindCreateReq(ops::ArgReader& in, inst::CreateReq* out);

// The SHA-256 of a whole file as 64 lower-case hex digits; "无" when it cannot be read.
std::string fileHash(const std::string& path);

// The answer of an operation that started `task` on `worker`: {"taskId": <id>}, the
// worker detached. When the system gave no thread, the task fails and so does the
// request (code 503), saying that `what` did not start.
ops::Output taskStarted(tasks::Task& task, Result<std::thread> worker, std::string_view what);

// `text` with "：在线的 <n> 人会掉线" appended when n players are online, else `text`.
std::string onlineWarning(const inst::Instance& in, std::string_view text);

}  // namespace th::ops::catalog
