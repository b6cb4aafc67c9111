// The inside of the diagnosis engine: prepared lines, the rule context with the helpers
// the rules share, the exit verdict and the thirteen rules. Package-internal; pure
// functions over their arguments.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diag/diag.h"

namespace th::diag {

// One console line as the rules see it.
struct line {
  std::string text;   // cleaned: escape sequences and colour codes gone, line end trimmed
  bool skip = false;  // chat, echo, say/me: invisible to find
  std::string level;  // "INFO", "WARN", ... from the head; "" without a known head
};

// The capture groups of one match; group n is "" when it took no part.
class groups {
 public:
  std::string_view operator[](size_t n) const { return n < g_.size() ? g_[n] : std::string_view(); }
  std::string str(size_t n) const { return std::string((*this)[n]); }
  // The first group of 1..n that took part, as text.
  std::string firstOf(size_t n) const;

 private:
  friend std::optional<groups> matchFrom(const RE2& re, std::string_view text, size_t from);
  std::vector<std::string_view> g_;
};

// The first match of `re` anywhere in `text`, or none.
std::optional<groups> match(const RE2& re, std::string_view text);
// The first match that begins at or after `from`, the text before it still read as
// context for "^" and "\b".
std::optional<groups> matchFrom(const RE2& re, std::string_view text, size_t from);
// Whether `re` matches anywhere in `text`.
bool has(const RE2& re, std::string_view text);
// Every non-overlapping match of `re` in `text`, in order.
std::vector<groups> matchAll(const RE2& re, std::string_view text);

// What every rule reads. Rules change nothing in it.
struct ruleCtx {
  const Input& in;
  std::vector<line> lines;

  // Positions of the lines that are not skipped and contain a match of `re`.
  std::vector<size_t> find(const RE2& re) const;
  // At most 5 distinct trimmed texts of those lines, each cut to 300 characters.
  std::vector<std::string> evidence(const std::vector<size_t>& positions) const;
  // The file of the first mod whose id, or one of whose provided ids, is `id`.
  std::string modFile(std::string_view id) const;
  // The id and file of the first mod that lists the mixin configuration `name`.
  std::pair<std::string, std::string> modByMixin(std::string_view name) const;
  // "Forge", "NeoForge", "Fabric", "插件服" or "这个服务端" for the core.
  std::string loaderName() const;
  // A heap size in MiB to propose (raise: ran out while running; lower: could not be
  // reserved at start), 0 for none.
  int64_t suggestMB(bool raise) const;
  // The text of the line at `i`; "" outside the list.
  const std::string& at(size_t i) const;
};

// The prepared lines of the input.
std::vector<line> prepare(const std::vector<std::string>& lines);

// (crashed, exit line) of the raw console lines.
std::pair<bool, std::string> exitState(const std::vector<std::string>& lines);

// ---- Package helpers ----
std::vector<std::string> uniq(const std::vector<std::string>& list);
std::string baseName(std::string_view path);
bool contains(const std::vector<std::string>& list, std::string_view text);
std::string toSlash(std::string_view path);
// A class name with every "/" replaced by ".".
std::string dotted(std::string_view cls);
std::string_view bodyOf(std::string_view line);
std::string join(const std::vector<std::string>& list, std::string_view sep);
// A decimal number from a group; 0 when it is not one or too large.
int64_t number(std::string_view digits);

// ---- The rules, in table order ----
using rule = std::optional<Finding> (*)(const ruleCtx&);
std::optional<Finding> ruleMissingDeps(const ruleCtx& c);
std::optional<Finding> ruleClientOnly(const ruleCtx& c);
std::optional<Finding> ruleWrongLoader(const ruleCtx& c);
std::optional<Finding> ruleDuplicate(const ruleCtx& c);
std::optional<Finding> ruleIncompatible(const ruleCtx& c);
std::optional<Finding> ruleMixin(const ruleCtx& c);
std::optional<Finding> ruleJava(const ruleCtx& c);
std::optional<Finding> rulePort(const ruleCtx& c);
std::optional<Finding> ruleMemory(const ruleCtx& c);
std::optional<Finding> ruleWatchdog(const ruleCtx& c);
std::optional<Finding> ruleEULA(const ruleCtx& c);
std::optional<Finding> ruleClientMismatch(const ruleCtx& c);
std::optional<Finding> ruleBrokenConfig(const ruleCtx& c);

}  // namespace th::diag
