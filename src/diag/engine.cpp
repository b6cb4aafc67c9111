// The engine: line preparation, the rule table, the exit verdict, the crash fallback and
// the JSON forms of the report.
#include <array>

#include "diag/patterns.h"
#include "diag/rules.h"
#include "mclog/mclog.h"
#include "util/text.h"

namespace th::diag {

namespace {

// Turns raw server log lines into a Report: prepare parses each line and marks chat and echoed
// input as skip, every rule in kRules reads the shared ruleCtx and may return one Finding, and
// exitState judges from the last start line whether the server quit without being asked. Analyze
// then fills in empty severities and adds a generic crash finding when no error explains a crash.
// The JSON helpers write the result with a fixed key order. All regexes come from one Patterns
// object that Pats builds and checks on first use, and a line beginning with kStartPrefix marks a
// server start.
constexpr std::string_view kStartPrefix = "[Tarnhold] 启动:";

// The rule table; the order of the findings in a report.
constexpr std::array<rule, 13> kRules = {
    ruleMissingDeps, ruleClientOnly,     ruleWrongLoader, ruleDuplicate, ruleIncompatible,
    ruleMixin,       ruleJava,           rulePort,        ruleMemory,    ruleWatchdog,
    ruleEULA,        ruleClientMismatch, ruleBrokenConfig};

// The index of the last line beginning with the start prefix, or 0 when there is none.
size_t lastStart(const std::vector<std::string>& lines) {
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].starts_with(kStartPrefix)) return i;
  }
  return 0;
}

// Fallback for a crash that no error-level rule explained; its only evidence is the exit line that
// exitState returned.
Finding crashFinding(const std::string& exit_line) {
  return Finding{.Rule = "crash",
                 .Title = "服务器异常退出",
                 .Summary = "服务器自己退出了，本地规则没认出具体原因。",
                 .Fixes = {"看看控制台里退出前最后几行 ERROR 和异常",
                           "配置了 AI 的话，可以让 AI 结合崩溃报告分析"},
                 .Evidence = {exit_line},
                 .Severity = "error"};
}

void putList(OrderedJson& j, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) j[key] = list;
}

}  // namespace

// ---- Patterns ----

const RE2& Patterns::add(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  store_.emplace_back(re2::StringPiece(pattern.data(), pattern.size()), opts);
  // all_ keeps the address of the stored element, so store_ must keep its elements in place as
  // later patterns are added.
  all_.push_back(&store_.back());
  return store_.back();
}

const Patterns& Pats() {
  // A function-local static is initialized only once, even when first calls happen at the same
  // time. A pattern that fails to compile aborts the process, so every later user may assume each
  // RE2 is ok().
  static const Patterns* p = [] {
    auto* made = new Patterns();  // never freed: read by any thread until the process ends
    for (const RE2* re : made->All()) {
      if (!re->ok()) {
        fmt::print(stderr, "diag: pattern {} does not compile: {}\n", re->pattern(), re->error());
        std::abort();
      }
    }
    return made;
  }();
  return *p;
}

void CheckPatterns() { Pats(); }

// ---- Matching ----

std::string groups::firstOf(size_t n) const {
  // Returns the first of groups 1..n that took part in the match. RE2 gives a group that did not
  // take part a null data pointer, while a group that matched empty text has non-null data and
  // yields "". Indices past the group count are ignored.
  for (size_t i = 1; i <= n && i < g_.size(); ++i) {
    if (g_[i].data() != nullptr) return std::string(g_[i]);
  }
  return "";
}

// The first match at or after `from`; the text before `from` still counts as context
// for "^" and "\b".
std::optional<groups> matchFrom(const RE2& re, std::string_view text, size_t from) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(n);
  // The whole text is passed, with `from` as the start position, rather than a substring; this is
  // what keeps the earlier text as context.
  if (!re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED,
                sub.data(), n)) {
    return std::nullopt;
  }
  groups g;
  g.g_.reserve(n);
  for (const auto& s : sub) g.g_.emplace_back(s.data(), s.size());
  return g;
}

std::optional<groups> match(const RE2& re, std::string_view text) { return matchFrom(re, text, 0); }

