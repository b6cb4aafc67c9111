/*
 * Runs one HTTP exchange and sorts its failures into refusals, cancellations and network errors,
 * and provides the body consumers built on it. exchange streams through dl::Client with a sink:
 * on_head records the status and headers, and on_data passes 2xx bodies to on_body but collects
 * other bodies, capped, for the refusal. After Stream returns, what arrived decides the error.
 * getAll and readAll read a whole body. attempt ties the caller's stop token and an idle watchdog
 * to one stop source, and sseBody feeds streamed bodies into an sseReader.
 */
#include <charconv>
#include <cmath>

#include "ai/rawjson.h"
#include "ai/wire.h"
#include "util/text.h"

namespace th::ai {

const th::Error errStopRead = th::Error::Fixed("读取结束");

namespace {

bool Is2xx(int status) { return status >= 200 && status < 300; }

}  // namespace

exchangeResult exchange(dl::Client& http, const dl::HttpRequest& req, std::string_view key,
                        const std::function<Status(std::string_view)>& on_body) {
  bool head = false;
  int status = 0;
  dl::Headers headers;
  std::string errbody;
  // own holds an error raised by this sink itself, so it can be told apart from the transport
  // error in r.
  std::optional<th::Error> own;
  dl::BodySink sink{
      .on_head =
          [&](const dl::HttpResponse& h) {
            head = true;
            status = h.status;
            headers = h.headers;
            return true;
          },
      .on_data = [&](std::string_view chunk) -> Status {
        if (Is2xx(status)) {
          Status st = on_body(chunk);
          if (!st) own = st.error();
          return st;
        }
        // substr takes only what fits, e.g. with 60 KiB held a 10 KiB chunk adds 4 KiB and the
        // read stops.
        errbody.append(chunk.substr(0, kMaxErrorBody - errbody.size()));
        if (errbody.size() >= kMaxErrorBody) {
          own = errStopRead;
          return errStopRead;
        }
        return Ok();
      }};
  auto r = http.Stream(req, sink);
  exchangeResult out;
  out.status = status;
  // A refusal is built from its status and collected body, even when the read was cut short or
  // failed.
  if (head && !Is2xx(status)) {
    out.err = apiError(status, headers, errbody, key).ToError();
    return out;
  }
  if (head) {
    out.head2xx = true;
    // The consumer's own error wins over the transport error it caused, and errStopRead counts as
    // a normal end.
    if (own) {
      if (!own->Is(errStopRead)) out.err = own;
    } else if (!r) {
      out.err = r.error();
    }
    return out;
  }
  // Without a head the failure happened before any reply arrived.
  if (!r) {
    if (req.stop.stop_requested()) {
      out.err = ErrCanceled;
    } else {
      // The key is masked in case the transport's text contains it.
      out.err = netError(maskKey(r.error().message(), key));
    }
  }
  return out;
}

Status readAll::operator()(std::string_view chunk) const {
  if (out->size() + chunk.size() > kMaxBody) return th::Error("响应太大");
  out->append(chunk);
  return Ok();
}

th::Result<std::string> getAll(dl::Client& http, const dl::HttpRequest& req, std::string_view key) {
  std::string body;
  exchangeResult x = exchange(http, req, key, readAll{&body});
  // A failed read after a 2xx head is reported like cutErr, but without a watchdog.
  if (x.err && x.head2xx) {
    if (req.stop.stop_requested()) return ErrCanceled;
    return netError(maskKey(x.err->message(), key));
  }
  if (x.err) return *x.err;
  return body;
}

th::Error cutErr(std::stop_token stop, const watchdog& wd, const th::Error& err,
                 std::string_view key) {
  // Idleness is checked first because the watchdog's cancel in attempt also requests a stop on the
  // same source.
  if (wd.Fired()) return netError("长时间没有收到新数据");
  if (stop.stop_requested()) return ErrCanceled;
  return netError(maskKey(err.message(), key));
}

th::Error noWatchdog(const th::Error& cause) {
  return th::Error::Wrap("没有向服务商发出请求：" + cause.message(), cause);
}

attempt::attempt(std::stop_token caller, Duration limit) {
  // fwd passes a stop of the caller's token on to src; under std::stop_callback it runs at once if
  // the caller has already stopped.
  fwd.emplace(caller, std::function<void()>([this] { src.request_stop(); }));
  wd.emplace(limit, [this] { src.request_stop(); });
}

attempt::~attempt() {
  // The watchdog thread is joined before the members are destroyed, then src is stopped to end
  // anything still holding its token.
  wd->stop();
  src.request_stop();
}

sseBody::sseBody(watchdog& w, sseReader::EventFn fn) : wd(w), on_event(std::move(fn)) {}

Status sseBody::operator()(std::string_view chunk) {
  if (!chunk.empty()) wd.kick();
  // head keeps the first 64 KiB so a plain error document can be recognised later.
  if (head.size() < kMaxErrorBody) head.append(chunk.substr(0, kMaxErrorBody - head.size()));
  total += chunk.size();
  // The total is checked before parsing, so a body past 256 MiB fails whatever it contains.
  if (total > kMaxStream) return th::Error("响应太大");
  return reader.Feed(chunk, on_event);
}

}  // namespace th::ai
