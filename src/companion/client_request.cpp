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
  if (Status s = Send(live, kRequest, *text, kWriteLimit); !s) {
    withdraw();
    live->Close();  // ends the link; the client reconnects
    return Error::Wrap("指令没发出去：" + s.error().message(), s.error());
  }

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
    return waiter->reply.has_value() || stop.stop_requested() || ctx.stop_requested();
  });
  if (waiter->reply) return std::move(*waiter->reply);
  lock.unlock();
  withdraw();
  if (stop.stop_requested()) return Error("已停止连接伙伴模组");
  if (ctx.stop_requested()) return ErrCanceled;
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
