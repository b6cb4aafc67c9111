// Package diag says why a server failed, offline: a table of thirteen rules turns the
// console lines of one server since its last start, its mod list, its memory figures and
// its port into findings with fixes. It also condenses long console logs, game crash
// reports and JVM fatal-error logs to the lines a person or an AI model needs.
//
// Everything here is a pure function over its arguments: nothing reads a file, starts a
// process or touches the network, and nothing keeps state between calls. The regular
// expressions are compiled once, at their first use (or by CheckPatterns), and only read
// afterwards, so any number of threads may call any function at once. Nothing fails: a
// line that matches no rule is simply not evidence of anything.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "modinfo/modinfo.h"
#include "util/json.h"

namespace th::diag {

// What Analyze works on.
struct Input {
  std::vector<std::string> Lines;  // console lines, oldest first (usually SinceStart)
  std::string Core;                // server software id: "forge", "neoforge", "paper", ...
  std::string MC;                  // game version (no rule reads it)
  int64_t JavaMajor = 0;           // Java major of the settings (no rule reads it)
  int64_t XmxMB = 0;               // configured maximum heap
  int64_t RAMMB = 0;               // physical memory of the computer; 0: unknown
  int64_t AvailMB = 0;             // available physical memory; 0: unknown
  int Port = 0;                    // the server's port; 0: unknown
  std::vector<modinfo::Mod> Mods;  // jars of the mods folder; empty without one
  // Which enabled jar of the mods folder holds a class (dotted or slashed name); "" when
  // none. Absent (empty function): the rules skip that lookup.
  std::function<std::string(const std::string&)> FindClass;
};

// One diagnosis.
struct Finding {
  std::string Rule;                   // "missing-deps", "eula", "crash", ...
  std::string Title;                  // short Chinese title
  std::string Summary;                // one Chinese sentence
  std::vector<std::string> Details;   // one line per problem found
  std::vector<std::string> Fixes;     // most useful first
  std::vector<std::string> Evidence;  // at most 5 distinct console lines
  std::vector<std::string> Mods;      // mod ids involved, distinct
  std::vector<std::string> Files;     // jar file names involved, distinct
  std::string Severity;               // "error" or "warn"
};

// The result of one Analyze.
struct Report {
  std::vector<Finding> Findings;  // in rule-table order
  bool Crashed = false;           // the process ended after the last start unasked
  std::string Exit;               // the manager's exit line for that end; may be empty
  int Lines = 0;                  // number of input lines
};

// JSON forms. A Finding: "rule", "title", "summary", "details", "fixes", "evidence",
// "mods", "files" (each list left out when empty), "severity". A Report: "findings"
// (never null), "crashed", "exit" (left out when empty), "lines".
OrderedJson FindingJSON(const Finding& f);
OrderedJson ReportJSON(const Report& r);

// Runs every rule on the input and appends the crash finding when the server crashed
// and no rule found an error. Never fails.
Report Analyze(const Input& in);

// The lines from the last one that begins with "[Tarnhold] 启动:" to the end, that line
// included; all lines when none begins so.
std::vector<std::string> SinceStart(const std::vector<std::string>& lines);

// The console shrunk for a reader: the application's own lines, warnings and errors,
// exception heads with at most 15 stack lines each, and the last `tail` lines; runs of
// dropped lines become "……（省略 N 行）" and repeats "  ×N".
std::vector<std::string> Condense(const std::vector<std::string>& lines, int tail);

// A game crash report cut to its head (before the detailed walkthrough, long stack runs
// shortened) and its key lines (versions, memory, suspected mods, ...).
std::string CrashSummary(std::string_view text);

// The header block of a JVM fatal-error log: the first run of lines beginning with "#",
// at most 40 of them; "" when there is none.
std::string HsErrSummary(std::string_view text);

// "warn", "error" or "" for one console line (WARN; ERROR, FATAL, exception heads and
// stack lines; anything else).
std::string LineLevel(std::string_view line);

// Compiles every pattern of the package once. A pattern that does not compile is a
// programming error: the process stops with its text. Calling it again is free.
void CheckPatterns();

}  // namespace th::diag
