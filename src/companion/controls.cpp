// The interface's controls of companions over a live link: spawn, despawn, stop, and
// the look-up of one companion.
#include <fmt/format.h>
#include <re2/re2.h>

#include "companion/service.h"
#include "companion/service_room.h"
#include "companion/status.h"
#include "ops/error.h"
#include "util/text.h"

namespace th::companion {

namespace {

// A missing or null key gives an empty list. A value that is not an array, or any element that is
// not an integer, gives a 502 error.
Result<std::vector<int64_t>> idList(const Response& r, const char* key) {
  std::vector<int64_t> out;
  auto it = r.body.find(key);
  if (it == r.body.end() || it->is_null()) return out;
  if (!it->is_array()) return Error(fmt::format("伙伴模组的回复里 {} 不是列表", key), 502);
  for (const OrderedJson& v : *it) {
    if (!v.is_number_integer()) return Error(fmt::format("伙伴模组的回复里 {} 不是列表", key), 502);
    out.push_back(v.get<int64_t>());
  }
  return out;
}

}  // namespace

// An error with an OpError detail becomes a 400, and a cancel passes through unchanged. Every
// other error becomes a 502.
Error Service::opErr(const Error& err) {
  if (err.DetailOf<OpError>() != nullptr) return ops::Wrap(400, err);
  if (err.Is(ErrCanceled)) return err;
  return ops::Wrap(502, err);
}

// Returns 404 when d_.instances does not know the name, and 409 when liveClient returns nothing
// for it.
Result<std::shared_ptr<Client>> Service::mustLive(const std::string& name) {
  auto info = d_.instances->Info(name);
  if (!info) return ops::Wrap(404, info.error());
  auto c = liveClient(name);
  if (!c) return Error("现在没连着伙伴模组：要先开服、打开伙伴，等连上以后再试", 409);
  return c;
}

// Looks the companion up in rooms_ under mu_ without touching the link, and returns a copy of the
// entry.
std::optional<Companion> Service::CompanionByID(const std::string& name, int64_t id) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(name);
  if (it == rooms_.end()) return std::nullopt;
  auto c = it->second->comps.find(id);
  if (c == it->second->comps.end()) return std::nullopt;
  return c->second;
}

Result<Companion> Service::Spawn(std::stop_token ctx, const std::string& server,
                                 const std::string& rawName, const std::string& rawOwner,
                                 const std::string& rawNear) {
  const std::string name(util::TrimSpace(rawName)), owner(util::TrimSpace(rawOwner)),
      near(util::TrimSpace(rawNear));
  if (Status s = CheckName(name); !s) return ops::Wrap(400, s.error());
  // The static pattern is built once, on the first call. Owner and near are tested against it only
  // when they are not empty, and empty ones are left out of args.
  static const RE2 player("^[A-Za-z0-9_.]{1,20}$");
  for (const std::string* p : {&owner, &near}) {
    if (!p->empty() && !RE2::FullMatch(*p, player)) {
      return Error(fmt::format("玩家名「{}」不对：要 1–20 个字母、数字、_、.", *p), 400);
    }
  }
  auto client = mustLive(server);
  if (!client) return client.error();
  OrderedJson args{{"name", name}};
  if (!owner.empty()) args["owner"] = owner;
  if (!near.empty()) args["near"] = near;
  auto r = (*client)->Call(ctx, "spawn", args);
  if (!r) return opErr(r.error());
  // A reply without an "info" object is a 502 error, even though the call itself succeeded.
  auto info = r->body.find("info");
  if (info == r->body.end() || !info->is_object()) {
    return Error("伙伴模组的回复里没有伙伴的信息", 502);
  }
  auto c = DecodeCompanion(*info);
  if (!c) return ops::Wrap(502, c.error());
  return c;
}

Result<std::vector<int64_t>> Service::Despawn(std::stop_token ctx, const std::string& server,
                                              int64_t id, bool all, bool drop) {
  // An id of zero or less is rejected unless `all` is set. When `all` is set, the id is not sent.
  if (!all && id <= 0) return Error("要说清楚移除哪个伙伴（companion），或者 all", 400);
  auto client = mustLive(server);
  if (!client) return client.error();
  OrderedJson args{{"drop", drop}};
  if (all) {
    args["all"] = true;
  } else {
    args["companion"] = id;
  }
  auto r = (*client)->Call(ctx, "despawn", args);
  if (!r) return opErr(r.error());
  return idList(*r, "removed");
}

Result<std::vector<int64_t>> Service::StopTasks(std::stop_token ctx, const std::string& server,
                                                int64_t id, bool all) {
  if (!all && id <= 0) return Error("要说清楚停下哪个伙伴（companion），或者 all", 400);
  auto client = mustLive(server);
  if (!client) return client.error();
  // With `all`, only {"all": true} is sent and the id is not used.
  OrderedJson args = all ? OrderedJson{{"all", true}} : OrderedJson{{"companion", id}};
  auto r = (*client)->Call(ctx, "stop", args);
  if (!r) return opErr(r.error());
  return idList(*r, "stopped");
}

}  // namespace th::companion
