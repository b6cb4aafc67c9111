// Handling one recognised question on the room's inbox thread: who may ask, help, quota
// and hints, the refusals and the rate limits, and the hand-over of accepted questions.
#include <algorithm>

#include "ai/service.h"
#include "chatai/room.h"
#include "chatai/state.h"
#include "chatai/texts.h"
#include "ops/registry.h"
#include "util/text.h"

namespace th::chatai {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::seconds;

// The same refusal reason is shown to one player at most once per 30 seconds. The cooldown reason
// has its own rule in refuseOnce.
constexpr auto kRefuseEvery = 30s;
constexpr auto kSpamWindow = 60s;
// More than five counted asks within 60 seconds silence a player for 180 seconds. While silenced,
// he is reminded at most every 60 seconds.
constexpr size_t kSpamAsks = 5;
constexpr auto kSilence = 180s;
constexpr auto kRemindEvery = 60s;

constexpr char kBusy[] = "AI 正忙，请稍后再问。";

// These actions are answered without the AI service. They skip the enabled check, the limits and
// the quota, but they still count towards spam.
bool isHelpish(const std::string& action) {
  return action == "help" || action == "quota" || action == "nospace" || action == "unknown" ||
         action == "misplaced";
}

}  // namespace

void Service::room::handle(const trigger& tr) {
  const std::string& player = tr.player;
  const Ask& ask = tr.ask;
  const util::SysTime t = tr.t;
  // Only an exact match in the room's online list passes. Anyone else is ignored without a reply.
  const std::vector<std::string> online = s->b_->Online(name);
  if (std::find(online.begin(), online.end(), player) == online.end()) return;
  {
    std::lock_guard lock(mu);
    see(seen, player, t);
  }
  // Once silenced, a player gets nothing but the occasional reminder, not even help.
  if (silent(player, t)) return;

  const Settings set = settings();
  const bool authorized = set.Authorized(player);
  const bool toCompanion = !tr.companion.empty();
  const std::string feat = toCompanion ? "companion" : "gamechat";

  if (isHelpish(ask.Action)) {
    // Help-like asks are counted for spam before they are answered, so repeating help can also
    // silence a player.
    if (spam(player, t)) return silence(player, ask, tr.companion, t);
    if (ask.Action == "help")
      return reply(player, ask, t, "help", help(authorized, tr.companion, set));
    if (ask.Action == "quota")
      return reply(player, ask, t, "quota", quota(player, t, toCompanion, set));
    return reply(player, ask, t, ask.Action, hintText(set.Prefix, ask, authorized));
  }
  if (!s->ai_->Enabled()) {
    // refuseOnce keeps a player who asks again and again from getting the same notice each time.
    if (refuseOnce(player, "disabled", t)) reply(player, ask, t, "disabled", kNotConfigured);
    return;
  }
  // An empty text means every limit passed. Otherwise `reason` is the record kind.
  if (auto [reason, text] = limit(player, t, toCompanion, set); !text.empty()) {
    if (refuseOnce(player, reason, t)) {
      reply(player, ask, t, reason, text);
      if (reason == "cooldown" || reason == "limit")
        logLimit(player, ask, tr.companion, reason, text);
    }
    return;
  }
  // A false from Begin for the feature is answered as that feature's daily quota being spent, with
  // wording for companion or chat.
  if (!s->ai_->Begin(feat)) {
    if (refuseOnce(player, "limit", t)) {
      const std::string text = toCompanion ? "AI 伙伴今天的额度用完了，明天再来吧。"
                                           : "游戏内 AI 今天的额度用完了，明天再来吧。";
      reply(player, ask, t, "limit", text);
      logLimit(player, ask, tr.companion, "limit", text);
    }
    return;
  }
  if (jobs->Size() >= kJobQueueSize) {
    if (refuseOnce(player, "busy", t)) reply(player, ask, t, "busy", kBusy);
    return;
  }
  // Spam is counted here only after every refusal, so asks turned back by cooldown, limits, quota
  // or a full queue do not count, as the silence note says.
  if (spam(player, t)) return silence(player, ask, tr.companion, t);
  notifyPrivacy();
  // The ask is counted and timed before the job runs, so the next question's cooldown starts now.
  accept(player, t, toCompanion);
  s->busyAdd();
  // Only this thread fills the job queue, so the room checked above is still there.
  Job job{.player = player,
          .ask = ask,
          .authorized = authorized,
          .exec = authorized && !ask.NoExec,
          .companion = tr.companion,
          .feat = feat,
          .t = t};
  // busyAdd came first. A failed push undoes it, so the busy count stays balanced.
  if (!jobs->TryPush(std::move(job))) s->busyDone();
}

