// The in-game AI page's view, settings changes, history and line test of one server, and
// their JSON forms.
#include "chatai/view.h"

#include <algorithm>
#include <set>

#include "chatai/room.h"
#include "chatai/runes.h"
#include "chatai/state.h"
#include "chatai/texts.h"
#include "util/text.h"

namespace th::chatai {
namespace {

// Merges the names from `r.seen` and `r.st.seen`, in that order, and keeps only the first copy of
// each. Matching is by exact string, so two spellings that differ only in case both stay. ViewOf
// calls it with `r.mu` held.
std::vector<std::string> seenNames(const Service::room& r) {
  std::vector<std::string> out = recentNames(r.seen);
  for (const std::string& n : recentNames(r.st.seen)) out.push_back(n);
  std::set<std::string> once;
  // `insert` reports false for a name already met, so every later repeat is erased while the order
  // of first copies is kept.
  std::erase_if(out, [&](const std::string& n) { return !once.insert(n).second; });
  return out;
}

}  // namespace

// Only keys with a positive question or companion count get an entry. Entries are ranked by the
// sum of both counts, ties by `playerKey` of the name, and the list is cut to `kMaxTop`. For
// example, asks {a:3} and companion {a:2, b:4} give a (5) before b (4), with b's Count left at 0.
std::vector<PlayerUsage> topUsers(const std::map<std::string, int64_t>& asks,
                                  const std::map<std::string, int64_t>& companion,
                                  const std::vector<std::string>& seen,
                                  const std::vector<std::string>& online,
                                  const std::vector<std::string>& allowed) {
  std::map<std::string, std::string> display;
  for (const auto* list : {&seen, &online, &allowed}) {
    // Later lists overwrite earlier ones, so a spelling from the authorised names beats one from
    // the online names, which beats one from the seen names.
    for (const std::string& n : *list) display[playerKey(n)] = n;
  }
  std::map<std::string, PlayerUsage> by;
  auto entry = [&](const std::string& k) -> PlayerUsage& {
    PlayerUsage& u = by[k];
    // The display name is set only when the entry is first created. A key with no known spelling
    // is shown as the key itself.
    if (u.Name.empty()) u.Name = display.contains(k) ? display[k] : k;
    return u;
  };
  for (const auto& [k, n] : asks) {
    if (n > 0) entry(k).Count = n;
  }
  for (const auto& [k, n] : companion) {
    if (n > 0) entry(k).Companion = n;
  }
  std::vector<PlayerUsage> out;
  for (auto& [k, u] : by) out.push_back(std::move(u));
  // The sort is stable, and `by` is already ordered by key. Equal totals whose names have the same
  // `playerKey` therefore stay in key order.
  std::stable_sort(out.begin(), out.end(), [](const PlayerUsage& a, const PlayerUsage& b) {
    const int64_t x = a.Count + a.Companion, y = b.Count + b.Companion;
    if (x != y) return x > y;
    return playerKey(a.Name) < playerKey(b.Name);
  });
  if (out.size() > kMaxTop) out.resize(kMaxTop);
  return out;
}

// Returns none without a found price. A local model gets `Local` with a PerMillion of 0. Otherwise
// the per-kind prices are averaged, weighted by this month's token counts. Cache prices fall back
// to the input price.
std::optional<TokenPrice> tokenPrice(const std::optional<ai::ModelPrice>& price,
                                     const ai::Totals& month) {
  if (!price || !price->found) return std::nullopt;
  if (price->local) return TokenPrice{.Local = true};
  double wIn = static_cast<double>(month.Input), wOut = static_cast<double>(month.Output);
  double wRead = static_cast<double>(month.CacheRead),
         wWrite = static_cast<double>(month.CacheWrite);
  // With no usage this month, a 90/10 input/output mix is assumed so the divisor is never zero.
  // For example, input 1 and output 5 give 0.9·1 + 0.1·5 = 1.4.
  if (wIn + wOut + wRead + wWrite <= 0) {
    wIn = 0.9;
    wOut = 0.1;
    wRead = wWrite = 0;
  }
  const double read = price->cacheRead.value_or(price->input);
  const double write = price->cacheWrite.value_or(price->input);
  const double blended =
      (price->input * wIn + price->output * wOut + read * wRead + write * wWrite) /
      (wIn + wOut + wRead + wWrite);
  return TokenPrice{.Currency = price->currency, .PerMillion = blended, .Note = price->note};
}

// A line without an Ask yields only the reason, prefixed with the player when it was chat. The
// help, quota, nospace, unknown and misplaced actions are answered privately without the AI. Any
// other action is a question. Authorization is checked before NoExec, so an unauthorised player
// gets the "only answers" note even with /问. The companion, offline and disabled notes are
// appended last, in that order.
std::string describe(const TestResult& r, bool enabled) {
  const Hit& h = r.hit;
  if (!h.Ask) return (h.Chat ? h.Player + " 的聊天，不触发：" : "不触发：") + h.Reason;
  const Ask& a = *h.Ask;
  const std::string& p = h.Player;
  std::string out;
  if (a.Action == "help") {
    out = "私发帮助给 " + p + "，不调用 AI";
  } else if (a.Action == "quota") {
    out = "私发 " + p + " 今天还能问几次，不调用 AI";
  } else if (a.Action == "nospace") {
    out = "选项和问题之间没有空格：私发提示给 " + p + "，不调用 AI";
  } else if (a.Action == "unknown") {
    out = "未知选项 /" + a.Unknown + "：私发提示给 " + p + "，不调用 AI";
  } else if (a.Action == "misplaced") {
    out = "选项写在了问题后面：私发提示给 " + p + "，不调用 AI（免得想私聊的回答被全服看到）";
  } else {
    out = p + " 提问「" + a.Question + "」：回答" + (a.Private ? "只发给 " + p : "全服可见");
    if (!r.Authorized) {
      out += "；" + p + " 没有执行权限，只回答";
    } else if (a.NoExec) {
      out += "；用了 /问，这次不给执行命令的工具";
    } else {
      out += "；" + p + " 有执行权限，可以让 AI 执行打开了的命令";
    }
  }
  if (!r.Companion.empty()) {
    out += "。这句是对伙伴「" + r.Companion + "」说的：回复以它的名义发出，用量记在 AI 伙伴名下";
  }
  if (!r.Online) out += "。注意：" + p + " 现在不在线，实际运行时不在线的人说的话不处理";
  if (!enabled) out += "。游戏内 AI 现在是关着的";
  return out;
}

Result<Settings> Service::SettingsOf(const std::string& inst) {
  auto r = findRoom(inst);
  if (!r) return r.error();
  return (*r)->settings();
}

// Fails early if the room, Info or Players lookup fails. `r.mu` is held only while the room's
// settings, counters and seen names are copied. Ranking and the later steps work on those copies,
// outside the lock.
Result<View> Service::ViewOf(const std::string& inst) {
  auto found = findRoom(inst);
  if (!found) return found.error();
  room& r = **found;
  auto info = b_->Info(inst);
  if (!info) return info.error();
  auto players = b_->Players(inst);
  if (!players) return players.error();
  const util::SysTime t = now();

  View v;
  std::vector<std::string> seen;
  {
    std::lock_guard lock(r.mu);
    v.Settings = r.snap->set;
    // `roll` changes the counters, so it runs under the lock, and it runs before they are read so
    // the copied values are up to date for `t`.
    r.st.counters.roll(t);
    v.Today.Count = r.st.counters.count;
    v.Today.Tokens = r.st.counters.tokens;
    v.Today.Players = r.st.counters.players;
    v.Today.Companion = r.st.counters.companion;
    seen = seenNames(r);
  }
  v.Today.Top =
      topUsers(v.Today.Players, v.Today.Companion, seen, players->Online, v.Settings.Allowed);
  v.Supported = !info->Proxy;
  v.WhitelistOn = players->WhitelistOn;
  v.OnlineMode = players->OnlineMode;
  v.Running = info->Status == "running";
  v.Defaults = Limits{.cooldown = kDefaultCooldown,
                      .perPlayer = kDefaultPerPlayer,
                      .perServer = kDefaultPerServer,
                      .budget = kDefaultBudget};

  // Provider, model and price are filled only when the AI is enabled. Without "gamechat" totals
  // this month, an empty Totals is passed, which leads to the default mix in tokenPrice. The quota
  // is filled either way.
  const ai::View aiView = ai_->View();
  v.AI.Enabled = aiView.enabled;
  v.AI.Missing = aiView.missing;
  if (aiView.enabled) {
    v.AI.Provider = std::string(util::TrimSpace(providerName(*ai_)));
    v.AI.Model = ai_->Current().model;
    auto month = aiView.month.find("gamechat");
    v.AI.Price =
        tokenPrice(aiView.modelPrice, month == aiView.month.end() ? ai::Totals{} : month->second);
  }
  auto [totals, quota] = ai_->Usage("gamechat");
  v.AI.QuotaUsed = totals.Tokens;
  v.AI.QuotaLimit = quota;

  // `at` maps `playerKey` to an index in `v.Players`. The first spelling met becomes the Name, and
  // each list sets its own flag on that entry. Because online names come first, their spelling
  // wins.
  std::map<std::string, size_t> at;
  auto add = [&](const std::vector<std::string>& names, bool PlayerView::*flag) {
    for (const std::string& n : names) {
      if (n.empty()) continue;
      auto [it, fresh] = at.try_emplace(playerKey(n), v.Players.size());
      if (fresh) v.Players.push_back(PlayerView{.Name = n});
      v.Players[it->second].*flag = true;
    }
  };
  add(players->Online, &PlayerView::Online);
  add(v.Settings.Allowed, &PlayerView::Allowed);
  add(players->Whitelist, &PlayerView::Whitelist);
  add(players->Ops, &PlayerView::Op);
  add(seen, &PlayerView::Seen);
  // Allowed is recomputed from `Authorized` rather than taken from the list flag. Whitelist is
  // also set when any whitelist entry matches the name under `EqualFold`.
  for (PlayerView& p : v.Players) {
    p.Allowed = v.Settings.Authorized(p.Name);
    p.Whitelist =
        p.Whitelist || std::any_of(players->Whitelist.begin(), players->Whitelist.end(),
                                   [&](const std::string& w) { return EqualFold(w, p.Name); });
  }
  std::stable_sort(v.Players.begin(), v.Players.end(),
                   [](const PlayerView& a, const PlayerView& b) {
                     if (a.Online != b.Online) return a.Online;
                     return playerKey(a.Name) < playerKey(b.Name);
                   });
  return v;
}

// `fileMu` is held across apply, save and swap, so two updates cannot interleave their writes.
// `r.mu` is taken only to read the current settings and the directory, and again to publish. If
// the save fails, the old snapshot stays in place. The new snapshot gets its rules before it is
// published, so readers always see settings and rules that match.
Result<View> Service::Update(const std::string& inst, const Patch& p) {
  auto found = findRoom(inst);
  if (!found) return found.error();
  room& r = **found;
  {
    std::lock_guard files(r.fileMu);
    Result<Settings> next = Error();
    std::string dir;
    {
      std::lock_guard lock(r.mu);
      next = Apply(p, r.snap->set);
      dir = r.dir;
    }
    if (!next) return next.error();
    if (Status st = saveSettings(dir, *next); !st) {
      return Error::Wrap("保存游戏内 AI 的设置失败：" + st.error().message(), st.error());
    }
    auto snap = std::make_shared<Snapshot>();
    snap->rules = next->Rules();
    snap->set = std::move(*next);
    std::lock_guard lock(r.mu);
    r.snap = std::move(snap);
  }
  // Runs after `fileMu` is released. The returned view is built fresh.
  r.persist();
  return ViewOf(inst);
}

// Any `n` below 1 or above `kMaxHistory` becomes `kMaxHistory`. For example, 0 asks for the full
// limit. Records are returned newest first by walking the history backwards.
Result<std::vector<Record>> Service::History(const std::string& inst, int64_t n) {
  auto found = findRoom(inst);
  if (!found) return found.error();
  room& r = **found;
  if (n < 1 || n > static_cast<int64_t>(kMaxHistory)) n = kMaxHistory;
  std::vector<Record> out;
  std::lock_guard lock(r.mu);
  for (auto it = r.st.history.rbegin(); it != r.st.history.rend() && std::ssize(out) < n; ++it) {
    out.push_back(*it);
  }
  return out;
}

// A dry run that stores nothing: the patch, if any, is applied only to a copy of the current
// settings. Live companions add "@Name" prefixes. Online state and authorization are filled only
// for chat lines. The online check compares the exact string.
Result<TestResult> Service::Test(const std::string& inst, const std::string& line,
                                 const std::optional<Patch>& p) {
  auto current = SettingsOf(inst);
  if (!current) return current.error();
  Settings set = std::move(*current);
  if (p) {
    auto next = Apply(*p, set);
    if (!next) return next.error();
    set = std::move(*next);
  }
  Rules rules = set.Rules();
  LiveSet live = companionsLive(inst);
  // When companions are not live, clearing them means no "@" prefixes are added and `addressed`
  // can match none.
  if (!live.Live) live.Companions.clear();
  for (const Companion& c : live.Companions) {
    if (!c.Name.empty()) rules.Prefixes.push_back("@" + c.Name);
  }
  TestResult r{.hit = Recognize(line, rules)};
  if (r.hit.Ask) r.Companion = addressed(r.hit.Ask->Prefix, set.Prefixes(), live.Companions);
  if (r.hit.Chat) {
    const std::vector<std::string> online = b_->Online(inst);
    r.Online = std::find(online.begin(), online.end(), r.hit.Player) != online.end();
    r.Authorized = set.Authorized(r.hit.Player);
  }
  r.Result = describe(r, set.Enabled);
  return r;
}

}  // namespace th::chatai
