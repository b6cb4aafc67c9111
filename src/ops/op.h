// Op: one operation of the registry, and Output: what running it gives.
//
// Every action of the system is one named operation. An Op record is filled in by the
// operation's feature code at start-up, handed to Registry::Register, and never changed
// afterwards; the registry shares it read-only between all threads, so Run and Preview
// must be safe to call concurrently.
//
// Run and Preview always receive the normalised arguments: one compact JSON object,
// members sorted by name, numbers exactly as written, validated against Params.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ops/args.h"
#include "ops/context.h"
#include "ops/error.h"
#include "ops/level.h"
#include "ops/plan.h"
#include "ops/schema.h"
#include "util/json.h"

namespace th::ops {

// The result of a run: a value (encoded as JSON by the callers), an error, or, rarely,
// both. Converts from a value or from an error, so `return Errorf(404, ...)` and
// `return OrderedJson("ok")` both work in a Run function.
struct Output {
  Output() = default;
  Output(OrderedJson v) : value(std::move(v)) {}
  Output(th::Error e) : err(std::move(e)) {}
  Output(OrderedJson v, th::Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err.has_value(); }

  OrderedJson value;
  std::optional<th::Error> err;
};

using RunFunc = std::function<Output(const Context&, const Caller&, const Args&)>;
// Run's value already written as compact JSON text (the bytes util::Dump gives), or
// Run's error. The text is shared: an operation may hand the same one to many callers
// while its value stays the same, and nobody changes it.
using SharedText = std::shared_ptr<const std::string>;
using TextRunFunc = std::function<Result<SharedText>(const Context&, const Caller&, const Args&)>;
// A preview returns a plan, no plan (the default plan stays), or an error.
using PlanResult = Result<std::optional<ops::Plan>>;
using PreviewFunc = std::function<PlanResult(const Context&, const Caller&, const Args&)>;

struct Op {
  std::string Name;              // dotted name such as "instance.start"; unique; required
  std::string Title;             // short Chinese title, quoted in refusal and confirmation messages
  std::string Desc;              // description for AI callers
  std::optional<Schema> Params;  // absent: any JSON object is accepted unchecked
  ops::Level Level = ops::Level::R;
  // Only callers on this computer may run it, and only a person on this computer may
  // confirm a proposal of it.
  bool LocalOnly = false;
  std::string LocalMsg;  // refusal text for LocalOnly; empty: the standard text
  bool InGame = false;   // a read operation the in-game sources may call
  bool NoLog = false;    // runs are not written to the operation log
  // Argument names only a person may supply: removed from AI and in-game callers'
  // arguments (whatever their letter case) and hidden from the schema AI callers see.
  std::vector<std::string> HumanParams;
  std::optional<ops::Consent> Consent;
  PreviewFunc Preview;  // optional
  RunFunc Run;          // required
  // Optional, only for a read operation whose value is large and asked for often: the
  // same value as Run's, written straight as text for callers that only pass it on, so
  // that no JSON tree is built and taken apart for them.
  TextRunFunc RunText;
};

// The name under which AI callers see an operation as a tool: every "." becomes "_".
std::string ToolName(std::string_view name);

// The argument schema as AI callers see it, as compact JSON text: without a schema
// {"type":"object","properties":{}}; human-only members and their required entries left
// out of the top level.
std::string AISchema(const Op& op);

// The top-level schema without the human-only members (deeper schemas shared).
Schema WithoutHumanParams(const Schema& s, const std::vector<std::string>& human);

}  // namespace th::ops
