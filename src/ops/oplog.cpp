/*
 * Keeps the operation log as JSON lines, one file per month named YYYY-MM.jsonl. Write encodes a
 * record, picks the month file from the record's own timestamp and appends to it under mu_, and
 * from time to time calls Prune. Prune deletes the oldest files while there are too many months or
 * too many bytes, and stops at the current file. Query lists the files under the lock, then reads
 * them unlocked from newest to oldest, decoding and filtering each line, and returns the newest
 * records first. Encode leaves out empty text fields, and Decode reads absent ones back as empty.
 */
#include "ops/oplog.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace th::ops {

namespace fs = std::filesystem;

namespace {

// Matches only names of the YYYY-MM.jsonl form that Write creates, so any other file in the folder
// is never listed, read or pruned.
bool IsLogName(const std::string& name) {
  static const re2::RE2 re(R"(^\d{4}-\d{2}\.jsonl$)");
  return re2::RE2::FullMatch(name, re);
}

// Calls `line` for every line of the file; a line longer than `max` is skipped.
template <typename F>
void ForEachLine(const fs::path& path, size_t max, F line) {
  // A file that cannot be opened yields no lines, and a read error ends the file early just as end
  // of file does.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string cur;
  bool too_long = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // A line may span several reads, so `cur` gathers its pieces; once a line grows past `max`,
      // the part already gathered is dropped and the rest is ignored up to the next newline.
      if (!too_long) {
        if (cur.size() + part.size() > max) {
          too_long = true;
          cur.clear();
        } else {
          cur.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      // Empty lines are passed on as well; the caller's decode rejects them.
      if (!too_long) line(cur);
      cur.clear();
      too_long = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  // A last line with no trailing newline is still delivered.
  if (!too_long && !cur.empty()) line(cur);
}

}  // namespace

// Empty text fields are left out, and args is embedded as raw JSON rather than as a quoted string;
// t, op, src, ok and ms are always written.
OrderedJson Record::JSON() const {
  OrderedJson j = OrderedJson::object();
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  j["t"] = T;
  j["op"] = Op;
  j["src"] = Src;
  text("actor", Actor);
  text("session", Session);
  text("event", Event);
  text("inst", Inst);
  if (!Args.empty()) j["args"] = util::RawJSON(Args);
  text("proposal", Proposal);
  text("approvedBy", ApprovedBy);
  text("reason", Reason);
  j["ok"] = OK;
  text("err", Err);
  j["ms"] = MS;
  return j;
}

std::string Record::Encode() const { return util::Dump(JSON()); }

bool Record::Decode(std::string_view line, Record* out) {
  RawValue v;
  // The arguments sit one level below the record itself.
  if (!ParseRaw(line, &v, nullptr, kMaxJSONDepth + 1) || !v.is_object()) return false;
  Record r;
  std::pair<const char*, std::string*> texts[] = {{"t", &r.T},
                                                  {"op", &r.Op},
                                                  {"src", &r.Src},
                                                  {"actor", &r.Actor},
                                                  {"session", &r.Session},
                                                  {"event", &r.Event},
                                                  {"inst", &r.Inst},
                                                  {"proposal", &r.Proposal},
                                                  {"approvedBy", &r.ApprovedBy},
                                                  {"reason", &r.Reason},
                                                  {"err", &r.Err}};
  for (auto& [key, field] : texts) {
    const RawValue* m = v.Find(key);
    // A missing or null text field stays empty; any other value that is not a string makes the
    // whole line invalid.
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return false;
    *field = m->text;
  }
  if (const RawValue* m = v.Find("args"); m != nullptr && !m->is_null()) r.Args = EncodeRaw(*m);
  // A missing or null ok reads as false.
  if (const RawValue* m = v.Find("ok"); m != nullptr && !m->is_null()) {
    if (m->kind != RawValue::Kind::kBool) return false;
    r.OK = m->boolean;
  } else {
    r.OK = false;
  }
  if (const RawValue* m = v.Find("ms"); m != nullptr && !m->is_null()) {
    if (m->kind != RawValue::Kind::kNumber) return false;
    // ms must be a whole integer: "1.5" or "1e3" leave characters unused and fail, and a value
    // beyond long long makes stoll throw, which also fails.
    try {
      size_t used = 0;
      r.MS = std::stoll(m->text, &used);
      if (used != m->text.size()) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  *out = std::move(r);
  return true;
}

Log::Log(fs::path folder, const util::Clock& clock) : folder_(std::move(folder)), clock_(clock) {}

std::shared_ptr<Log> NewLog(fs::path folder) { return std::make_shared<Log>(std::move(folder)); }

void Log::Write(const Record& r) {
  std::string line = r.Encode() + "\n";
  Result<util::SysTime> t = util::ParseRFC3339(r.T);
  // The month file comes from the record's own time when that time parses, so a record lands in
  // the month it carries; otherwise the clock's current local time is used.
  std::string name = util::FormatLocal(t ? *t : clock_.Now(), "%Y-%m.jsonl");

  // The lock covers directory creation, the append and pruning, so two Write calls never append or
  // prune at the same time.
  std::lock_guard lock(mu_);
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) {
    util::Logf("写操作记录失败: {}", ec.message());
    return;
  }
  fs::path path = folder_ / name;
  // A fresh descriptor is opened for each record, in append mode, and a new file is created
  // readable and writable by the owner only (0600).
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    util::Logf("写操作记录失败: open {}: {}", path.string(), util::ErrnoText(errno));
    return;
  }
  std::string_view rest = line;
  // write may take only part of the line, so the loop continues with whatever remains.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      util::Logf("写操作记录失败: write {}: {}", path.string(), util::ErrnoText(errno));
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    util::Logf("写操作记录失败: close {}: {}", path.string(), util::ErrnoText(errno));
  }
  // Pruning runs only when the file name differs from the one last pruned for, or on every
  // hundredth write, not after every record.
  ++writes_;
  if (name != last_ || writes_ % 100 == 0) {
    last_ = name;
    Prune(name);
  }
}

std::vector<fs::path> Log::ListFiles() const {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (IsLogName(it->path().filename().string())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Files come sorted by name, which for YYYY-MM names puts the oldest first; a file whose size
// cannot be read counts as 0 bytes.
void Log::Prune(const std::string& current) {
  std::vector<fs::path> files = ListFiles();
  std::int64_t total = 0;
  std::vector<std::int64_t> sizes;
  for (const auto& f : files) {
    std::error_code ec;
    auto size = fs::file_size(f, ec);
    sizes.push_back(ec ? 0 : static_cast<std::int64_t>(size));
    total += sizes.back();
  }
  size_t first = 0;
  // Deletes the oldest files while more than MaxMonths remain or the total exceeds MaxBytes, stops
  // on reaching the current file, and gives up entirely on the first failed removal.
  while (first < files.size() && files[first].filename().string() != current &&
         (static_cast<int>(files.size() - first) > MaxMonths || total > MaxBytes)) {
    std::error_code ec;
    fs::remove(files[first], ec);
    if (ec) {
      util::Logf("清理旧操作记录失败: {}: {}", files[first].string(), ec.message());
      return;
    }
    total -= sizes[first];
    ++first;
  }
}

std::vector<Record> Log::Query(std::string_view inst, std::string_view src, std::string_view op,
                               int limit) const {
  // Example: a limit of 0 becomes 100, and a limit of 5000 becomes 1000.
  if (limit < 1) limit = 100;
  if (limit > 1000) limit = 1000;
  std::vector<fs::path> files;
  {
    std::lock_guard lock(mu_);
    // Only the listing is done under the lock; the files are read after it is released.
    files = ListFiles();
  }
  std::vector<Record> out;
  // Files are read newest first, and each file's matches are reversed so that the newest record
  // comes first; reading stops once `limit` records are collected.
  for (auto it = files.rbegin(); it != files.rend() && static_cast<int>(out.size()) < limit; ++it) {
    std::vector<Record> kept;
    ForEachLine(*it, kMaxLine, [&](const std::string& line) {
      Record r;
      if (!Record::Decode(line, &r)) return;
      if (!inst.empty() && r.Inst != inst) return;
      if (!src.empty() && r.Src != src) return;
      // The op filter is a prefix match: "tunnel." matches "tunnel.start".
      if (!op.empty() && !r.Op.starts_with(op)) return;
      kept.push_back(std::move(r));
    });
    for (auto r = kept.rbegin(); r != kept.rend() && static_cast<int>(out.size()) < limit; ++r) {
      out.push_back(std::move(*r));
    }
  }
  return out;
}

}  // namespace th::ops
