// Building operation-log records: the instance is lifted out of the arguments, the rest
// is masked and encoded compact with sorted members.
#include "ops/registry.h"

namespace th::ops {

// Every record goes through here, both from Record and from RunOp, so a registry with no log
// writes nothing for either.
void Registry::WriteRecord(const Caller& caller, std::chrono::nanoseconds duration,
                           const RecordEntry& e, const std::optional<th::Error>& err) {
  if (!log_) return;
  ops::Record r;
  // The time stamp is the registry clock's time when the record is written, after the call ended,
  // while MS carries the duration the caller measured.
  r.T = util::FormatRFC3339(clock_.Now());
  r.Op = std::string(e.op);
  r.Src = caller.Source;
  r.Actor = caller.Actor;
  r.Session = caller.Session;
  r.Event = std::string(e.event);
  r.Proposal = std::string(e.proposal);
  r.ApprovedBy = std::string(e.approver);
  r.Reason = std::string(e.reason);
  r.OK = !err.has_value();
  if (err) r.Err = err->message();
  // The duration is truncated to whole milliseconds: 1.9 ms is recorded as 1.
  r.MS = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();

  RawValue obj;
  // Arguments that do not parse, or parse to something other than an object, give neither Inst nor
  // Args; the parse error itself is dropped.
  if (ParseRaw(e.args, &obj, nullptr) && obj.is_object()) {
    // Only a string "inst" is lifted out; any other kind stays among the arguments.
    if (const RawValue* inst = obj.Find("inst"); inst != nullptr && inst->is_string()) {
      r.Inst = inst->text;
      obj.Erase("inst");
    }
    // Arguments holding only "inst" leave Args empty instead of writing "{}".
    if (!obj.members.empty()) {
      RedactInPlace(&obj);
      r.Args = EncodeRaw(obj);
    }
  }
  log_->Write(r);
}

void Registry::Record(const Caller& caller, std::string_view op, std::string_view args,
                      const std::optional<th::Error>& err, std::chrono::nanoseconds duration) {
  // Only op and args are filled; event, proposal, approver and reason stay empty.
  WriteRecord(caller, duration, RecordEntry{.op = op, .args = args}, err);
}

}  // namespace th::ops
