// Registry: the one table of operations of the process.
//
// Every caller acts through it: the HTTP API for the interface, local clients and LAN
// browsers, the assistant and MCP clients, the in-game chat AI and the automation. The
// registry checks the caller's access by source (Check), reads and validates the
// arguments, runs an operation or files a proposal that waits for a person (Do), lets a
// person confirm or reject proposals, and writes the operation log.
//
// Ownership: the composition root makes one registry at start-up on the operation log,
// registers every operation before serving requests, and keeps it for the life of the
// process. Thread-safe: one lock guards the operation table, the proposal table and the
// callback list, and it is never held while a Run, Preview, callback or log write runs,
// so an operation may use the registry again.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/args.h"
#include "ops/context.h"
#include "ops/level.h"
#include "ops/op.h"
#include "ops/oplog.h"
#include "ops/plan.h"
#include "util/clock.h"

namespace th::ops {

// What Do gives: the operation's output, or the proposal it became.
struct DoResult {
  OrderedJson value;                      // what Run returned
  SharedText text;                        // DoText: what RunText returned, instead of value
  std::optional<ops::Proposal> proposal;  // set when the call was filed as a proposal
  std::optional<th::Error> err;           // a refusal, or Run's / Preview's error
  bool ok() const { return !err.has_value(); }
};

// How the access rule treats one caller for one operation.
enum class Access { kRun, kPropose, kRefuse };

class Registry {
 public:
  static constexpr std::chrono::minutes kTTL{5};
  static constexpr size_t kMaxProposals = 100;

  // A registry writing to `log` (none: nothing is recorded). `ttl` is how long a proposal
  // may be confirmed, and how much longer an expired one is still answered as expired.
  explicit Registry(std::shared_ptr<ops::Log> log, const util::Clock& clock = util::WallClock(),
                    std::chrono::nanoseconds ttl = kTTL);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds one operation; called only while the system starts. A malformed definition
  // (empty name, no Run, level outside 1..4, a pattern that does not compile) or a second
  // operation of the same name stops the program.
  void Register(ops::Op op);

  // The registered operation of that name, or nullptr.
  std::shared_ptr<const ops::Op> Op(std::string_view name) const;
  // Every operation in registration order.
  std::vector<std::shared_ptr<const ops::Op>> List() const;
  // The operations, in registration order, that the access rule does not refuse to this
  // caller (run directly or, for "assistant" and "mcp", propose).
  std::vector<std::shared_ptr<const ops::Op>> Available(const Caller& caller) const;

  // Nothing when the caller may use the operation, else 404 "未知操作：<name>" or the 403
  // of the access rule. Reads no arguments.
  Status Check(const Caller& caller, std::string_view name) const;

  // Runs an operation, or files a proposal for an AI caller's write.
  DoResult Do(const Context& ctx, std::string_view name, std::string_view args,
              const Caller& caller);
  // Do for callers that only pass the value on as JSON text: an operation that has
  // RunText gives its value in `text`; any other gives it in `value`, as Do does.
  DoResult DoText(const Context& ctx, std::string_view name, std::string_view args,
                  const Caller& caller);

  // Proposals not yet expired, oldest first; only those of `session` when it is not empty.
  std::vector<ops::Proposal> Pending(std::string_view session);
  // The proposal of that id while it is in the table (also when expired but kept).
  std::optional<ops::Proposal> Proposal(std::string_view id) const;
  // A person confirms: `ack` is the second confirmation of a dangerous operation,
  // `consent` that the consent box is ticked. Returns the run's output or a refusal.
  Output ConfirmWith(const Context& ctx, std::string_view id, bool ack, bool consent,
                     const Caller& caller);
  // A person rejects.
  Status Reject(const Caller& caller, std::string_view id, std::string_view reason);
  // Adds a callback told how every proposal decided from now on ended; called on the
  // deciding thread without the lock, in the order added.
  void OnResolve(std::function<void(const Resolution&)> callback);

  // Records an action done outside Do (automation, the in-game AI) in the operation log.
  void Record(const Caller& caller, std::string_view op, std::string_view args,
              const std::optional<th::Error>& err, std::chrono::nanoseconds duration);

  // The operation log (may be null).
  const std::shared_ptr<ops::Log>& log() const { return log_; }
  std::chrono::nanoseconds ttl() const { return ttl_; }

 private:
  struct Entry {
    ops::Proposal proposal;
    std::shared_ptr<const ops::Op> op;
  };
  struct RecordEntry {
    std::string_view op;
    std::string_view args;
    std::string_view event;
    std::string_view proposal;
    std::string_view approver;
    std::string_view reason;
  };

  DoResult DoAs(const Context& ctx, std::string_view name, std::string_view args,
                const Caller& caller, bool as_text);
  // The run step, shared by Do and ConfirmWith.
  Output RunOp(const Context& ctx, const ops::Op& op, const std::string& args, const Caller& caller,
               std::string_view proposal, std::string_view approver);
  Result<ops::Proposal> File(const Context& ctx, const std::shared_ptr<const ops::Op>& op,
                             const std::string& args, const Caller& caller);
  // Ends a proposal as expired or invalid: a "void" record, the callbacks, the error.
  th::Error Void(const ops::Proposal& p, const ops::Outcome& outcome, th::Error err,
                 const Caller& by);
  void Resolve(Resolution r);
  // Under the lock: drops proposals more than one TTL past their expiry.
  void DropLongExpired(util::SysTime now);
  void WriteRecord(const Caller& caller, std::chrono::nanoseconds duration, const RecordEntry& e,
                   const std::optional<th::Error>& err);

  std::shared_ptr<ops::Log> log_;
  const util::Clock& clock_;
  const std::chrono::nanoseconds ttl_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const ops::Op>, std::less<>> ops_;
  std::vector<std::string> order_;
  std::map<std::string, Entry, std::less<>> proposals_;
  std::vector<std::function<void(const Resolution&)>> resolved_;
};

// The access rule for one caller and operation; a refusal carries the 403 error.
Access AccessFor(const ops::Op& op, const Caller& caller, th::Error* refusal);

// A new registry with the wall clock and a TTL of 5 minutes.
std::unique_ptr<Registry> NewRegistry(std::shared_ptr<ops::Log> log);

}  // namespace th::ops
