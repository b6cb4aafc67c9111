// troubleshootOps: four read-only operations that look into a server's trouble, open to
// the interface, LAN callers, the assistant and outside AI tools: the console tail, the
// server's log files, its crash files, and the offline diagnosis. Nothing here changes a
// file; every read is bounded.
#include <filesystem>

#include "app/system.h"
#include "diag/diag.h"
#include "inst/instance.h"
#include "modinfo/modinfo.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/config_paths.h"
#include "ops/catalog/crash_files.h"
#include "ops/catalog/log_read.h"
#include "ops/catalog/schemas.h"
#include "ops/catalog/server_files.h"
#include "ops/registry.h"
#include "procutil/console.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

namespace fs = std::filesystem;

// Upper limit in bytes passed to readLimited for one crash file: 4 × 1024 × 1024 = 4194304.
constexpr int64_t kCrashReadMax = 4 * 1024 * 1024;
// Bytes of decoded text returned when full is set before the text is cut and a note is added.
constexpr size_t kContentMax = 16000;
// List mode returns at most this many reports: the first ones in crashFiles' order.
constexpr size_t kCrashListMax = 20;

struct tailArgs {
  std::string inst;
  // Zero or negative means the default of 100.
  int64_t lines = 0;
  std::string level, q, since;
};
void FromArgs(ops::ArgReader& in, tailArgs* out) {
  in.Get("inst", &out->inst).Get("lines", &out->lines).Get("level", &out->level);
  in.Get("q", &out->q).Get("since", &out->since);
}

struct logsArgs {
  std::string inst, file;
  // Zero or negative means the default tail of 200 lines.
  int64_t lines = 0;
  std::string q;
};
void FromArgs(ops::ArgReader& in, logsArgs* out) {
  in.Get("inst", &out->inst).Get("file", &out->file).Get("lines", &out->lines).Get("q", &out->q);
}

struct crashArgs {
  std::string inst, file;
  bool full = false;
};
void FromArgs(ops::ArgReader& in, crashArgs* out) {
  in.Get("inst", &out->inst).Get("file", &out->file).Get("full", &out->full);
}

