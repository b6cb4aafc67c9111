// The client's life: start, Send, the reconnect loop and its give-up rules, Stop and the
// state snapshot. One attempt (dial, greeting, streaming) is link_session.cpp.
#include "bridge/link.h"

#include <fmt/format.h>

#include "platform/local_conn.h"
#include "util/duration_text.h"
#include "util/thread_start.h"

namespace th::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// With 960-sample blocks at 48 kHz, 10 blocks hold 200 ms of audio.
constexpr size_t kQueueBlocks = 10;
// A run of quiet failures is logged again this often.
constexpr int kLogEvery = 30;

void FillDefault(Millis* v, Millis fallback) {
  if (v->count() <= 0) *v = fallback;
}

// Only durations are filled; dial, CheckPort and Logf stay as given.
Options WithDefaults(Options o) {
  const Options d;
  FillDefault(&o.Grace, d.Grace);
  FillDefault(&o.BusyWait, d.BusyWait);
  FillDefault(&o.RetryDelay, d.RetryDelay);
  FillDefault(&o.pingEvery, d.pingEvery);
  FillDefault(&o.readIdle, d.readIdle);
  FillDefault(&o.writeIdle, d.writeIdle);
  return o;
}

}  // namespace

// rttMs appears only when nonzero; sent, dropped and connects always appear.
OrderedJson ToJson(const State& s) {
  OrderedJson j{{"phase", s.Phase}, {"since", util::FormatRFC3339Nano(s.Since)}};
  if (!s.Addr.empty()) j["addr"] = s.Addr;
  if (!s.ModVersion.empty()) j["modVersion"] = s.ModVersion;
  if (s.Status) j["status"] = ToJson(*s.Status);
  if (s.RTTMs != 0) j["rttMs"] = s.RTTMs;
  j["sent"] = s.Sent;
  j["dropped"] = s.Dropped;
  j["connects"] = s.Connects;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  if (s.Busy) j["busy"] = true;
  return j;
}

Client::Client(Options options) : opt_(WithDefaults(std::move(options))) {
  state_.Since = util::WallClock().Now();
}

std::unique_ptr<Client> Client::Start(Options options) {
  std::unique_ptr<Client> c(new Client(std::move(options)));
  // The thread gets a raw pointer; the destructor joins it before the client goes away.
  Result<std::thread> started = util::StartThread([raw = c.get()] { raw->run(); });
  if (started) {
    c->thread_ = std::move(*started);
    return c;
  }
  // Without its thread the link can never be tried again: it ends here, and Stop and
  // Done find it ended.
  c->giveUp(Error::Wrap("没能开始连接桥接模组：" + started.error().message(), started.error()));
  // done_ fires at once, so Stop's wait returns without a thread to join.
  c->done_.request_stop();
  return c;
}

Client::~Client() {
  Stop("");
  if (thread_.joinable()) thread_.join();
}

bool Client::Send(std::span<const int16_t> samples) {
  if (!live_.load()) {
    // Sound offered before the first live connection was never going anywhere: it is
    // kept apart so that a healthy link shows no drops from its first seconds.
    if (ever_live_.load()) {
      addDropped(1);
    } else {
      early_.fetch_add(1);
    }
    return false;
  }
  std::vector<int16_t> block(samples.begin(), samples.end());
  uint64_t dropped = 0;
  bool queued = false;
  {
    std::lock_guard lock(queue_mu_);
    // At most two passes: a full queue of 10 loses its oldest block on the first pass and takes
    // the new one on the second, counting one drop.
    for (int i = 0; i < 2 && !queued; ++i) {
      if (queue_.size() < kQueueBlocks) {
        queue_.push_back(std::move(block));
        queued = true;
      } else {
        queue_.pop_front();
        ++dropped;
      }
    }
  }
  if (queued) queue_cv_.notify_all();
  addDropped(dropped + (queued ? 0 : 1));
  return queued;
}

State Client::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<Error> Client::Err() const {
  std::lock_guard lock(mu_);
  return final_;
}

void Client::Stop(const std::string& reason) {
  // Only the first call stores its reason and signals; later calls only wait. making_ is copied
  // under mu_ and closed after the lock is released.
  std::call_once(stopping_, [&] {
    Conn making;
    {
      std::lock_guard lock(mu_);
      stop_reason_ = reason;
      making = making_;
    }
    stop_.request_stop();
    dialing_.request_stop();
    if (making) making->Close();  // breaks a greeting in progress
    queue_cv_.notify_all();
  });
  // On the link's own thread, waiting for done_ would never end, so the call returns at once.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false, so the wait returns only when done_ is stopped.
  cv.wait(lock, done_.get_token(), [] { return false; });
}

