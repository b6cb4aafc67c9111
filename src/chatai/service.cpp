// The service, the line hook, the rooms' lookup and threads, and the reply predicates.
#include "chatai/service.h"

#include <re2/re2.h>

#include "chatai/room.h"
#include "mclog/mclog.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::chatai {
namespace {

using namespace std::chrono_literals;

// Zero or negative durations select the default, so Options left at zero give 2 s, 5 s and 120 s.
std::chrono::milliseconds orDefault(std::chrono::milliseconds d, std::chrono::milliseconds def) {
  return d > 0ms ? d : def;
}

// Whether a line may be a chat line: the message after a log head begins with "<" or
// "[Not Secure] <". Lines with escapes or colour codes always may (cleaning comes first).
bool mayBeChat(std::string_view line) {
  if (line.find('\x1b') != std::string_view::npos || line.find("§") != std::string_view::npos) {
    return true;
  }
  // A substring test on the raw line, far cheaper than a full parse.
  return line.find("]: <") != std::string_view::npos ||
         line.find("]: [Not Secure] <") != std::string_view::npos;
}

}  // namespace

std::shared_ptr<Service> Service::New(Options o) { return std::make_shared<Service>(std::move(o)); }

Service::Service(Options o)
    : b_(std::move(o.backend)),
      ai_(std::move(o.ai)),
      reg_(o.reg),
      redact_(std::move(o.redact)),
      clock_(o.clock != nullptr ? o.clock : &util::WallClock()),
      cmdWait_(orDefault(o.cmdWait, 2s)),
      slowWait_(orDefault(o.slowWait, 5s)),
      timeout_(orDefault(o.timeout, 120s)),
      comps_(std::move(o.comps)),
      answer_(std::move(o.answer)) {}

Service::~Service() {
  // All rooms are moved out under mu_ and their threads are asked to stop before any join, so they
  // wind down together and are joined without mu_ held.
  stop_.request_stop();
  std::map<std::string, std::shared_ptr<room>> rooms;
  {
    std::lock_guard lock(mu_);
    rooms.swap(rooms_);
  }
  for (auto& [name, r] : rooms) {
    r->inboxWorker.request_stop();
    r->jobWorker.request_stop();
  }
  for (auto& [name, r] : rooms) {
    if (r->inboxWorker.joinable()) r->inboxWorker.join();
    if (r->jobWorker.joinable()) r->jobWorker.join();
  }
}

Result<std::shared_ptr<Service::room>> Service::findRoom(const std::string& inst) {
  // The folder is looked up before any lock; on failure no room is created.
  auto dir = b_->Dir(inst);
  if (!dir) return dir.error();
  std::shared_ptr<room> r;
  {
    std::lock_guard lock(mu_);
    // operator[] makes an empty slot for a new instance, filled once under mu_, so concurrent
    // lookups share one room.
    auto& slot = rooms_[inst];
    if (!slot) slot = std::make_shared<room>(this, inst);
    r = slot;
  }
  std::lock_guard lock(r->mu);
  // A room's dir starts empty, so the first lookup loads; a changed folder reloads settings and
  // replaces the in-memory state with the one read from the new folder.
  if (r->dir != *dir) r->loadLocked(*dir);
  return r;
}

void Service::room::loadLocked(const std::string& folder) {
  dir = folder;
  Settings loaded = loadSettings(folder);
  // A fresh snapshot replaces the old pointer, so a reader still holding the previous one keeps a
  // matching settings and rules pair.
  auto next = std::make_shared<Snapshot>();
  next->rules = loaded.Rules();
  next->set = std::move(loaded);
  snap = std::move(next);
  st = loadState(folder);
  dirty = false;
}

Settings Service::room::settings() {
  std::lock_guard lock(mu);
  return snap->set;
}

Mailbox<trigger>* Service::room::start() {
  std::lock_guard lock(mu);
  if (!inbox) {
    inbox = std::make_unique<Mailbox<trigger>>(kInboxSize);
    jobs = std::make_unique<Mailbox<Job>>(kJobQueueSize);
    Result<std::jthread> inboxThread = util::StartJThread([this](std::stop_token stop) {
      while (auto tr = inbox->Pop(stop)) {
        handle(*tr);
        s->busyDone();
      }
    });
    // Starts as an error so that when the inbox thread failed, the job thread is never started and
    // the cleanup branch below runs.
    Result<std::jthread> jobThread = util::ThreadStartError();
    if (inboxThread) {
      jobThread = util::StartJThread([this](std::stop_token stop) {
        while (auto job = jobs->Pop(stop)) {
          // An answer function given in the options replaces the room's own answering turn.
          if (s->answer_) {
            s->answer_(*job);
          } else {
            answer(*job);
          }
          s->busyDone();
        }
      });
    }
    if (!jobThread) {
      // Both or neither: what started ends (it has nothing to read yet), and the next
      // question tries again.
      if (inboxThread) {
        inboxThread->request_stop();
        inboxThread->join();
      }
      inbox.reset();
      jobs.reset();
      return nullptr;
    }
    inboxWorker = std::move(*inboxThread);
    jobWorker = std::move(*jobThread);
  }
  return inbox.get();
}

void Service::OnLine(const std::string& inst, const std::string& line) {
  const std::string_view one = line;
  OnLines(inst, std::span(&one, 1));
}

void Service::OnLines(const std::string& inst, std::span<const std::string_view> lines) {
  if (lines.empty()) return;
  // Once per read: the lookup costs locks and a copy, and most lines are no chat.
  auto found = findRoom(inst);
  // Without a folder for the instance, every line of this read is dropped.
  if (!found) return;
  for (std::string_view line : lines) onLine(inst, **found, line);
}

