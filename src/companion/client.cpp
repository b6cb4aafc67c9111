// The client's life: start, the run loop with its retry delays, halt, nudge and the
// state snapshot. One session (connect, greet, stream) is client_session.cpp; requests
// are client_request.cpp.
#include "companion/client.h"

#include <fmt/format.h>

#include <cmath>

#include "companion/client_text.h"
#include "companion/frames.h"
#include "platform/local_conn.h"
#include "util/deadline.h"
#include "util/thread_start.h"

namespace th::companion {

namespace {

using Clock = std::chrono::steady_clock;

// Every retry that fails quietly in between is counted; this often one is logged again.
constexpr int kLogEvery = 30;

// Zero or negative durations count as unset.
void FillDefault(Millis* v, Millis fallback) {
  if (v->count() <= 0) *v = fallback;
}

Timings WithDefaults(Timings t) {
  const Timings d;
  FillDefault(&t.ping, d.ping);
  FillDefault(&t.readIdle, d.readIdle);
  FillDefault(&t.quickDelay, d.quickDelay);
  FillDefault(&t.quickWindow, d.quickWindow);
  FillDefault(&t.slowDelay, d.slowDelay);
  FillDefault(&t.busyDelay, d.busyDelay);
  FillDefault(&t.requestWait, d.requestWait);
  return t;
}

// Keeps the original message and cause, and attaches `detail` so that `DetailOf` can recognise the
// error kind later.
Error WithDetailOf(const Error& err, std::shared_ptr<const ErrorDetail> detail) {
  Error e = Error::Wrap(err.message(), err);
  e.WithDetail(std::move(detail));
  return e;
}

}  // namespace

Error EndErrorOf(std::string reason) {
  auto d = std::make_shared<EndError>();
  d->Reason = std::move(reason);
  Error e(d->Reason.empty() ? "伙伴模组结束了连接" : "伙伴模组结束了连接：" + d->Reason);
  e.WithDetail(std::move(d));
  return e;
}

Error ConfigErrorOf(const Error& err) { return WithDetailOf(err, std::make_shared<ConfigError>()); }

Error errFatal(const Error& err) { return WithDetailOf(err, std::make_shared<FatalError>()); }

// The return after the switch covers values outside the enum.
std::string_view PhaseName(Phase p) {
  switch (p) {
    case Phase::kConnecting:
      return "connecting";
    case Phase::kLive:
      return "live";
    case Phase::kRetrying:
      return "retrying";
    case Phase::kStopped:
      return "stopped";
  }
  return "stopped";
}

// Leaves out an empty address or last error, a false busy flag and a zero round trip. The welcome
// is not written.
OrderedJson ToJson(const State& s) {
  OrderedJson j{{"phase", PhaseName(s.phase)}, {"since", util::FormatRFC3339Nano(s.Since)}};
  if (!s.Addr.empty()) j["addr"] = s.Addr;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  if (s.Busy) j["busy"] = true;
  j["connects"] = s.Connects;
  if (s.RTTMs != 0) j["rttMs"] = s.RTTMs;
  return j;
}

Client::Client(Options options) : opt_(std::move(options)) {
  state_.Since = util::WallClock().Now();
}

Client::~Client() = default;

// Defaults are filled before construction, because `opt_` is const afterwards.
Result<std::shared_ptr<Client>> Client::Start(Options options) {
  options.timings = WithDefaults(options.timings);
  std::shared_ptr<Client> c(new Client(std::move(options)));
  // The thread keeps the client alive until the run loop ends.
  if (Status started = util::StartDetached([c] { c->Run(); }); !started) return started.error();
  return c;
}

State Client::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool Client::WaitDone(Millis limit) const { return util::WaitAny({Done()}, Clock::now() + limit); }

std::optional<Error> Client::Err() const {
  std::lock_guard lock(mu_);
  return fatal_;
}

// `Since` changes only on a real change of phase, so repeated calls keep the time the phase began.
void Client::SetPhase(Phase p) {
  if (state_.phase == p) return;
  state_.phase = p;
  state_.Since = util::WallClock().Now();
}

void Client::Log(const std::string& line) const {
  if (opt_.Logf) opt_.Logf(line);
}

// Only the first call runs. The connections are copied under `mu_`, and stops and the close happen
// after the lock is released. Only a connection still being made, not yet live, is closed here.
void Client::halt(const std::string& reason) {
  std::call_once(halted_, [&] {
    Conn making, live;
    {
      std::lock_guard lock(mu_);
      stop_reason_ = reason;
      making = making_;
      live = live_;
    }
    stop_.request_stop();
    connecting_.request_stop();
    // A live link is ended by its stream, which sends END first.
    if (making && making != live) making->Close();
  });
}

void Client::Nudge() {
  {
    std::lock_guard lock(nudge_mu_);
    nudged_ = true;
  }
  nudge_cv_.notify_all();
}

// Returns on the delay, a stop or a nudge, and a stop wins over a pending nudge. The flag is
// consumed, and a nudge sent before the sleep began is still seen.
Client::Wake Client::SleepBetweenAttempts(Millis delay) {
  std::unique_lock lock(nudge_mu_);
  nudge_cv_.wait_for(lock, stop_.get_token(), delay, [this] { return nudged_; });
  if (stop_.stop_requested()) return Wake::kStopped;
  if (nudged_) {
    nudged_ = false;
    return Wake::kNudged;
  }
  return Wake::kElapsed;
}

// The first quick window counts from Settle, or from now when Settle is the epoch. A session that
// went live restarts the quick window and the failure count. A fatal error records the error and
// stops. Any other error picks a delay: quickDelay inside the window, otherwise busyDelay after
// ERROR 3, else slowDelay.
void Client::Run() {
  const Timings& t = opt_.timings;
  SteadyTime quick_end = (opt_.Settle == SteadyTime{} ? Clock::now() : opt_.Settle) + t.quickWindow;
  int failures = 0;
  bool ever_live = false;
  for (;;) {
    Session s = RunSession();
    if (stop_.stop_requested()) {
      std::lock_guard lock(mu_);
      SetPhase(Phase::kStopped);
      break;
    }
    if (s.live) {
      quick_end = Clock::now() + t.quickWindow;
      failures = 0;
      ever_live = true;
    }
    const ModError* refused = s.err.DetailOf<ModError>();
    const bool busy = refused != nullptr && refused->Code == 3;
    if (s.err.DetailOf<FatalError>() != nullptr) {
      {
        std::lock_guard lock(mu_);
        state_.Busy = busy;
        fatal_ = s.err;
        state_.LastError = s.err.message();
        SetPhase(Phase::kStopped);
      }
      Log("不再连接伙伴模组：" + s.err.message());
      break;
    }
    const Millis delay = Clock::now() < quick_end ? t.quickDelay : busy ? t.busyDelay : t.slowDelay;
    {
      std::lock_guard lock(mu_);
      state_.Busy = busy;
      state_.LastError = s.err.message();
      SetPhase(ever_live ? Phase::kRetrying : Phase::kConnecting);
    }
    // Logs after a live link drops, on the first failure, and then every 30th: with failures at
    // 29, (29+1) % 30 is 0.
    if (s.live || failures == 0 || (failures + 1) % kLogEvery == 0) {
      Log(fmt::format("{}；{} 后重连", s.err.message(), GoDuration(delay, Millis(100))));
    }
    const Wake wake = SleepBetweenAttempts(delay);
    if (wake == Wake::kStopped) {
      std::lock_guard lock(mu_);
      SetPhase(Phase::kStopped);
      break;
    }
    if (wake == Wake::kNudged) quick_end = Clock::now() + t.quickWindow;
    ++failures;
  }
  // Signalled only after the phase is set to stopped, so a WaitDone that returns true sees the
  // final state.
  done_.request_stop();
}

}  // namespace th::companion
