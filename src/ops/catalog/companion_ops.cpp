/*
 * Connects the instance manager, the companion service and the chat AI. companionInstances answers
 * the service's questions about instances by looking each one up in the manager on every call.
 * NewCompanion puts that adapter and the client name into the service's Deps before `adjust` may
 * change them. chatCompanionsOf and chatFinished translate the service's results and finish events
 * into the chat AI's types field by field. The manager is held by reference and the service by
 * shared pointer, so both must stay alive while the adapters are in use.
 */
#include "ops/catalog/companion_ops.h"

#include "chatai/companions.h"
#include "companion/texts.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "procutil/console.h"
#include "update/update.h"

namespace th::ops::catalog {

Result<companion::InstInfo> companionInstances::Info(const std::string& name) {
  auto in = mgr_.Get(name);
  if (!in) return in.error();
  // One snapshot serves every settings field, so name, core, version and build come from the same
  // moment even if the settings change meanwhile; status, players and PID are read live
  // afterwards.
  const inst::Settings s = (*in)->SettingsSnapshot();
  return companion::InstInfo{.Name = s.Name,
                             .Dir = (*in)->Dir,
                             .Core = s.Core,
                             .MC = s.MC,
                             .Build = s.Build,
                             .Status = (*in)->Status(),
                             .Online = (*in)->OnlinePlayers(),
                             .PID = (*in)->PID()};
}

void companionInstances::Log(const std::string& name, const std::string& text) {
  auto in = mgr_.Get(name);
  // Nothing is reported back: a lookup error or a missing console silently drops the text.
  if (in && (*in)->Console) (*in)->Console->Append(text);
}

std::vector<std::string> companionInstances::Names() {
  std::vector<std::string> out;
  for (const auto& in : mgr_.List()) out.push_back(in->Name);
  return out;
}

std::string companionClientName() { return "Tarnhold " + std::string(update::kVersion); }

std::shared_ptr<companion::Service> NewCompanion(
    inst::Manager& mgr, std::function<void(const companion::Finished&)> onFinish,
    const std::function<void(companion::Deps&)>& adjust) {
  // The defaults are set before `adjust` runs, so `adjust` can replace any of them, the instances
  // adapter included.
  companion::Deps deps{
      .instances = std::make_shared<companionInstances>(mgr),
      .ClientName = companionClientName(),
      .OnFinish = std::move(onFinish),
  };
  if (adjust) adjust(deps);
  return companion::New(std::move(deps));
}

namespace {

// Copies a service companion into the chat AI's shape; without a task the title is the empty
// string, otherwise TaskTitle gets a pointer to the held task.
chatai::Companion chatCompanion(const companion::Companion& c) {
  return chatai::Companion{.ID = c.id,
                           .Name = c.name,
                           .Owner = c.owner,
                           .Dim = c.dim,
                           .X = c.x,
                           .Y = c.y,
                           .Z = c.z,
                           .Health = c.health,
                           .MaxHealth = c.maxHealth,
                           .State = c.state,
                           .Task = c.task ? companion::TaskTitle(&*c.task) : ""};
}

class chatCompanionsOf final : public chatai::Companions {
 public:
  explicit chatCompanionsOf(std::shared_ptr<companion::Service> svc) : svc_(std::move(svc)) {}

  Result<chatai::ActResult> Act(std::stop_token stop, const std::string& inst,
                                const std::string& op, const OrderedJson& args,
                                const chatai::Origin& origin) override {
    // The stop token is forwarded so the chat side can cancel the service call; the origin is
    // rebuilt field by field because the two Origin types differ.
    auto r = svc_->Act(std::move(stop), inst, op, args,
                       companion::Origin{.Player = origin.Player, .Companion = origin.Companion});
    // A failed call returns the service's error unchanged; only a successful call is translated.
    if (!r) return r.error();
    chatai::ActResult out{
        .Reply = r->reply.body, .OK = r->ok, .Code = r->code, .Error = r->error, .Sent = r->sent};
    // Companion and Task stay unset unless the service's result holds them.
    if (r->companion) out.Companion = chatCompanion(*r->companion);
    if (r->task) {
      out.Task = chatai::TaskRef{
          .ID = r->task->id, .Timeout = r->task->timeout, .Title = companion::TaskTitle(&*r->task)};
    }
    return out;
  }

  chatai::LiveSet Live(const std::string& inst) override {
    auto v = svc_->Live(inst);
    // Any service error yields a default LiveSet, so Live is not set to true and no companions are
    // listed.
    if (!v) return {};
    chatai::LiveSet out{.Ops = v->ops, .Live = true};
    for (const companion::Companion& c : v->companions) out.Companions.push_back(chatCompanion(c));
    return out;
  }

 private:
  const std::shared_ptr<companion::Service> svc_;
};

}  // namespace

std::shared_ptr<chatai::Companions> chatCompanions(std::shared_ptr<companion::Service> svc) {
  // A null service gives a null adapter rather than one that would fail on every call.
  if (!svc) return nullptr;
  return std::make_shared<chatCompanionsOf>(std::move(svc));
}

chatai::Finished chatFinished(const companion::Finished& f) {
  return chatai::Finished{
      .Inst = f.inst,
      .Origin = chatai::Origin{.Player = f.origin.Player, .Companion = f.origin.Companion},
      .Companion = f.companion,
      .TaskID = f.taskID,
      .Op = f.op,
      .Result = f.result,
      .Text = f.text};
}

}  // namespace th::ops::catalog
