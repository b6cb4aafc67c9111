// `instance.list`: one summary row per server.
#include <charconv>
#include <filesystem>

#include "app/paths.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "mcsrc/registry.h"
#include "ops/catalog/cat.h"
#include "ops/registry.h"
#include "util/clock.h"
#include "util/files.h"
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

OrderedJson ToJSON(const instSummary& s) {
  OrderedJson j = OrderedJson::object();
  // Room for every key at once: the keys are const, so each growth of the object
  // would copy all of them (a fifth of the list reply's work).
  j.get_ref<OrderedJson::object_t&>().reserve(kSummaryKeys);
  j["name"] = s.Name;
  j["core"] = s.Core;
  j["kind"] = s.Kind;
  j["mc"] = s.MC;
  j["build"] = s.Build;
  j["javaMajor"] = s.JavaMajor;
  j["javaSource"] = s.JavaSource;
  j["javaPath"] = s.JavaPath;
  j["adopted"] = s.Adopted;
  j["xmxMb"] = s.XmxMB;
  j["xmsMb"] = s.XmsMB;
  j["port"] = s.Port;
  j["status"] = s.Status;
  j["motd"] = s.MOTD;
  j["dir"] = s.Dir;
  j["createdAt"] = s.CreatedAt;
  j["consoleEncoding"] = s.ConsoleEncoding;
  j["onlineCount"] = s.OnlineCount;
  j["uptimeSec"] = s.UptimeSec;
  j["maxPlayers"] = s.MaxPlayers;
  j["extraJvm"] = s.ExtraJVM;  // an empty list, never null
  return j;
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

instSummary summarize(const inst::Instance& in) {
  instSummary s;
  // From memory: the file is read again only when it changed.
  const inst::ListedProps shown = in.ShownProps();
  s.MOTD = shown.motd;
  if (shown.max_players) {
    auto n = ParseDecimal(util::TrimSpace(*shown.max_players));
    if (n && *n >= 1) s.MaxPlayers = *n;
  }
  inst::Settings set = in.SettingsSnapshot();
  s.Name = in.Name;
  s.Core = set.Core;
  s.Kind = mcsrc::KindOf(set.Core);
  s.MC = set.MC;
  s.Build = set.Build;
  s.JavaMajor = set.JavaMajor;
  s.JavaSource = JavaSourceOf(set.JavaPath);
  s.JavaPath = set.JavaPath;
  s.Adopted = set.Adopted;
  s.XmxMB = set.XmxMB;
  s.XmsMB = set.XmsMB;
  s.Port = shown.port;
  s.Status = in.Status();
  s.Dir = in.Dir;
  s.CreatedAt = CreatedText(set.CreatedAt, set.CreatedAtOffset);
  s.ConsoleEncoding = set.ConsoleEncoding.empty() ? "auto" : set.ConsoleEncoding;
  s.OnlineCount = in.OnlineCount();
  s.UptimeSec = in.UptimeSec();
  s.ExtraJVM = set.ExtraJVM;
  return s;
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
        for (const auto& in : self->Mgr->List()) out.push_back(ToJSON(summarize(*in)));
        return out;
      },
  });
}

}  // namespace th::ops::catalog
