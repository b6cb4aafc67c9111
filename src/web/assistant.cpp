// The assistant's session routes and the routes through which people list, confirm and
// reject the proposals that AI callers filed.

#include "web/assistant.h"

#include "ops/args.h"
#include "ops/error.h"
#include "ops/raw_json.h"
#include "ops/registry.h"
#include "util/text.h"
#include "web/envelope.h"
#include "web/exchange.h"
#include "web/http.h"

namespace th::web {

namespace {

struct CreateBody {
  std::string inst;
};
void FromArgs(ops::ArgReader& in, CreateBody* out) { in.Get("inst", &out->inst); }
struct SendBody {
  std::string text;
  bool attach = false;
};
void FromArgs(ops::ArgReader& in, SendBody* out) { in.Get("text", &out->text).Get("attach", &out->attach); }
struct ConfirmBody {
  bool ack = false;
  bool consent = false;
};
void FromArgs(ops::ArgReader& in, ConfirmBody* out) { in.Get("ack", &out->ack).Get("consent", &out->consent); }
struct RejectBody {
  std::string reason;
};
void FromArgs(ops::ArgReader& in, RejectBody* out) { in.Get("reason", &out->reason); }

// Decodes the body into a record; an empty body leaves the record as it is.
template <typename T>
th::Status body(Exchange& ex, T* target) {
  Result<std::string> text = ex.ReadBody(kMaxJSONBody);
  if (!text) return text.error();
  std::string_view t = util::TrimSpace(*text);
  if (t.empty()) return Ok();
  auto bad = [](std::string_view why) { return ops::Errorf(400, "请求体不是合法的 JSON：{}", why); };
  ops::RawValue v;
  ops::RawParseError err;
  if (!ops::ParseRaw(t, &v, &err)) return bad(err.message);
  if (v.is_null()) return Ok();
  if (!v.is_object()) return bad("应为 JSON 对象");
  if (th::Status st = ops::Args(ops::EncodeRaw(v)).Bind(target); !st) return bad(st.error().message());
  return Ok();
}

void reply(Response& res, const OrderedJson& value, const th::Status& st) {
  if (!st) return writeErrCoded(res, st.error());
  writeJSON(res, value);
}

const th::Error& noAssistant() {
  static const th::Error* e = new th::Error("会话不存在，可能已经被删掉了", 404);
  return *e;
}

}  // namespace

th::Status canDecide(AssistantAPI* assistant, const ops::Caller& caller, const ops::Proposal& p) {
  if (assistant) {
    if (th::Status st = assistant->CanDecide(caller, p); !st) return st;
  }
  if (p.Caller.Source == ops::kSourceMCP && !caller.Local) {
    return ops::Errorf(403, "外部 AI（MCP）提出的操作只能在运行 Tarnhold 的那台电脑上确认或拒绝");
  }
  return Ok();
}

std::function<void(Server&)> AssistantRoutes(std::shared_ptr<AssistantAPI> a) {
  return [a](Server& srv) {
    Server* s = &srv;
    // Runs `fn` with the assistant, or answers 404 when there is none.
    auto with = [a](auto fn) {
      return [a, fn](Exchange& ex) {
        if (!a) return writeErrCoded(ex.res, noAssistant());
        fn(ex, Server::callerOf(ex.req));
      };
    };
    s->Handle("GET /api/assistant", with([a](Exchange& ex, const ops::Caller& c) { writeJSON(ex.res, a->Status(c)); }));
    s->Handle("GET /api/assistant/sessions", with([a](Exchange& ex, const ops::Caller& c) {
                auto r = a->List(c);
                reply(ex.res, r ? *r : OrderedJson(), r ? Ok() : th::Status(r.error()));
              }));
    s->Handle("POST /api/assistant/sessions", with([a](Exchange& ex, const ops::Caller& c) {
                CreateBody b;
                if (th::Status st = body(ex, &b); !st) return writeErrCoded(ex.res, st.error());
                auto r = a->Create(c, b.inst);
                reply(ex.res, r ? *r : OrderedJson(), r ? Ok() : th::Status(r.error()));
              }));
    s->Handle("DELETE /api/assistant/sessions", with([a](Exchange& ex, const ops::Caller& c) {
                auto r = a->Clear(c);
                reply(ex.res, r ? OrderedJson{{"deleted", *r}} : OrderedJson(), r ? Ok() : th::Status(r.error()));
              }));
    s->Handle("GET /api/assistant/sessions/{id}", with([a](Exchange& ex, const ops::Caller& c) {
                auto r = a->Get(c, ex.PathValue("id"));
                reply(ex.res, r ? *r : OrderedJson(), r ? Ok() : th::Status(r.error()));
              }));
    s->Handle("DELETE /api/assistant/sessions/{id}", with([a](Exchange& ex, const ops::Caller& c) {
                reply(ex.res, "ok", a->Delete(c, ex.PathValue("id")));
              }));
    s->Handle("POST /api/assistant/sessions/{id}/messages", with([a](Exchange& ex, const ops::Caller& c) {
                SendBody b;
                if (th::Status st = body(ex, &b); !st) return writeErrCoded(ex.res, st.error());
                reply(ex.res, "ok", a->Send(c, b.attach, ex.PathValue("id"), b.text));
              }));
    s->Handle("POST /api/assistant/sessions/{id}/context", with([a, s](Exchange& ex, const ops::Caller& c) {
                auto watching = s->WatchClient(ex);
                auto r = a->Context(ex.stop(), ex.PathValue("id"), c);
                watching.reset();
                reply(ex.res, r ? *r : OrderedJson(), r ? Ok() : th::Status(r.error()));
              }));
    s->Handle("POST /api/assistant/sessions/{id}/stop", with([a](Exchange& ex, const ops::Caller& c) {
                reply(ex.res, "ok", a->Stop(c, ex.PathValue("id")));
              }));
    s->Handle("POST /api/assistant/sessions/{id}/continue", with([a](Exchange& ex, const ops::Caller& c) {
                reply(ex.res, "ok", a->Continue(c, ex.PathValue("id")));
              }));
    s->Handle("GET /api/assistant/sessions/{id}/events", [s](Exchange& ex) { s->handleAssistantEvents(ex); });
    s->Handle("GET /api/assistant/sessions/{id}/sent", with([a](Exchange& ex, const ops::Caller& c) {
                auto r = a->Sent(c, ex.PathValue("id"), ex.Query("item"), ex.Query("tool"));
                reply(ex.res, r ? OrderedJson{{"text", *r}} : OrderedJson(), r ? Ok() : th::Status(r.error()));
              }));
    s->Handle("GET /api/ops/proposals", [a, s](Exchange& ex) {
      ops::Caller c = Server::callerOf(ex.req);
      OrderedJson list = OrderedJson::array();
      for (const ops::Proposal& p : s->registry().Pending(ex.Query("session"))) {
        if (!canDecide(a.get(), c, p)) continue;
        OrderedJson j;
        ops::to_json(j, p);
        list.push_back(std::move(j));
      }
      writeJSON(ex.res, list);
    });
    s->Handle("POST /api/ops/proposals/{id}/confirm", [a, s](Exchange& ex) {
      ConfirmBody b;
      if (th::Status st = body(ex, &b); !st) return writeErrCoded(ex.res, st.error());
      ops::Caller c = Server::callerOf(ex.req);
      std::string id = ex.PathValue("id");
      if (auto p = s->registry().Proposal(id)) {
        if (th::Status st = canDecide(a.get(), c, *p); !st) return writeErrCoded(ex.res, st.error());
      }
      auto watching = s->WatchClient(ex);
      ops::Output out = s->registry().ConfirmWith(ops::Context{.stop = ex.stop()}, id, b.ack, b.consent, c);
      watching.reset();
      if (!out.ok()) return writeErrCoded(ex.res, *out.err);
      writeJSON(ex.res, out.value);
    });
    s->Handle("POST /api/ops/proposals/{id}/reject", [a, s](Exchange& ex) {
      RejectBody b;
      if (th::Status st = body(ex, &b); !st) return writeErrCoded(ex.res, st.error());
      ops::Caller c = Server::callerOf(ex.req);
      std::string id = ex.PathValue("id");
      if (auto p = s->registry().Proposal(id)) {
        if (th::Status st = canDecide(a.get(), c, *p); !st) return writeErrCoded(ex.res, st.error());
      }
      reply(ex.res, "ok", s->registry().Reject(c, id, b.reason));
    });
    s->Handle("PUT /api/ai/assistant", [s](Exchange& ex) { s->Do(ex, "ai.assistant.set", Server::bodyArgs(ex, {})); });
  };
}

}  // namespace th::web
