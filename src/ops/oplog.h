// The operation log: who changed what and when.
//
// One file of JSON lines per month ("2025-03.jsonl") in one folder (logs/ops of the data
// root). Every run of a write, dangerous or human-only operation, every proposal filed,
// voided or rejected, and the automatic actions recorded through Registry::Record land
// here, masked so that no password, token or key reaches the file. Old months are pruned
// to MaxMonths files and MaxBytes bytes (never the file being written). Query reads the
// newest records first. The log never fails its caller: file errors go to the
// application log.
//
// Thread-safe: one lock serialises writing, counting and pruning; Query reads unlocked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ops/raw_json.h"
#include "util/clock.h"

namespace th::ops {

// One line of the log; fields in the order of the keys in each line.
struct Record {
  std::string T;           // "t": RFC 3339 to the second, local time with offset
  std::string Op;          // "op"
  std::string Src;         // "src"
  std::string Actor;       // "actor", left out when empty
  std::string Session;     // "session", left out when empty
  std::string Event;       // "event": "", "propose", "void" or "reject"
  std::string Inst;        // "inst": the instance lifted out of the arguments
  std::string Args;        // "args": raw JSON of the remaining, masked arguments
  std::string Proposal;    // "proposal"
  std::string ApprovedBy;  // "approvedBy"
  std::string Reason;      // "reason"
  bool OK = true;          // "ok", always written
  std::string Err;         // "err"
  std::int64_t MS = 0;     // "ms", always written

  // The record as a document in the line's key order, the arguments as a raw leaf.
  nlohmann::ordered_json JSON() const;
  // The compact JSON line, without the line feed.
  std::string Encode() const;
  // Reads one line; false when it is not a record.
  static bool Decode(std::string_view line, Record* out);
};

// The masked copy of decoded arguments: values of secret-looking names become "***".
RawValue Redact(const RawValue& v);
// The same masking done on the value itself, in time linear in its size.
void RedactInPlace(RawValue* v);
// Whether a member name looks secret ("password", "passwd", "secret", "token",
// "credential", "webhook" anywhere, or ending in "key"; letter case ignored).
bool LooksSecret(std::string_view name);

class Log {
 public:
  static constexpr int kMaxMonths = 12;
  static constexpr std::int64_t kMaxBytes = 20 * 1024 * 1024;
  // Query skips a line longer than this and reads on.
  static constexpr size_t kMaxLine = 4 * 1024 * 1024;

  // A log on `folder`. The clock only names the file of a record whose time cannot be read.
  explicit Log(std::filesystem::path folder, const util::Clock& clock = util::WallClock());

  // Appends one record to the file of its own month; prunes at the first write, when the
  // month changes, and at every 100th write.
  void Write(const Record& r);

  // The newest matching records, newest first. Empty filters match everything; `op` is
  // a prefix. A limit below 1 means 100, above 1000 means 1000.
  std::vector<Record> Query(std::string_view inst, std::string_view src, std::string_view op,
                            int limit) const;

  const std::filesystem::path& folder() const { return folder_; }

  int MaxMonths = kMaxMonths;
  std::int64_t MaxBytes = kMaxBytes;

 private:
  std::vector<std::filesystem::path> ListFiles() const;
  void Prune(const std::string& current);

  std::filesystem::path folder_;
  const util::Clock& clock_;
  mutable std::mutex mu_;
  std::string last_;
  std::int64_t writes_ = 0;
};

std::shared_ptr<Log> NewLog(std::filesystem::path folder);

}  // namespace th::ops
