// Requests over a live link: numbered per client, matched to their responses by id, and
// never waiting longer than the request wait.
#include <fmt/format.h>

#include "companion/client.h"
#include "companion/client_text.h"
#include "companion/frames.h"
#include "platform/local_conn.h"

namespace th::companion {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWriteLimit = std::chrono::seconds(3);

Error NotSent(const Error& why) { return Error::Wrap("指令没发出去：" + why.message(), why); }

Error LostInFlight(const Error& why) {
  return Errorf("还没收到回复，和伙伴模组的连接就断了（{}）。这条指令可能已经执行，也可能没有。",
                why.message());
}

}  // namespace

Result<Response> Client::Request(std::stop_token ctx, const std::string& op,
                                 const OrderedJson& args) {
  OrderedJson msg = args.is_object() ? args : OrderedJson::object();
  auto waiter = std::make_shared<Waiter>();
  Conn live;
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (!live_) return Error("伙伴模组还没连上");
    id = ++last_id_;
    waiters_[id] = waiter;
    live = live_;
  }
  auto withdraw = [this, id] {
    std::lock_guard lock(mu_);
    waiters_.erase(id);
  };
  msg["id"] = id;
  msg["op"] = op;
  auto text = util::DumpStrict(msg);
  if (!text) {
    withdraw();
    return text.error();
  }
  if (text->size() > kMaxPayload) {
    withdraw();
    return Errorf("指令太长：{} 字节", text->size());
  }
  const Status sent = Send(live, kRequest, *text, kWriteLimit);
  if (!sent && sent.error().Is(platform::ErrConnDeadline)) {
    // The mod stopped reading: nothing better will come, so the link ends here.
    withdraw();
    live->Close();  // ends the link; the client reconnects
    return NotSent(sent.error());
  }
  // Any other failure means the mod has gone or the link is ending: the end of the link
  // answers this request with its own reason, as it answers the requests in flight.

  const std::stop_token stop = stop_.get_token();
  auto wake = [&waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->cv.notify_all();
  };
  // Registered before the waiter's lock is taken: either may run at once.
  std::stop_callback on_stop(stop, wake);
  std::stop_callback on_cancel(ctx, wake);
  const SteadyTime until = Clock::now() + opt_.timings.requestWait;
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait_until(lock, until, [&] {
    return waiter->Answered() || stop.stop_requested() || ctx.stop_requested();
  });
  if (waiter->reply) return std::move(*waiter->reply);
  if (waiter->lost) return sent ? LostInFlight(*waiter->lost) : NotSent(*waiter->lost);
  lock.unlock();
  withdraw();
  if (stop.stop_requested()) return Error("已停止连接伙伴模组");
  if (ctx.stop_requested()) return ErrCanceled;
  if (!sent) return NotSent(sent.error());
  return Errorf("伙伴模组 {} 没有回复（服务器可能很卡）。这条指令可能已经执行，也可能没有。",
                GoDuration(opt_.timings.requestWait, std::chrono::seconds(1)));
}

Result<Response> Client::Call(std::stop_token ctx, const std::string& op, const OrderedJson& args,
                              const std::function<Status(const OrderedJson& body)>& decode) {
  auto r = Request(std::move(ctx), op, args);
  if (!r) return r.error();
  if (!r->ok) return OpErrorOf(op, std::move(*r));
  if (decode) {
    if (Status s = decode(r->body); !s) {
      return Error::Wrap("伙伴模组的回复读不懂：" + s.error().message(), s.error());
    }
  }
  return r;
}

void Client::OnResponse(const std::string& payload) {
  auto r = DecodeResponse(payload);
  if (!r) return;
  std::optional<int64_t> id = ResponseID(*r);
  if (!id) return;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(*id);
    if (it == waiters_.end()) return;  // nobody waits any more
    waiter = std::move(it->second);
    waiters_.erase(it);
  }
  waiter->Deliver(std::move(*r));
}

}  // namespace th::companion