void Client::giveUp(const Error& err) {
  {
    std::lock_guard lock(mu_);
    // final_ is stored before the phase becomes stopped, so whoever sees stopped in State finds
    // the reason in Err.
    final_ = err;
  }
  setPhase(kStopped, err.message());
  log("放弃连接桥接模组：" + err.message());
}

void Client::setPhase(std::string_view phase, const std::string& error) {
  {
    std::lock_guard lock(mu_);
    if (state_.Phase != phase) {
      state_.Phase = std::string(phase);
      state_.Since = util::WallClock().Now();
    }
    if (!error.empty()) state_.LastError = error;
  }
  // live_ follows every call, even one that leaves the phase unchanged.
  live_.store(phase == kLive);
}

void Client::addDropped(uint64_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  state_.Dropped += n;
}

bool Client::sleep(Millis d) {
  if (d.count() <= 0) return !stop_.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // True only when the whole delay passed with no stop request.
  return !cv.wait_for(lock, stop_.get_token(), d, [] { return false; }) && !stop_.stop_requested();
}

void Client::drop(bool count) {
  size_t n = 0;
  {
    std::lock_guard lock(queue_mu_);
    n = queue_.size();
    queue_.clear();
  }
  if (count) addDropped(n);
}

void Client::log(const std::string& line) const {
  if (opt_.Logf) opt_.Logf(line);
}

void Client::run() {
  struct Leave {
    Client* c;
    // On every way out of run, queued blocks are counted as drops and done_ fires.
    ~Leave() {
      c->drop(true);
      c->done_.request_stop();
    }
  } leave{this};
  const auto stopped = [this] { setPhase(kStopped, ""); };

  // ceil turns a remaining 0.4 ms into a 1 ms wait rather than none.
  if (opt_.NotBefore != SteadyTime{} &&
      !sleep(std::chrono::ceil<Millis>(opt_.NotBefore - Clock::now())))
    return stopped();
  std::optional<SteadyTime> failing_since;
  int failures = 0;
  bool ever_live = false;
  for (;;) {
    Attempt a = session();
    if (stop_.stop_requested()) return stopped();
    // After a live session the failure clock restarts, so Grace and BusyWait count from its end.
    if (a.live) {
      failing_since.reset();
      failures = 0;
      ever_live = true;
    }
    if (!failing_since) failing_since = Clock::now();
    const auto elapsed = Clock::now() - *failing_since;

    const ModError* refused = a.err.DetailOf<ModError>();
    const bool busy = refused != nullptr && refused->Code == 3;
    std::optional<Error> give_up;
    // The order decides: fatal ends at once; busy (code 3) ends only before the first live
    // session, past BusyWait; a configuration error or another refusal ends past Grace even after
    // live; anything else ends past Grace only if never live. With Grace 10 s, RetryDelay 1.5 s
    // and attempts that fail at once, the eighth attempt is the first past Grace.
    if (a.err.DetailOf<FatalError>() != nullptr) {
      give_up = a.err;
    } else if (busy) {
      if (!ever_live && elapsed > opt_.BusyWait) {
        give_up = Errorf("已经有别的广播连接（可能是另一台电脑上的 Tarnhold）。等了 {} 还没结束。",
                         util::GoDuration(opt_.BusyWait, std::chrono::seconds(1)));
      }
    } else if (a.err.DetailOf<ConfigError>() != nullptr || refused != nullptr) {
      if (elapsed > opt_.Grace) give_up = a.err;
    } else if (!ever_live && elapsed > opt_.Grace) {
      give_up =
          Error::Wrap(a.err.message() + "（桥接模组可能没有加载，或者音乐共享端口没打开）", a.err);
    }
    {
      std::lock_guard lock(mu_);
      state_.Busy = busy;
    }
    if (give_up) return giveUp(*give_up);
    ++failures;
    setPhase(ever_live ? kRetrying : kConnecting, a.err.message());
    // Logged after a live session, then on failures 1, 30, 60 and so on.
    if (a.live || failures == 1 || failures % kLogEvery == 0) {
      log(fmt::format("{}；{} 后重连", a.err.message(),
                      util::GoDuration(opt_.RetryDelay, Millis(100))));
    }
    if (!sleep(opt_.RetryDelay)) return stopped();
  }
}

}  // namespace th::bridge