bool has(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::vector<groups> matchAll(const RE2& re, std::string_view text) {
  std::vector<groups> out;
  size_t from = 0;
  while (from <= text.size()) {
    auto g = matchFrom(re, text, from);
    if (!g) break;
    std::string_view whole = (*g)[0];
    size_t end = static_cast<size_t>(whole.data() - text.data()) + whole.size();
    out.push_back(std::move(*g));
    // After an empty match, the next search starts one byte further on; otherwise the same empty
    // match would be found forever. For example, a match "ab" at offset 3 gives end 5, and the
    // next search starts there.
    from = whole.empty() ? end + 1 : end;
  }
  return out;
}

// ---- Package helpers ----

std::vector<std::string> uniq(const std::vector<std::string>& list) {
  // Keeps first-occurrence order and drops empty strings, so lookups that returned "" vanish from
  // finding lists.
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (!s.empty() && !contains(out, s)) out.push_back(s);
  }
  return out;
}

std::string baseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& s : list) {
    if (s == text) return true;
  }
  return false;
}

std::string toSlash(std::string_view path) {
  std::string out(path);
  for (char& ch : out) {
    if (ch == '\\') ch = '/';
  }
  return out;
}

std::string dotted(std::string_view cls) {
  std::string out(cls);
  for (char& ch : out) {
    if (ch == '/') ch = '.';
  }
  return out;
}

std::string_view bodyOf(std::string_view line) {
  // Returns the text after the first "]: ", e.g. "[12:00:00] [Server thread/INFO]: hi" gives "hi";
  // a line without it comes back whole.
  size_t i = line.find("]: ");
  return i == std::string_view::npos ? line : line.substr(i + 3);
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  return util::Join(list, sep);
}

int64_t number(std::string_view digits) {
  // Empty or non-digit input gives 0; the 18-digit cap keeps n below 10^18, so the int64_t cannot
  // overflow.
  if (digits.empty() || digits.size() > 18) return 0;
  int64_t n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
    n = n * 10 + (ch - '0');
  }
  return n;
}

// ---- The rule context ----

std::vector<size_t> ruleCtx::find(const RE2& re) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].skip && has(re, lines[i].text)) out.push_back(i);
  }
  return out;
}

std::vector<std::string> ruleCtx::evidence(const std::vector<size_t>& positions) const {
  constexpr size_t kMaxRunes = 300;
  std::vector<std::string> out;
  for (size_t p : positions) {
    // At most five distinct lines; a repeated line is skipped without using up a slot.
    if (out.size() >= 5) break;
    std::string_view t = util::TrimSpace(at(p));
    std::string text(util::TruncateRunes(t, kMaxRunes));
    if (text.size() < t.size()) text += "…";
    if (!contains(out, text)) out.push_back(std::move(text));
  }
  return out;
}

std::string ruleCtx::modFile(std::string_view id) const {
  for (const auto& m : in.Mods) {
    // A mod matches by its ID or any of its Also names; the first such mod in in.Mods wins, and ""
    // means no known mod.
    if (m.ID == id || contains(m.Also, id)) return m.File;
  }
  return "";
}

std::pair<std::string, std::string> ruleCtx::modByMixin(std::string_view name) const {
  for (const auto& m : in.Mods) {
    if (contains(m.Mixins, name)) return {m.ID, m.File};
  }
  return {};
}

std::string ruleCtx::loaderName() const {
  const std::string& c = in.Core;
  if (c == "forge") return "Forge";
  if (c == "neoforge") return "NeoForge";
  if (c == "fabric") return "Fabric";
  if (c == "paper" || c == "folia" || c == "leaves" || c == "purpur") return "插件服";
  return "这个服务端";
}

int64_t ruleCtx::suggestMB(bool raise) const {
  auto floor1024 = [](int64_t v) { return v / 1024 * 1024; };
  // When raising, aims for the larger of 2 GB more and 50% more than XmxMB, while leaving 2 GB of
  // RAM free, rounded down to whole GB. For example, RAMMB 16384 and XmxMB 4096 give min(6144,
  // 14336) = 6144. A result not above the current value, or below 1024, gives 0, meaning no number
  // is suggested.
  if (raise) {
    if (in.RAMMB <= 0) return 0;
    int64_t want = std::max(in.XmxMB + 2048, in.XmxMB * 3 / 2);
    int64_t v = floor1024(std::min(want, in.RAMMB - 2048));
    return v > in.XmxMB && v >= 1024 ? v : 0;
  }
  // When lowering, suggests available memory minus 1 GB, rounded down, and never below 1024:
  // AvailMB 5000 gives 3072, and 1500 gives 1024.
  if (in.AvailMB <= 0) return 0;
  return std::max<int64_t>(floor1024(in.AvailMB - 1024), 1024);
}