// The checks run in order: cooldown, the player's count, the server's count, then the token
// budget. The first one hit is returned, and a setting of 0 turns its check off. For example, with
// Cooldown 30 and the last ask 12 s ago, 18 s is left.
std::pair<std::string, std::string> Service::room::limit(const std::string& player, util::SysTime t,
                                                         bool toCompanion, const Settings& set) {
  std::lock_guard lock(mu);
  // The counters are rolled to `t` before they are read, as in accept and quota, so all three see
  // the same period.
  st.counters.roll(t);
  const std::string k = playerKey(player);
  if (set.Cooldown > 0) {
    if (auto it = lastAsk.find(k); it != lastAsk.end()) {
      const auto left = seconds(set.Cooldown) - (t - it->second);
      if (left > 0s) return {"cooldown", fmt::format("还要等 {} 秒才能再问。", ceilSeconds(left))};
    }
  }
  if (set.PerPlayer > 0) {
    // Companion asks and chat asks are counted in separate maps, and PerPlayer caps each one
    // alone.
    const auto& counts = toCompanion ? st.counters.companion : st.counters.players;
    auto it = counts.find(k);
    if (it != counts.end() && it->second >= set.PerPlayer) {
      return {"limit",
              fmt::format(fmt::runtime(toCompanion ? "你今天叫伙伴的 {} 次已经用完了，明天再来吧。"
                                                   : "你今天的 {} 次已经用完了，明天再来吧。"),
                          set.PerPlayer)};
    }
  }
  if (set.PerServer > 0 && st.counters.count >= set.PerServer) {
    return {"limit", fmt::format("全服今天的 {} 次已经用完了，明天再来吧。", set.PerServer)};
  }
  if (set.Budget > 0 && st.counters.tokens >= set.Budget) {
    return {"limit", "全服今天的 AI 额度用完了，明天再来吧。"};
  }
  return {};
}

void Service::room::accept(const std::string& player, util::SysTime t, bool toCompanion) {
  {
    std::lock_guard lock(mu);
    st.counters.roll(t);
    const std::string k = playerKey(player);
    // The same player key and map choice as limit, so the count checked there is the one raised
    // here.
    ++(toCompanion ? st.counters.companion : st.counters.players)[k];
    ++st.counters.count;
    lastAsk[k] = t;
    dirty = true;
  }
  // The state is marked dirty under the lock and written outside it.
  persist();
}

bool Service::room::refuseOnce(const std::string& player, const std::string& reason,
                               util::SysTime t) {
  std::lock_guard lock(mu);
  const std::string k = playerKey(player);
  // One slot per player and reason. A newline cannot appear in a key built from a player's name
  // and a reason word.
  const std::string slot = k + '\n' + reason;
  if (reason == "cooldown") {
    // For cooldown, the slot stores the time of the ask that started the wait. This gives one
    // cooldown notice per accepted ask however long the wait lasts, and a newly accepted ask opens
    // the slot again. contains() avoids inserting into lastAsk.
    const util::SysTime last = lastAsk.contains(k) ? lastAsk[k] : util::SysTime{};
    if (auto it = refused.find(slot); it != refused.end() && it->second == last) return false;
    refused[slot] = last;
    return true;
  }
  // For example, "busy" shown at 0 s is held back at 20 s and shown again at 31 s.
  if (auto it = refused.find(slot); it != refused.end() && t - it->second < kRefuseEvery) {
    return false;
  }
  refused[slot] = t;
  return true;
}

bool Service::room::spam(const std::string& player, util::SysTime t) {
  std::lock_guard lock(mu);
  const std::string k = playerKey(player);
  std::vector<util::SysTime> kept;
  // Hits older than the 60-second window are dropped, then this ask is added. With asks at 0, 10,
  // 20, 30 and 40 s, five are kept. A sixth at 50 s makes six, which returns true and clears the
  // list.
  for (util::SysTime h : hits[k]) {
    if (t - h < kSpamWindow) kept.push_back(h);
  }
  kept.push_back(t);
  if (kept.size() > kSpamAsks) {
    hits.erase(k);
    return true;
  }
  hits[k] = std::move(kept);
  return false;
}

bool Service::room::silent(const std::string& player, util::SysTime t) {
  std::chrono::nanoseconds left{0};
  {
    std::lock_guard lock(mu);
    const std::string k = playerKey(player);
    auto it = silenced.find(k);
    if (it == silenced.end()) return false;
    // An expired silence is removed together with its hits, so counting starts fresh.
    if (t >= it->second.until) {
      silenced.erase(it);
      hits.erase(k);
      return false;
    }
    // While silenced, asks within 60 seconds of the last reminder get no answer at all.
    if (t - it->second.reminded < kRemindEvery) return true;
    it->second.reminded = t;
    left = it->second.until - t;
  }
  // The reply is sent after the lock is released.
  sayAs("AI", player, true, "你问得太快了，" + waitText(left) + "后再问。", "gray");
  return true;
}

