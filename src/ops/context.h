// Context: what travels with one call into an operation's Run or Preview.
//
// It carries the cancellation signal (a std::stop_token; a default one is never asked to
// stop) and, for the run of a confirmed proposal, the facts the confirming preview saw
// (WithConfirmedPre / ConfirmedPre), so that an operation whose effect depends on more
// than its arguments can compare the state it is about to act on. A plain value; copies
// share the facts.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace th::ops {

// Facts about the state before a change, by short Chinese label ("服务器状态" → "running").
using Facts = std::map<std::string, std::string>;

struct Context {
  std::stop_token stop;
  std::shared_ptr<const Facts> confirmed_pre;
};

// A copy of `ctx` that carries the confirmed facts.
inline Context WithConfirmedPre(Context ctx, Facts facts) {
  ctx.confirmed_pre = std::make_shared<const Facts>(std::move(facts));
  return ctx;
}

// The confirmed facts, or none when the run is not a confirmation or the preview gave
// no facts.
inline std::optional<Facts> ConfirmedPre(const Context& ctx) {
  if (!ctx.confirmed_pre) return std::nullopt;
  return *ctx.confirmed_pre;
}

}  // namespace th::ops
