// `instance.list`: one summary row per server.
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/paths.h"
#include "inst/instance.h"
#include "inst/listed_props.h"
#include "inst/manager.h"
#include "mcsrc/registry.h"
#include "ops/catalog/cat.h"
#include "ops/registry.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDefaultMaxPlayers = 20;

// One row of the server list; written with the keys in this order.
struct instSummary {
  std::string Name, Core, Kind, MC, Build;
  int64_t JavaMajor = 0;
  std::string JavaSource, JavaPath;
  bool Adopted = false;
  int64_t XmxMB = 0, XmsMB = 0;
  int Port = 0;
  std::string Status, MOTD, Dir, CreatedAt, ConsoleEncoding;
  int OnlineCount = 0;
  int64_t UptimeSec = 0;
  int64_t MaxPlayers = kDefaultMaxPlayers;
  std::vector<std::string> ExtraJVM;
};

// The number of keys of a row.
constexpr size_t kSummaryKeys = 21;

// Calls put(key, value) for each member of a row, in the row's order, the values moved.
template <typename Put>
void EachMember(instSummary&& s, Put&& put) {
  put("name", std::move(s.Name));
  put("core", std::move(s.Core));
  put("kind", std::move(s.Kind));
  put("mc", std::move(s.MC));
  put("build", std::move(s.Build));
  put("javaMajor", s.JavaMajor);
  put("javaSource", std::move(s.JavaSource));
  put("javaPath", std::move(s.JavaPath));
  put("adopted", s.Adopted);
  put("xmxMb", s.XmxMB);
  put("xmsMb", s.XmsMB);
  put("port", s.Port);
  put("status", std::move(s.Status));
  put("motd", std::move(s.MOTD));
  put("dir", std::move(s.Dir));
  put("createdAt", std::move(s.CreatedAt));
  put("consoleEncoding", std::move(s.ConsoleEncoding));
  put("onlineCount", s.OnlineCount);
  put("uptimeSec", s.UptimeSec);
  put("maxPlayers", s.MaxPlayers);
  put("extraJvm", std::move(s.ExtraJVM));  // an empty list, never null
}

OrderedJson ToJSON(instSummary&& s) {
  OrderedJson j = OrderedJson::object();
  auto& row = j.get_ref<OrderedJson::object_t&>();
  row.reserve(kSummaryKeys);
  // Each key is new: appended without the search for an existing one that `j[key]` makes.
  EachMember(std::move(s), [&row](const char* key, auto&& value) {
    row.emplace_back(key, OrderedJson(std::forward<decltype(value)>(value)));
  });
  return j;
}

void AppendValue(std::string* out, const std::string& s) { util::AppendJSONString(out, s); }
void AppendValue(std::string* out, bool b) { out->append(b ? "true" : "false"); }
void AppendValue(std::string* out, int64_t n) {
  char digits[24];
  out->append(digits, std::to_chars(digits, digits + sizeof(digits), n).ptr);
}
void AppendValue(std::string* out, int n) { AppendValue(out, int64_t{n}); }
void AppendValue(std::string* out, const std::vector<std::string>& list) {
  out->push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out->push_back(',');
    util::AppendJSONString(out, list[i]);
  }
  out->push_back(']');
}

// The row as compact JSON text, the bytes util::Dump writes for ToJSON's object, in two
// pieces: up to the uptime's value and after it (the uptime follows the clock; the rest
// stays until the server's list version or shown properties move on).
struct RowText {
  std::string head, tail;
};
RowText RowPieces(instSummary&& s) {
  RowText row;
  std::string* out = &row.head;
  char before = '{';
  EachMember(std::move(s), [&](std::string_view key, const auto& value) {
    // The keys are this file's own plain names: they need no escaping.
    out->push_back(before);
    before = ',';
    out->push_back('"');
    out->append(key);
    out->append("\":");
    if (key == "uptimeSec") {
      out = &row.tail;
      return;
    }
    AppendValue(out, value);
  });
  out->push_back('}');
  return row;
}

// A decimal integer with an optional sign and nothing else; none otherwise.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "portable" when the Java lies inside the data root's runtimes folder.
std::string JavaSourceOf(const std::string& java_path) {
  if (java_path.empty()) return "local";
  fs::path java(util::CleanPath(java_path));
  fs::path runtimes(util::CleanPath(app::RuntimesDir()));
  if (java.is_absolute() != runtimes.is_absolute()) return "local";
  fs::path rel = java.lexically_relative(runtimes);
  if (rel.empty() || rel.string().starts_with("..")) return "local";
  return "portable";
}