const std::string& ruleCtx::at(size_t i) const {
  static const std::string kNone;
  return i < lines.size() ? lines[i].text : kNone;
}

// ---- Preparation, verdict, analysis ----

std::vector<line> prepare(const std::vector<std::string>& lines) {
  const Patterns& p = Pats();
  std::vector<line> out;
  out.reserve(lines.size());
  for (const auto& raw : lines) {
    mclog::Line l = mclog::ParseWith(raw, false, false);
    line prepared{.text = std::move(l.Raw), .level = l.Level};
    // Chat, echoed console input, and INFO messages matching chatPrefix are flagged, so text that
    // players type cannot trigger a rule.
    prepared.skip = l.Kind == mclog::kKindChat || l.Kind == mclog::kKindEcho ||
                    (l.Level == "INFO" && has(p.chatPrefix, l.Msg));
    out.push_back(std::move(prepared));
  }
  return out;
}

std::pair<bool, std::string> exitState(const std::vector<std::string>& lines) {
  const Patterns& p = Pats();
  bool stop_asked = false;
  // Only lines since the last start count, so an earlier run's exit does not decide this one. A
  // stop request before the exit line makes that exit a normal shutdown. The first exit line ends
  // the scan, and a log with no exit line is never judged crashed.
  for (size_t i = lastStart(lines); i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (has(p.stopMarker, l) || has(p.typedStop, l)) {
      stop_asked = true;
    } else if (has(p.exitMarker, l)) {
      return {!stop_asked, l};
    }
  }
  return {false, ""};
}

std::vector<std::string> SinceStart(const std::vector<std::string>& lines) {
  return {lines.begin() + static_cast<std::ptrdiff_t>(lastStart(lines)), lines.end()};
}

Report Analyze(const Input& in) {
  // Rules get the prepared lines, while exitState reads the raw ones, so skip flags do not affect
  // the verdict.
  ruleCtx ctx{.in = in, .lines = prepare(in.Lines)};
  Report r{.Lines = static_cast<int>(in.Lines.size())};
  std::tie(r.Crashed, r.Exit) = exitState(in.Lines);
  for (rule fn : kRules) {
    std::optional<Finding> f = fn(ctx);
    if (!f) continue;
    if (f->Severity.empty()) f->Severity = "error";
    r.Findings.push_back(std::move(*f));
  }
  if (r.Crashed) {
    bool has_error = false;
    // The crash finding is added only when no finding is an error; a crashed run whose only
    // finding is a "warn" still gets it.
    for (const auto& f : r.Findings) has_error = has_error || f.Severity == "error";
    if (!has_error) r.Findings.push_back(crashFinding(r.Exit));
  }
  return r;
}

OrderedJson FindingJSON(const Finding& f) {
  OrderedJson j = OrderedJson::object();
  j["rule"] = f.Rule;
  j["title"] = f.Title;
  j["summary"] = f.Summary;
  putList(j, "details", f.Details);
  putList(j, "fixes", f.Fixes);
  putList(j, "evidence", f.Evidence);
  putList(j, "mods", f.Mods);
  putList(j, "files", f.Files);
  j["severity"] = f.Severity;
  return j;
}

OrderedJson ReportJSON(const Report& r) {
  OrderedJson j = OrderedJson::object();
  // findings is always written, as [] when empty; exit appears only when an exit line was found.
  j["findings"] = OrderedJson::array();
  for (const auto& f : r.Findings) j["findings"].push_back(FindingJSON(f));
  j["crashed"] = r.Crashed;
  if (!r.Exit.empty()) j["exit"] = r.Exit;
  j["lines"] = r.Lines;
  return j;
}

}  // namespace th::diag