void Service::onLine(const std::string& inst, room& r, std::string_view line) {
  std::shared_ptr<const Snapshot> snap;
  std::shared_ptr<capture> cap;
  {
    // The capture is copied and the line appended under mu, up to kMaxCaptureLines; the reply
    // predicate runs after the lock is released.
    std::lock_guard lock(r.mu);
    cap = r.cap;
    if (cap && cap->lines.size() < kMaxCaptureLines) cap->lines.emplace_back(line);
    snap = r.snap;
  }
  // Signal holds one slot, so several reply lines before the waiter wakes count as one.
  if (cap && cap->reply && cap->reply(line)) cap->got.Notify();

  const Settings& set = snap->set;
  const Rules& rules = snap->rules;
  const bool wanted = set.Enabled && (rules.Pattern || mayBeChat(line));
  // Join lines are still parsed while the AI is off, so the seen list stays current.
  if (!wanted && !mclog::MayBePlayerEvent(line)) return;
  const mclog::Line parsed = mclog::ParseWith(line, rules.LooseNames, rules.AnyThread);
  if (parsed.Kind == mclog::kKindJoin) {
    std::lock_guard lock(r.mu);
    see(r.seen, parsed.Player, now());
  }
  // Without a custom pattern only lines parsed as chat go on; with one, every line is offered to
  // the pattern.
  if (!set.Enabled || (parsed.Kind != mclog::kKindChat && !rules.Pattern)) return;

  LiveSet live = companionsLive(inst);
  if (!live.Live) live.Companions.clear();
  const Rules* use = &rules;
  Rules withCompanions;
  // The rules are copied only when live companions exist; their "@name" prefixes are appended
  // after the room's own.
  if (!live.Companions.empty()) {
    withCompanions = rules;
    for (const Companion& c : live.Companions) {
      if (!c.Name.empty()) withCompanions.Prefixes.push_back("@" + c.Name);
    }
    use = &withCompanions;
  }
  Hit hit = recognizeParsed(*use, parsed);
  if (!hit.Ask) return;

  Mailbox<trigger>* inbox = r.start();
  // When the threads cannot start, the question is logged and dropped; the next question tries to
  // start them again.
  if (inbox == nullptr) {
    util::Logf("「{}」里 {} 的提问没有回答：{}", inst, hit.Player,
               util::ThreadStartError().message());
    return;
  }
  // The count rises before the push and is lowered again when a full inbox (64 items) refuses, so
  // Drain never waits for a question that was never queued.
  busyAdd();
  std::string companion = addressed(hit.Ask->Prefix, set.Prefixes(), live.Companions);
  trigger tr{.player = std::move(hit.Player),
             .ask = std::move(*hit.Ask),
             .companion = std::move(companion),
             .t = now()};
  if (!inbox->TryPush(std::move(tr))) busyDone();
}

LiveSet Service::companionsLive(const std::string& inst) {
  if (!comps_) return {};
  return comps_->Live(inst);
}

void Service::busyAdd() {
  std::lock_guard lock(busyMu_);
  ++busy_;
}

void Service::busyDone() {
  {
    std::lock_guard lock(busyMu_);
    --busy_;
  }
  busyCv_.notify_all();
}

void Service::Drain() {
  std::unique_lock lock(busyMu_);
  // Returns once every counted question and job has finished; already zero returns at once.
  busyCv_.wait(lock, [&] { return busy_ <= 0; });
}

void Signal::Notify() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_one();
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point until, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // False on timeout or stop with no signal set; set_ is cleared only when a signal is actually
  // taken.
  if (!cv_.wait_until(lock, stop, until, [&] { return set_; })) return false;
  set_ = false;
  return true;
}

std::string addressed(std::string_view typed, const std::vector<std::string>& own,
                      const std::vector<Companion>& live) {
  // Only a prefix that covers the whole typed text counts, and the room's own prefixes are checked
  // first, so a companion named like an own prefix is never addressed.
  auto whole = [&](std::string_view prefix) {
    std::string_view rest;
    return cutPrefix(typed, prefix, &rest) && rest.empty();
  };
  for (const std::string& p : own) {
    if (!p.empty() && whole(p)) return "";
  }
  for (const Companion& c : live) {
    if (!c.Name.empty() && whole("@" + c.Name)) return c.Name;
  }
  return "";
}

bool replyLine(std::string_view line) {
  // Parsed with strict names and thread checks; only lines the parser gives no kind count as
  // possible replies.
  const mclog::Line l = mclog::ParseWith(line, false, false);
  if (l.Kind != mclog::kKindNone) return false;
  if (util::TrimSpace(l.Raw).empty()) return false;
  // A line without a log head counts unless it starts with a tab or space.
  if (l.Format.empty()) return !l.Raw.starts_with('\t') && !l.Raw.starts_with(' ');
  return l.Level == "INFO" && (l.Thread.empty() || l.Thread == "Server thread");
}

bool slowReplyLine(std::string_view line) {
  if (!replyLine(line)) return false;
  // Compiled on first use and never freed; it matches texts starting with known result or error
  // phrases, or ending with "<--[HERE]".
  static const auto* re =
      new re2::RE2(R"(^(The nearest |Could not find |There is no |Unknown or incomplete command|)"
                   R"(Incorrect argument for command|Unknown command)|<--\[HERE\]$)");
  const mclog::Line l = mclog::ParseWith(line, false, false);
  // A line with a log head is judged by its message, one without by its raw text, trimmed either
  // way.
  std::string text(util::TrimSpace(l.Format.empty() ? l.Raw : l.Msg));
  return re2::RE2::PartialMatch(text, *re);
}

}  // namespace th::chatai