// Year-month-day and hours:minutes in the zone stored with the time; the zero time
// stays the year-one text.
std::string CreatedText(util::SysTime t, std::optional<int> offset) {
  if (t == util::SysTime{}) return "0001-01-01 00:00";
  return util::FormatAt(t, offset, "%Y-%m-%d %H:%M");
}

// The row of one server; `props_generation`, when given, gets the generation of the
// shown properties read.
instSummary summarize(const inst::Instance& in, uint64_t* props_generation = nullptr) {
  instSummary s;
  uint64_t generation = 0;
  // From memory: the file is read again only when it changed.
  inst::ListedProps shown = in.ShownProps(&generation);
  if (props_generation != nullptr) *props_generation = generation;
  s.MOTD = std::move(shown.motd);
  if (shown.max_players) {
    auto n = ParseDecimal(util::TrimSpace(*shown.max_players));
    if (n && *n >= 1) s.MaxPlayers = *n;
  }
  inst::Settings set = in.SettingsSnapshot();
  s.Name = in.Name;
  s.Kind = mcsrc::KindOf(set.Core);
  s.Core = std::move(set.Core);
  s.MC = std::move(set.MC);
  s.Build = std::move(set.Build);
  s.JavaMajor = set.JavaMajor;
  s.JavaSource = JavaSourceOf(set.JavaPath);
  s.JavaPath = std::move(set.JavaPath);
  s.Adopted = set.Adopted;
  s.XmxMB = set.XmxMB;
  s.XmsMB = set.XmsMB;
  s.Port = shown.port;
  s.Status = in.Status();
  s.Dir = in.Dir;
  s.CreatedAt = CreatedText(set.CreatedAt, set.CreatedAtOffset);
  s.ConsoleEncoding = set.ConsoleEncoding.empty() ? "auto" : std::move(set.ConsoleEncoding);
  s.OnlineCount = in.OnlineCount();
  s.UptimeSec = in.UptimeSec();
  s.ExtraJVM = std::move(set.ExtraJVM);
  return s;
}

// The list's text as last written, with what it was written from, so that a list in
// which nothing changed is written from memory without a lock per server: the pages ask
// for it every few seconds, many at once. Each server's row is made again only when its
// list version or its shown properties moved on; the uptimes are written anew each time.
class ListText {
 public:
  explicit ListText(const inst::Manager& mgr) : mgr_(mgr) {}

  // The list's text; the same shared text as the last call's while no row and no uptime
  // changed, so that a page asking every few seconds costs no copy of a large list.
  ops::SharedText Write() {
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<const Snapshot> snap = Current();
    if (snap == nullptr || !Holds(*snap, now)) snap = Make(now);
    std::shared_ptr<const Written> last = LastWritten();
    if (last != nullptr && last->snap == snap && SameUptimes(*snap, last->uptimes)) {
      return last->text;
    }
    auto written = std::make_shared<Written>();
    written->snap = snap;
    written->uptimes.reserve(snap->rows.size());
    std::string out;
    out.reserve(snap->bytes + snap->rows.size() * kUptimeBytes + 2);
    out.push_back('[');
    for (const Row& row : snap->rows) {
      if (out.size() > 1) out.push_back(',');
      out.append(row.text.head);
      written->uptimes.push_back(UptimeOf(row));
      AppendValue(&out, written->uptimes.back());
      out.append(row.text.tail);
    }
    out.push_back(']');
    written->text = std::make_shared<const std::string>(std::move(out));
    {
      std::unique_lock lock(written_mu_);
      written_ = written;
    }
    return written->text;
  }

 private:
  static constexpr size_t kUptimeBytes = 12;

  struct Row {
    std::shared_ptr<inst::Instance> in;
    uint64_t version = 0;                        // the server's ListVersion when the row was made
    uint64_t props_generation = 0;               // and its shown properties' generation
    std::optional<util::SysTime> running_since;  // while running: the uptime counts from here
    RowText text;
  };
  struct Snapshot {
    uint64_t servers_version = 0;  // the manager's ListVersion
    uint64_t files_written = 0;    // util::FilesWritten when the properties were looked at
    std::chrono::steady_clock::time_point props_looked;
    std::vector<Row> rows;
    size_t bytes = 0;
  };

  // Whether the snapshot still holds: no server came or went or changed, no file was
  // written, and the properties were looked at within their look interval.
  bool Holds(const Snapshot& snap, std::chrono::steady_clock::time_point now) const {
    if (mgr_.ListVersion() != snap.servers_version) return false;
    if (util::FilesWritten() != snap.files_written) return false;
    if (now - snap.props_looked >= inst::ListedPropsCache::kLookEvery) return false;
    for (const Row& row : snap.rows) {
      if (row.in->ListVersion() != row.version) return false;
    }
    return true;
  }