// The last `n` of `lines`.
std::vector<std::string> lastOf(std::vector<std::string> lines, size_t n) {
  // Example: five lines and n = 3 keep the last three; n at or above the size keeps all of them.
  // consoleTail always passes at least 1.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

Output consoleTail(const cat& c, const tailArgs& a) {
  auto in = c.get(a.inst);
  if (!in) return in.error();
  // All filters work on one copy of the console lines, so total and matched refer to the same
  // moment.
  const std::vector<std::string> all = (*in)->Console->Lines();
  // total still counts all lines, not just the lines since the last start.
  const std::vector<std::string> kept = a.since == "start" ? diag::SinceStart(all) : all;
  const std::string q = util::ToLowerASCII(util::TrimSpace(a.q));
  std::vector<std::string> selected;
  for (const auto& l : kept) {
    // "warn" keeps any line with a level, and "error" keeps only lines whose level is "error". Any
    // other level value filters nothing.
    if (a.level == "warn" && diag::LineLevel(l).empty()) continue;
    if (a.level == "error" && diag::LineLevel(l) != "error") continue;
    // q is trimmed and lower-cased once, and each line is lower-cased for the test, so only ASCII
    // case is ignored.
    if (!q.empty() && util::ToLowerASCII(l).find(q) == std::string::npos) continue;
    selected.push_back(l);
  }
  // The newest matches are kept. Example: 250 matches with lines = 100 return matches 151 to 250,
  // and truncated is true.
  const size_t limit = a.lines > 0 ? static_cast<size_t>(a.lines) : 100;
  const size_t matched = selected.size();
  OrderedJson out = OrderedJson::object();
  out["status"] = (*in)->Status();
  out["total"] = all.size();
  out["matched"] = matched;
  out["lines"] = lastOf(std::move(selected), limit);
  out["truncated"] = out["lines"].size() < matched;
  return out;
}

Output logsRead(const cat& c, const logsArgs& a) {
  auto in = c.get(a.inst);
  if (!in) return in.error();
  // Any file value other than "debug", including an empty one, reads latest.log.
  const std::string name = a.file == "debug" ? "debug.log" : "latest.log";
  const std::string path = (fs::path((*in)->Dir) / "logs" / name).string();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // last_write_time is skipped when file_size has failed, which leaves ec set, so a missing file
  // and a failed time read both end in 404.
  const auto mtime = ec ? fs::file_time_type{} : fs::last_write_time(path, ec);
  if (ec) return ops::Errorf(404, "还没有 logs/{}（服务器可能还没启动过）", name);
  // These reads are open to AI and LAN callers: a link out of the server folder is not
  // followed.
  if (realInside((*in)->Dir, path) != Where::kInside) {
    return ops::Errorf(404, "logs/{} 指到了服务器文件夹外面，不读", name);
  }

  OrderedJson out = OrderedJson::object();
  out["file"] = "logs/" + name;
  out["size"] = static_cast<int64_t>(size);
  out["modified"] = fileTime(mtime);
  // A non-empty trimmed q switches to search mode: up to 50 matches with 2 lines on each side, and
  // no tail lines.
  if (std::string q(util::TrimSpace(a.q)); !q.empty()) {
    auto found = searchFile(path, q, 50, 2);
    if (!found) return ops::Wrap(500, found.error());
    out["q"] = q;
    out["matches"] = OrderedJson::array();
    for (const auto& m : found->matches) out["matches"].push_back(logMatchJSON(m));
    // Tells whether searchFile went through the whole file.
    out["scannedAll"] = found->scannedAll;
    return out;
  }
  // The int cast relies on the parameter range of 1 to 1000.
  auto lines = tailFile(path, a.lines > 0 ? static_cast<int>(a.lines) : 200);
  if (!lines) return ops::Wrap(500, lines.error());
  out["lines"] = std::move(*lines);
  return out;
}

Output crashes(const cat& c, const crashArgs& a) {
  auto in = c.get(a.inst);
  if (!in) return in.error();
  const std::string& dir = (*in)->Dir;
  // A name made only of spaces also selects list mode.
  if (util::TrimSpace(a.file).empty()) {
    OrderedJson reports = OrderedJson::array();
    // The folder and the last start time go to crashFiles, and the loop stops at kCrashListMax
    // entries.
    for (const auto& r : crashFiles(dir, (*in)->LastStart())) {
      if (reports.size() == kCrashListMax) break;
      reports.push_back(crashReportJSON(r));
    }
    return OrderedJson{{"reports", std::move(reports)}};
  }

  // crashPath resolves the name and gives its kind; its errors pass through as they are.
  auto loc = crashPath(dir, a.file);
  if (!loc) return loc.error();
  // Only a kOutside result is refused here; any other result goes on to the read.
  if (realInside(dir, loc->path) == Where::kOutside) {
    return ops::Errorf(404, "读不到 {}：它指到了服务器文件夹外面", a.file);
  }
  // size in the reply counts the bytes actually read, so it is at most kCrashReadMax.
  auto bytes = readLimited(loc->path, kCrashReadMax);
  if (!bytes) return ops::Errorf(404, "读不到 {}：{}", a.file, bytes.error().message());
  const std::string text = decodeText(*bytes);

  OrderedJson out = OrderedJson::object();
  out["name"] = fs::path(loc->path).filename().string();
  out["kind"] = loc->kind;
  out["size"] = bytes->size();
  // Example: 20000 bytes of text return the start cut at utf8Cut's position below 16000 plus a
  // note that more follows; text of up to 16000 bytes goes out whole.
  if (a.full) {
    out["content"] = text.size() > kContentMax
                         ? text.substr(0, utf8Cut(text, kContentMax)) + "\n……（后面还有，没有给出）"
                         : text;
  } else {
    // The kind "jvm" gets the hs_err summary; every other kind gets the crash-report summary.
    out["summary"] = loc->kind == "jvm" ? diag::HsErrSummary(text) : diag::CrashSummary(text);
  }
  return out;
}

// The report of the console since the last start, with the server's mods (mod cores
// only), memory figures and port.
diag::Report diagnose(const inst::Instance& in) {
  // One settings snapshot supplies both the core used for the mods test and the core and version
  // given to the rules.
  const inst::Settings s = in.SettingsSnapshot();
  // Only console lines since the last start reach the rules. The RAM figures are those of the
  // whole computer, read at call time.
  diag::Input input{.Lines = diag::SinceStart(in.Console->Lines()),
                    .Core = s.Core,
                    .MC = s.MC,
                    .JavaMajor = in.JavaSnapshot().JavaMajor,
                    .XmxMB = in.MemSnapshot().XmxMB,
                    .RAMMB = static_cast<int64_t>(app::TotalRAMMB()),
                    .AvailMB = static_cast<int64_t>(app::AvailRAMMB()),
                    .Port = in.Port()};
  // Plugin servers keep plugins, not mods: the mod rules get nothing to read there.
  if (modsDir(s.Core) == "mods") {
    const std::string folder = (fs::path(in.Dir) / "mods").string();
    // A failed ReadDir leaves Mods empty, but FindClass is still set.
    if (auto mods = modinfo::ReadDir(folder)) input.Mods = std::move(*mods);
    // The lambda keeps its own copy of folder, so it does not refer to this local string.
    input.FindClass = [folder](const std::string& cls) { return modinfo::FindClass(folder, cls); };
  }
  return diag::Analyze(input);
}

OrderedJson diagJSON(const inst::Instance& in) {
  diag::Report r = diagnose(in);
  OrderedJson j = diag::ReportJSON(r);
  OrderedJson out = OrderedJson::object();
  out["status"] = in.Status();
  // Only findings is taken from ReportJSON; crashed, exit and lines come straight from the report.
  out["findings"] = std::move(j["findings"]);
  out["crashed"] = r.Crashed;
  out["exit"] = r.Exit;
  out["lines"] = r.Lines;
  return out;
}

}  // namespace

