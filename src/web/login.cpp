// The LAN login route: POST /api/login with {"password": "..."}.

#include <thread>

#include "app/config.h"
#include "util/password.h"
#include "web/call.h"
#include "web/envelope.h"
#include "web/exchange.h"
#include "web/guard.h"
#include "web/server.h"

namespace th::web {

namespace {

struct LoginBody {
  std::string password;
};
void FromArgs(ops::ArgReader& in, LoginBody* out) { in.Get("password", &out->password); }

}  // namespace

void Server::handleLogin(Exchange& ex) {
  // Another site's page in the owner's browser could otherwise guess the password: it
  // can send a form or text/plain without asking, but no JSON and no Origin of ours.
  if (!JSONContentType(ex.req) || !SameOriginWrite(ex.req)) {
    return writeErr(ex.res, 403, Error("拒绝了来自其他网页的请求"));
  }
  // The body is read before the limiter is asked, so that a slot is held only while a
  // complete body's password is checked: a body still arriving holds none. Anyone may
  // send one, so it must arrive whole within a short time, however its pace goes.
  if (ex.req.body != nullptr) ex.req.body->Within(options_.login_body_time);
  LoginBody body;
  if (Status s = readJSON(ex, &body, kMaxLoginBody); !s) {
    if (s.error().code() == 413) return writeErr(ex.res, 413, Error("请求太大"));
    return writeErr(ex.res, 400, s.error());
  }
  app::Config cfg = app::GetConfig();
  const std::string stored = cfg.accessPasswordHash;
  if (stored.empty()) return writeErr(ex.res, 400, Error("未启用远程访问"));

  // The slot is given back only after the reply is decided and written, so a wrong
  // password keeps its address busy through the delay.
  std::function<void()> release = sessions_.acquireLogin(ex.RemoteIP());
  if (!release) return writeErr(ex.res, 429, Error("请求太频繁，稍等几秒再试"));
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } hold{std::move(release)};

  if (!checkPassword(stored, body.password)) {
    sessions_.LoginFailed(ex.RemoteIP());
    std::this_thread::sleep_for(options_.login_delay);
    return writeErr(ex.res, 401, Error("密码错误"));
  }
  sessions_.LoginSucceeded(ex.RemoteIP());
  if (!stored.starts_with("$2")) {
    // The older SHA-256 form is replaced by bcrypt, unless a new password was set in
    // the meantime. Failures keep the old hash; the login still succeeds.
    if (Result<std::string> hash = util::BcryptHash(body.password); hash) {
      (void)app::UpdateConfig([&](app::Config& c) -> Status {
        if (c.accessPasswordHash == stored) c.accessPasswordHash = *hash;
        return Ok();
      });
    }
  }
  std::string value = sessions_.syncSession(app::GetConfig());
  ex.res.SetHeader("Set-Cookie",
                   std::string(kSessionCookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Lax");
  writeJSON(ex.res, OrderedJson("ok"));
}

}  // namespace th::web
