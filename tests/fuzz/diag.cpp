// The diagnosis of a console, the console condenser and the crash summaries.
//
// Invariants: a report counts the lines it was given; every finding names a known rule
// with a title, a summary and a severity of "error" or "warn"; evidence is at most five
// distinct lines of at most 300 characters and "…"; the crash finding comes only with a
// crash and only when no rule found an error; the condensed console holds only input
// lines (with a repeat mark) and notes, and is never longer than the input plus one note
// per kept line; summaries only ever take lines of their input.
#include "diag/diag.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "util/text.h"

namespace {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = text.find('\n', from);
    if (at == std::string_view::npos) at = text.size();
    out.emplace_back(text.substr(from, at - from));
    from = at + 1;
  }
  return out;
}

bool IsNote(const std::string& l) { return l.starts_with("……（省略 ") && l.ends_with(" 行）"); }

// The line without a trailing "  ×N" repeat mark.
std::string WithoutMark(const std::string& l) {
  size_t at = l.rfind("  ×");
  if (at == std::string::npos) return l;
  for (size_t i = at + 4; i < l.size(); ++i) {
    if (l[i] < '0' || l[i] > '9') return l;
  }
  return at + 4 < l.size() ? l.substr(0, at) : l;
}

void CheckReport(const th::diag::Input& in, const th::diag::Report& r) {
  static const std::set<std::string> kRules = {
      "missing-deps", "client-only",  "wrong-loader",    "duplicate-mods", "incompatible-mods",
      "mixin",        "java-version", "jvm-option",      "port-in-use",    "out-of-memory",
      "watchdog",     "eula",         "client-mismatch", "broken-config",  "crash"};
  FUZZ_CHECK(r.Lines == static_cast<int>(in.Lines.size()), "the report counts its lines");
  bool error = false;
  for (size_t i = 0; i < r.Findings.size(); ++i) {
    const auto& f = r.Findings[i];
    FUZZ_CHECK(kRules.count(f.Rule) == 1, "a known rule");
    FUZZ_CHECK(!f.Title.empty() && !f.Summary.empty(), "a title and a summary");
    FUZZ_CHECK(f.Severity == "error" || f.Severity == "warn", "a severity");
    FUZZ_CHECK(f.Evidence.size() <= 5, "at most five evidence lines");
    std::set<std::string> seen(f.Evidence.begin(), f.Evidence.end());
    FUZZ_CHECK(seen.size() == f.Evidence.size(), "distinct evidence");
    for (const auto& e : f.Evidence) {
      FUZZ_CHECK(th::util::RuneCount(e) <= 301, "evidence is cut");
    }
    if (f.Rule == "crash") {
      FUZZ_CHECK(r.Crashed && i + 1 == r.Findings.size() && !error,
                 "the crash finding comes last, alone");
    }
    error = error || f.Severity == "error";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  FuzzedDataProvider fdp(data, size);
  diag::Input in;
  in.Core = fdp.PickValueInArray({"forge", "neoforge", "fabric", "paper", "vanilla"});
  in.XmxMB = fdp.ConsumeIntegralInRange<int64_t>(-1, 1 << 20);
  in.RAMMB = fdp.ConsumeIntegralInRange<int64_t>(-1, 1 << 20);
  in.AvailMB = fdp.ConsumeIntegralInRange<int64_t>(-1, 1 << 20);
  in.Port = fdp.ConsumeIntegralInRange<int>(0, 65535);
  in.Mods = {{.File = "a.jar", .ID = "a", .Also = {"b"}, .Mixins = {"a.mixins.json"}}};
  if (fdp.ConsumeBool())
    in.FindClass = [](const std::string& c) { return c.size() % 2 ? "x.jar" : ""; };
  const int tail = fdp.ConsumeIntegralInRange<int>(-2, 200);
  const std::string text = fdp.ConsumeRemainingBytesAsString();
  in.Lines = SplitLines(text);

  diag::Report r = diag::Analyze(in);
  CheckReport(in, r);
  (void)diag::ReportJSON(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  std::vector<std::string> since = diag::SinceStart(in.Lines);
  FUZZ_CHECK(since.size() <= in.Lines.size(), "the window is a part of the lines");

  std::vector<std::string> condensed = diag::Condense(in.Lines, tail);
  std::set<std::string> inputs(in.Lines.begin(), in.Lines.end());
  size_t kept = 0;
  for (const auto& l : condensed) {
    if (IsNote(l) && inputs.count(l) == 0) continue;
    ++kept;
    FUZZ_CHECK(inputs.count(l) == 1 || inputs.count(WithoutMark(l)) == 1, "only input lines");
  }
  FUZZ_CHECK(kept <= in.Lines.size(), "never more lines than given");
  FUZZ_CHECK(condensed.size() <= 2 * kept + 1, "one note at most between kept lines");

  for (const auto& l : SplitLines(diag::HsErrSummary(text))) {
    FUZZ_CHECK(l.empty() || l.starts_with("#"), "only header lines");
  }
  FUZZ_CHECK(SplitLines(diag::HsErrSummary(text)).size() <= 40, "at most forty lines");
  std::string summary = diag::CrashSummary(text);
  // Lines of the input, each at most twice (a tabbed line under "Suspected Mods" may be a
  // key line too), and the "……" mark.
  FUZZ_CHECK(summary.size() <= 2 * text.size() + 8, "a summary takes from its input");
  for (const auto& l : in.Lines) {
    std::string level = diag::LineLevel(l);
    FUZZ_CHECK(level.empty() || level == "warn" || level == "error", "a known level");
  }
  return 0;
}