void cat::troubleshootOps() {
  // The diagnosis compiles its patterns at its first use, not at every start (its tests
  // compile them all).
  auto self = shared_from_this();
  // One schema for the q argument of instance.console.tail: length 0 to 100, so an empty q is
  // allowed.
  const ops::Schema q = String("关键字（不分大小写）").Len(0, 100);

  reg->Register(ops::Op{
      .Name = "instance.console.tail",
      .Title = "查看控制台输出",
      .Desc = "实例控制台最近的输出（Tarnhold 内存里最多保留 3000 行）。可以只看 WARN / "
              "ERROR，按关键字过滤，或只看最近一次启动以来的。",
      .Params = withInst(
          {{"lines", Integer("最多返回几行，默认 100（结果超过 16 KB 会被截断）").Range(1, 3000)},
           {"level", String("只看这一级及更严重的：warn（WARN 和 "
                            "ERROR）、error（ERROR、异常和堆栈）；空串不过滤")
                         .OneOf({"", "warn", "error"})},
           {"q", q},
           {"since", String("start：只看最近一次启动以来的；空串看全部").OneOf({"", "start"})}}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<tailArgs>(args);
        if (!a) return a.error();
        return consoleTail(*self, *a);
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.logs.read",
      .Title = "查看日志文件",
      .Desc = "读实例的 logs/latest.log（本次运行的日志）或 logs/debug.log（Forge / NeoForge "
              "的详细日志）的末尾，或者在里面按关键字搜索。",
      .Params = withInst(
          {{"file", String("latest 或 debug，默认 latest").OneOf({"", "latest", "debug"})},
           {"lines", Integer("读末尾几行，默认 200").Range(1, 1000)},
           {"q", String("关键字（不分大小写）：给了就改成搜索，返回最多 50 处，每处带前后 2 行")
                     .Len(0, 100)}}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<logsArgs>(args);
        if (!a) return a.error();
        return logsRead(*self, *a);
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.crashes",
      .Title = "查看崩溃报告",
      .Desc =
          "不给 file 时列出 crash-reports/ 下的崩溃报告和实例目录里的 hs_err_pid*.log（Java "
          "虚拟机自己崩溃时写的），新的在前；给了 file 就读这一份：默认只给节选（开头、第一个异常、"
          "可疑模组、版本和内存），full 为 true 时给原文的前一部分。",
      .Params = withInst(
          {{"file", String("文件名（列表里的 name），如 crash-2026-10-28_13.10.44-server.txt 或 "
                           "hs_err_pid1234.log")
                        .Len(0, 200)},
           {"full", Boolean("读原文（只给前 16 KB 左右）")}}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<crashArgs>(args);
        if (!a) return a.error();
        return crashes(*self, *a);
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.diag",
      .Title = "本地规则排错",
      .Desc =
          "用 Tarnhold 内置的规则检查最近一次启动以来的控制台输出（不联网，也不花钱）：缺少前置、"
          "客户端模组、装错加载器、重复模组、Mixin 冲突、Java "
          "版本、端口被占、内存不够、看门狗、EULA、"
          "好友进不来、配置文件坏了等。返回认出的问题和修复办法。",
      .Params = withInst({}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        // The diagnosis needs only the instance name.
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        auto in = self->get(a->inst);
        if (!in) return in.error();
        return diagJSON(**in);
      },
  });
}

}  // namespace th::ops::catalog
