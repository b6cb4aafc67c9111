// Do: the one road by which any caller runs an operation.
#include "ops/normalize.h"
#include "ops/registry.h"

namespace th::ops {

DoResult Registry::Do(const Context& ctx, std::string_view name, std::string_view args,
                      const Caller& caller) {
  return DoAs(ctx, name, args, caller, false);
}

DoResult Registry::DoText(const Context& ctx, std::string_view name, std::string_view args,
                          const Caller& caller) {
  return DoAs(ctx, name, args, caller, true);
}

DoResult Registry::DoAs(const Context& ctx, std::string_view name, std::string_view args,
                        const Caller& caller, bool as_text) {
  DoResult out;
  // The shared pointer keeps the operation alive after the lookup releases the lock.
  std::shared_ptr<const ops::Op> op = Op(name);
  if (!op) {
    out.err = Errorf(404, "未知操作：{}", name);
    return out;
  }
  th::Error refusal;
  // Access is decided before the arguments are read, so a refused caller gets the 403 even when
  // the arguments are malformed.
  Access access = AccessFor(*op, caller, &refusal);
  if (access == Access::kRefuse) {
    out.err = refusal;
    return out;
  }

  // AI and in-game callers never supply human-only members, whatever their letter case;
  // the schema then does not demand them either.
  std::vector<std::string> strip;
  std::optional<Schema> reduced;
  const Schema* schema = op->Params ? &*op->Params : nullptr;
  // For AI sources the human-only members are stripped from the arguments, and the schema is
  // swapped for a reduced copy held in `reduced` so the pointer stays valid through Normalize.
  if (AI(caller.Source) && !op->HumanParams.empty()) {
    strip = op->HumanParams;
    if (schema != nullptr) {
      reduced = WithoutHumanParams(*schema, op->HumanParams);
      schema = &*reduced;
    }
  }
  Result<std::string> normal = Normalize(args, schema, strip);
  if (!normal) {
    out.err = normal.error();
    return out;
  }

  // A proposal stores the normalized arguments; nothing runs and nothing is recorded here.
  if (access == Access::kPropose) {
    Result<ops::Proposal> p = File(ctx, op, *normal, caller);
    if (!p) {
      out.err = p.error();
    } else {
      out.proposal = std::move(*p);
    }
    return out;
  }
  // Only DoText takes this path; an operation with RunText called through Do still runs Run via
  // RunOp.
  if (as_text && op->RunText) {
    // Only read operations have it (Register): nothing to record.
    Result<SharedText> text = op->RunText(ctx, caller, Args(*normal));
    if (text) {
      out.text = std::move(*text);
    } else {
      out.err = text.error();
    }
    return out;
  }
  // Empty proposal and approver mark a direct run in the record.
  Output run = RunOp(ctx, *op, *normal, caller, "", "");
  out.value = std::move(run.value);
  out.err = std::move(run.err);
  return out;
}

Output Registry::RunOp(const Context& ctx, const ops::Op& op, const std::string& args,
                       const Caller& caller, std::string_view proposal, std::string_view approver) {
  // The steady clock is unaffected by wall-clock changes; only Run is timed.
  auto start = std::chrono::steady_clock::now();
  Output out = op.Run(ctx, caller, Args(args));
  auto took = std::chrono::steady_clock::now() - start;
  // Read operations and NoLog operations are never recorded; failed writes are recorded with their
  // error.
  if (op.Level != Level::R && !op.NoLog) {
    WriteRecord(
        caller, took,
        RecordEntry{.op = op.Name, .args = args, .proposal = proposal, .approver = approver},
        out.err);
  }
  return out;
}

}  // namespace th::ops