void Service::room::silence(const std::string& player, const Ask& ask, const std::string& companion,
                            util::SysTime t) {
  {
    std::lock_guard lock(mu);
    const std::string k = playerKey(player);
    // `reminded` starts at now, so the first reminder comes at least 60 seconds after this notice.
    silenced[k] = muted{.until = t + kSilence, .reminded = t};
    hits.erase(k);
  }
  auto [shown, cut] =
      sayAs("AI", player, true, "你问得太快了，" + waitText(kSilence) + "后再问。", "gray");
  const std::string note = fmt::format(
      "1 分钟内超过 {} 次（被冷却、次数挡回的不算），接下来 {} 分钟不回复这个人；"
      "期间再问，每分钟最多私下提醒一次还要等多久",
      kSpamAsks, duration_cast<std::chrono::minutes>(kSilence).count());
  // The record keeps the text as sayAs returned it, and it is private.
  record(Record{.t = t,
                .player = player,
                .kind = "silenced",
                .opts = ask.Opts,
                .question = ask.Question,
                .reply = shown,
                .isPrivate = true,
                .note = note});
  logLimit(player, ask, companion, "silenced", note);
}

void Service::room::reply(const std::string& player, const Ask& ask, util::SysTime t,
                          const std::string& kind, const std::string& text) {
  // Every reply from this file goes privately in gray, and what sayAs showed is recorded rather
  // than the text passed in.
  auto [shown, cut] = sayAs("AI", player, true, text, "gray");
  record(Record{.t = t,
                .player = player,
                .kind = kind,
                .opts = ask.Opts,
                .question = ask.Question,
                .reply = shown,
                .isPrivate = true});
}

void Service::room::logLimit(const std::string& player, const Ask& ask,
                             const std::string& companion, const std::string& reason,
                             const std::string& text) {
  // With no registry there is nowhere to log, and the refusal stands anyway.
  if (s->reg_ == nullptr) return;
  OrderedJson args = {{"inst", name}, {"result", reason}, {"chars", util::RuneCount(ask.Question)}};
  OrderedJson opts = OrderedJson::array();
  // Options are logged with their slash, and the question only by its length in characters.
  for (const auto& o : ask.Opts) opts.push_back("/" + o);
  args["opts"] = std::move(opts);
  // Only a silence carries its length in minutes.
  if (reason == "silenced") args["minutes"] = duration_cast<std::chrono::minutes>(kSilence).count();
  if (!companion.empty()) args["companion"] = companion;
  ops::Caller caller{.Source = "gamechat", .Actor = player, .Local = false};
  s->reg_->Record(caller, "gameai.limit", util::Dump(args), Error(text),
                  std::chrono::nanoseconds(0));
}

// Companions are listed only while the link reports itself live. Otherwise the list given is
// empty.
std::string Service::room::help(bool authorized, const std::string& companion,
                                const Settings& set) {
  const LiveSet live = s->companionsLive(name);
  return helpText(set, HelpFacts{.authorized = authorized,
                                 .companion = companion,
                                 .live = live.Live ? live.Companions : std::vector<Companion>{},
                                 .linkLive = live.Live,
                                 .aiEnabled = s->ai_->Enabled()});
}

std::string Service::room::quota(const std::string& player, util::SysTime t, bool toCompanion,
                                 const Settings& set) {
  QuotaFacts f{.companion = toCompanion};
  {
    std::lock_guard lock(mu);
    st.counters.roll(t);
    const std::string k = playerKey(player);
    auto count = [&](const std::map<std::string, int64_t>& m) {
      auto it = m.find(k);
      return it == m.end() ? int64_t{0} : it->second;
    };
    f.mine = count(toCompanion ? st.counters.companion : st.counters.players);
    // `mine` is the kind being asked now and `other` is the second kind, swapped by toCompanion.
    f.other = count(toCompanion ? st.counters.players : st.counters.companion);
    f.total = st.counters.count;
    f.tokens = st.counters.tokens;
    // `cooldownLeft` is zero or negative once the wait is over. It is left unset when there is no
    // cooldown or no earlier ask.
    if (auto it = lastAsk.find(k); set.Cooldown > 0 && it != lastAsk.end()) {
      f.cooldownLeft = seconds(set.Cooldown) - (t - it->second);
    }
  }
  f.linkLive = s->companionsLive(name).Live;
  // The token use and limit of the feature come from the AI service, apart from the room's own
  // counters.
  auto [totals, limit] = s->ai_->Usage(toCompanion ? "companion" : "gamechat");
  f.featureQuota = limit;
  f.featureUsed = totals.Tokens;
  return quotaText(set, f);
}

}  // namespace th::chatai
