// `instance.list`: one summary row per server.
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/paths.h"
#include "inst/instance.h"
#include "inst/list_row.h"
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

// The number of keys of a row, and about the length of its text.
constexpr size_t kSummaryKeys = 21;
constexpr size_t kRowBytes = 512;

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

// The keys whose values change at any time while a server runs, in row order: a list
// writes them anew each time between the kept pieces of the row (inst/list_row.h).
constexpr std::string_view kRunKeys[] = {"onlineCount", "uptimeSec"};

// The row as compact JSON text, the bytes util::Dump writes for ToJSON's object, cut
// after each run key: the pieces that the run fields' values go between (the page asks
// for the list every few seconds; building and taking apart a JSON tree of it was most
// of the reply's work, and writing the unchanged fields most of the rest).
std::vector<std::string> RowPieces(instSummary&& s) {
  std::vector<std::string> pieces(1);
  pieces.reserve(std::size(kRunKeys) + 1);
  size_t cut = 0;
  char before = '{';
  EachMember(std::move(s), [&](std::string_view key, const auto& value) {
    // The keys are this file's own plain names: they need no escaping.
    std::string* out = &pieces.back();
    out->push_back(before);
    before = ',';
    out->push_back('"');
    out->append(key);
    out->append("\":");
    if (cut < std::size(kRunKeys) && key == kRunKeys[cut]) {
      ++cut;
      pieces.emplace_back();
      return;
    }
    AppendValue(out, value);
  });
  pieces.back().push_back('}');
  return pieces;
}

// The pieces joined by the run fields' values, in kRunKeys' order.
void AppendRow(const std::vector<std::string>& pieces, int online, int64_t uptime_sec,
               std::string* out) {
  static_assert(std::size(kRunKeys) == 2);
  out->append(pieces[0]);
  AppendValue(out, online);
  out->append(pieces[1]);
  AppendValue(out, uptime_sec);
  out->append(pieces[2]);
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

// The row of one server; `row`, when given, gets the generations of the settings and of
// the shown properties read, and the state.
instSummary summarize(const inst::Instance& in, inst::ListRow* row = nullptr) {
  instSummary s;
  uint64_t props_generation = 0, settings_generation = 0;
  // From memory: the file is read again only when it changed.
  inst::ListedProps shown = in.ShownProps(&props_generation);
  s.MOTD = std::move(shown.motd);
  if (shown.max_players) {
    auto n = ParseDecimal(util::TrimSpace(*shown.max_players));
    if (n && *n >= 1) s.MaxPlayers = *n;
  }
  inst::Settings set = in.SettingsSnapshot(&settings_generation);
  if (row != nullptr) {
    row->props_generation = props_generation;
    row->settings_generation = settings_generation;
  }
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
  if (row != nullptr) row->status = s.Status;
  s.Dir = in.Dir;
  s.CreatedAt = CreatedText(set.CreatedAt, set.CreatedAtOffset);
  s.ConsoleEncoding = set.ConsoleEncoding.empty() ? "auto" : std::move(set.ConsoleEncoding);
  s.OnlineCount = in.OnlineCount();
  s.UptimeSec = in.UptimeSec();
  s.ExtraJVM = std::move(set.ExtraJVM);
  return s;
}

// Appends the server's row: the text kept with it, made again first when its settings,
// shown properties or state changed since, joined by the run fields of now.
void AppendListed(const inst::Instance& in, std::string* out) {
  const uint64_t props_generation = in.ShownPropsGeneration();
  inst::ListLook look = in.LookForList();
  std::shared_ptr<const inst::ListRow> row = std::move(look.row);
  if (row == nullptr || row->settings_generation != look.settings_generation ||
      row->props_generation != props_generation || row->status != look.status) {
    auto made = std::make_shared<inst::ListRow>();
    made->pieces = RowPieces(summarize(in, made.get()));
    in.KeepListRow(made);
    row = std::move(made);
  }
  AppendRow(row->pieces, in.OnlineCount(), look.uptime_sec, out);
}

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
      .RunText = [self](const Context&, const Caller&, const Args&) -> Result<std::string> {
        std::string out = "[";
        if (self->Mgr != nullptr) {
          const auto servers = self->Mgr->List();
          out.reserve(servers.size() * kRowBytes);
          for (const auto& in : servers) {
            if (out.size() > 1) out.push_back(',');
            AppendListed(*in, &out);
          }
        }
        out.push_back(']');
        return out;
      },
  });
}

}  // namespace th::ops::catalog
