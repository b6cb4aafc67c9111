// Plan, Change, Consent, Proposal, Outcome and Resolution: the records of a write that
// waits for a person.
//
// A Preview makes a Plan (what would change, with facts about the state it saw); an AI
// caller's write is filed as a Proposal that a person confirms or rejects; the callbacks
// registered with Registry::OnResolve receive a Resolution. All plain values: the
// registry hands out copies, never its own records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ops/args.h"
#include "ops/context.h"
#include "ops/level.h"
#include "util/clock.h"
#include "util/json.h"

namespace th::ops {

// One line of a plan.
struct Change {
  std::string What;    // "what"
  std::string Before;  // "before"
  std::string After;   // "after"
};

struct Plan {
  std::string Summary;          // "summary"
  std::vector<Change> Changes;  // "changes", left out when empty
  std::string Warning;          // "warning", left out when empty
  std::string Diff;             // "diff", left out when empty
  Facts Pre;                    // never written; compared again at confirmation
};

// The check box a confirming person must tick before the operation runs.
struct Consent {
  std::string Param;  // "param": the argument set to true when the box is ticked
  std::string Text;   // "text": the label
  std::string URL;    // "url", left out when empty
  // Whether these arguments need the box; absent means always. Never written.
  std::function<bool(const Args&)> Need;
};

struct Proposal {
  std::string ID;     // "id": "p_" and 12 lower-case hex digits
  std::string Op;     // "op"
  std::string Title;  // "title"
  ops::Level Level = ops::Level::W;
  ops::Args Args;
  ops::Plan Plan;
  std::optional<ops::Consent> Consent;
  ops::Caller Caller;  // the AI caller that asked
  util::SysTime Created;
  util::SysTime Expires;
};

// How a proposal ended.
using Outcome = std::string;
inline constexpr std::string_view kOutcomeDone = "done";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeExpired = "expired";
inline constexpr std::string_view kOutcomeInvalid = "invalid";
inline constexpr std::string_view kOutcomeRejected = "rejected";

// What the resolution callbacks receive; never written as JSON.
struct Resolution {
  ops::Proposal Proposal;
  ops::Outcome Outcome;
  OrderedJson Result;            // the run's result ("done", and beside the error for "failed")
  std::optional<th::Error> Err;  // the run's error, or the 410/409 error
  std::string Reason;            // the rejection reason
  Caller By;                     // the person who decided
};

void to_json(OrderedJson& j, const Change& c);
void to_json(OrderedJson& j, const Plan& p);
void to_json(OrderedJson& j, const Consent& c);
// Times in RFC 3339 local form with nanoseconds, trailing zeros dropped.
void to_json(OrderedJson& j, const Proposal& p);

}  // namespace th::ops