  std::shared_ptr<const Snapshot> Make(std::chrono::steady_clock::time_point now) {
    // One maker at a time: the others take its snapshot.
    std::lock_guard lock(make_mu_);
    std::shared_ptr<const Snapshot> old = Current();
    if (old != nullptr && Holds(*old, now)) return old;
    auto snap = std::make_shared<Snapshot>();
    // Every version is read before what it stands for: a change in between shows at the
    // next list as a version moved on.
    snap->servers_version = mgr_.ListVersion();
    snap->files_written = util::FilesWritten();
    snap->props_looked = now;
    std::map<const inst::Instance*, const Row*> before;
    if (old != nullptr) {
      for (const Row& row : old->rows) before.emplace(row.in.get(), &row);
    }
    for (std::shared_ptr<inst::Instance>& in : mgr_.List()) {
      const uint64_t version = in->ListVersion();
      const uint64_t props = in->ShownPropsGeneration();
      auto kept = before.find(in.get());
      if (kept != before.end() && kept->second->version == version &&
          kept->second->props_generation == props) {
        snap->rows.push_back(*kept->second);
      } else {
        snap->rows.push_back(MakeRow(std::move(in), version));
      }
      snap->bytes += snap->rows.back().text.head.size() + snap->rows.back().text.tail.size() + 1;
    }
    {
      std::unique_lock lock(snapshot_mu_);
      snapshot_ = snap;
    }
    return snap;  // `old` goes here, outside the lock
  }

  // The text last written, with the snapshot and the uptimes it was written from.
  struct Written {
    std::shared_ptr<const Snapshot> snap;
    std::vector<int64_t> uptimes;
    ops::SharedText text;
  };

  static int64_t UptimeOf(const Row& row) {
    return row.running_since ? row.in->SecondsSince(*row.running_since) : 0;
  }

  static bool SameUptimes(const Snapshot& snap, const std::vector<int64_t>& uptimes) {
    if (uptimes.size() != snap.rows.size()) return false;
    for (size_t i = 0; i < uptimes.size(); ++i) {
      if (UptimeOf(snap.rows[i]) != uptimes[i]) return false;
    }
    return true;
  }

  std::shared_ptr<const Written> LastWritten() const {
    std::shared_lock lock(written_mu_);
    return written_;
  }

  // Readers share the lock and only copy the pointer under it, so they never wait for
  // one another. (An atomic shared_ptr would make them: its lock puts a contended reader
  // to sleep, which at a few thousand lists a second showed as a millisecond tail.)
  std::shared_ptr<const Snapshot> Current() const {
    std::shared_lock lock(snapshot_mu_);
    return snapshot_;
  }

  static Row MakeRow(std::shared_ptr<inst::Instance> in, uint64_t version) {
    Row row{.in = std::move(in), .version = version};
    instSummary s = summarize(*row.in, &row.props_generation);
    if (s.Status == "running" && row.in->LastStart() != util::SysTime{}) {
      row.running_since = row.in->LastStart();
    }
    row.text = RowPieces(std::move(s));
    return row;
  }

  const inst::Manager& mgr_;
  std::mutex make_mu_;
  mutable std::shared_mutex snapshot_mu_;  // guards snapshot_ (the pointer, not what it holds)
  std::shared_ptr<const Snapshot> snapshot_;
  mutable std::shared_mutex written_mu_;  // guards written_ (the pointer, not what it holds)
  std::shared_ptr<const Written> written_;
};

}  // namespace

void cat::instanceListOp() {
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "instance.list",
      .Title = "查看服务器列表",
      .Desc = "所有实例：核心、版本、Java、内存、端口、状态、在线人数、运行时长、MOTD。",
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args&) -> Output {
        OrderedJson out = OrderedJson::array();
        if (self->Mgr == nullptr) return out;
        const auto servers = self->Mgr->List();
        out.get_ref<OrderedJson::array_t&>().reserve(servers.size());
        for (const auto& in : servers) out.push_back(ToJSON(summarize(*in)));
        return out;
      },
      .RunText = [self,
                  text = self->Mgr != nullptr ? std::make_shared<ListText>(*self->Mgr) : nullptr](
                     const Context&, const Caller&, const Args&) -> Result<ops::SharedText> {
        if (text == nullptr) return std::make_shared<const std::string>("[]");
        return text->Write();
      },
  });
}

}  // namespace th::ops::catalog
