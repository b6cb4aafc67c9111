/*
 * Keeps each feature's usage per local day in a map keyed by YYYY-MM-DD strings, whose text order
 * is also date order. Add, Today and Month take the one mutex and load the file once before
 * anything else. Add folds a reply into today's entry, drops days older than the keep window and
 * rewrites the whole file, while Today and Month only read. Check builds on Today and turns a
 * reached quota into an error carrying a QuotaError.
 */
#include "ai/ledger.h"

#include <time.h>

#include <cmath>

#include "ai/prices.h"
#include "util/files.h"
#include "util/log.h"

namespace th::ai {

namespace {

constexpr int kKeepDays = 400;

// The local day key `days` calendar days before `t`.
std::string daysBefore(util::SysTime t, int days) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // mktime normalizes the negative day of month, so 2024-03-10 minus 400 days lands on 2023-02-04.
  tm.tm_mday -= days;
  tm.tm_hour = 12;  // clear of any daylight-saving jump
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  time_t moved = mktime(&tm);
  return dayKey(std::chrono::system_clock::from_time_t(moved));
}

void sum(Totals& into, const Totals& t) {
  into.Requests += t.Requests;
  into.Input += t.Input;
  into.Output += t.Output;
  into.CacheRead += t.CacheRead;
  into.CacheWrite += t.CacheWrite;
  into.Reasoning += t.Reasoning;
  into.Tokens += t.Tokens;
  into.Estimated += t.Estimated;
  into.Unpriced += t.Unpriced;
  for (const auto& [cur, amount] : t.Cost) into.Cost[cur] += amount;
}

}  // namespace

std::string featureName(std::string_view f) {
  if (f == "assistant") return "应用内助手";
  if (f == "gamechat") return "游戏内 AI";
  if (f == "companion") return "AI 伙伴";
  return std::string(f);
}

std::string QuotaError::Error() const {
  return fmt::format(
      "{}今天的额度已用完（已用 {} / {} token），明天 0 点恢复；可以在「设置 → AI」里调高额度",
      featureName(Feature), Used, Limit);
}

std::string dayKey(util::SysTime t) { return util::FormatLocal(t, "%Y-%m-%d"); }

void Ledger::loadLocked() {
  if (loaded_) return;
  // Set before reading, so a missing or undecodable file is not read again on every call; the
  // ledger then starts empty.
  loaded_ = true;
  auto text = util::ReadFile(path_);
  if (!text) return;
  auto days = decodeLedger(*text);
  if (days) {
    days_ = std::move(*days);
    return;
  }
  // Kept aside, so that the next Add does not overwrite what may still be recovered.
  auto kept = util::KeepBadFile(path_, clock_.Now());
  util::Logf("AI 用量文件读不懂（{}），{}", days.error().message(),
             kept ? "已另存为 " + *kept : "另存失败：" + kept.error().message());
}

void Ledger::pruneLocked(util::SysTime now) {
  std::string cutoff = daysBefore(now, kKeepDays);
  // Only keys strictly before the cutoff are erased, so the cutoff day itself is kept.
  days_.erase(days_.begin(), days_.lower_bound(cutoff));
}

void Ledger::saveLocked() {
  if (th::Status s = writeFileAtomic(path_, encodeLedger(days_)); !s) {
    // A failed write is only logged; the totals stay in memory and the next Add writes them all
    // again.
    util::Logf("AI 用量没能存下：{}", s.error().message());
  }
}

void Ledger::Add(const Feature& feature, const ai::Usage& u, std::optional<ai::Cost> c) {
  // A cleared cost makes the reply count as unpriced in Totals::add.
  if (c && (std::isnan(c->Amount) || c->Amount < 0)) c.reset();
  std::lock_guard lock(mu_);
  loadLocked();
  util::SysTime now = clock_.Now();
  days_[dayKey(now)][feature].add(u, c);
  pruneLocked(now);
  saveLocked();
}

Totals Ledger::Today(const Feature& feature) {
  std::lock_guard lock(mu_);
  loadLocked();
  auto d = days_.find(dayKey(clock_.Now()));
  if (d == days_.end()) return {};
  auto t = d->second.find(feature);
  return t == d->second.end() ? Totals{} : t->second;
}

Totals Ledger::Month(const Feature& feature) {
  std::lock_guard lock(mu_);
  loadLocked();
  std::string prefix = dayKey(clock_.Now()).substr(0, 8);  // "YYYY-MM-"
  Totals out;
  // Starting at the prefix and stopping at the first key without it visits exactly this month's
  // days in order.
  for (auto d = days_.lower_bound(prefix); d != days_.end() && d->first.starts_with(prefix); ++d) {
    if (d->first.size() != 10) continue;
    if (auto t = d->second.find(feature); t != d->second.end()) sum(out, t->second);
  }
  return out;
}

th::Status Ledger::Check(const Feature& feature, int64_t quota) {
  // A quota of zero or less means no limit.
  if (quota <= 0) return Ok();
  // Today takes the lock itself; Check holds none, so calling it here cannot deadlock.
  Totals today = Today(feature);
  // Reaching the quota exactly already refuses: with quota 1000 and 1000 tokens used, Check
  // returns the error.
  if (today.Tokens < quota) return Ok();
  auto q = std::make_shared<QuotaError>();
  q->Feature = feature;
  q->Limit = quota;
  q->Used = today.Tokens;
  return th::Error(q->Error()).WithDetail(q);
}

}  // namespace th::ai
