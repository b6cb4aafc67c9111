// The small, forgiving TOML reader behind the Forge and NeoForge mod descriptors.
//
// Mod jars carry "META-INF/mods.toml" and "META-INF/neoforge.mods.toml" files that other
// tools would sometimes reject; we need only a few keys of a few tables from them. This
// reader turns a file into an ordered list of tables whose values are text or yes-or-no
// (numbers, arrays and inline tables stay as the text written), reads strings in all four
// quoting styles and reports only the first unterminated string while reading on.
//
// Everything here is pure: any thread may call any function at any time.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace th::modinfo {

// A value of a key: text or yes-or-no (monostate only for a default-made value).
using TomlValue = std::variant<std::monostate, std::string, bool>;

// One table of the file, in file order. `name` is the header without brackets and quotes
// ("mods" for both [mods] and [[mods]], "dependencies.<modid>" for dependency headers);
// empty for the keys before the first header.
struct table {
  std::string name;
  std::map<std::string, TomlValue> kv;

  // The value of `key` when it is text, else empty text.
  std::string str(const std::string& key) const;
  // The value of `key` when it is yes-or-no, else false. (Named `boolean` because the
  // word `bool` is taken by the language.)
  bool boolean(const std::string& key) const;

  bool operator==(const table&) const = default;
};

// What parseTOML read: every table (also when there was a problem) and the first problem,
// as "第 <line> 行：<what>".
struct TomlDoc {
  std::vector<table> tables;
  std::optional<Error> err;
};

TomlDoc parseTOML(std::string_view text);

// One value read from `value` (the trimmed text after "="). `lines` are the file's lines
// and `i` the index of the current one; a multi-line string moves `i` to the line where it
// ends. The error is set only for a string without its closing quote; the value then holds
// the text read so far.
struct ValueRead {
  TomlValue value;
  std::optional<Error> err;
};
ValueRead tomlValue(std::string_view value, const std::vector<std::string>& lines, size_t& i);

// A key or header name with each dot-separated part trimmed and stripped of quote
// characters at both ends. A quoted part holding a dot is split at it.
std::string unquoteKey(std::string_view key);

// The value of a double-quoted string (`s` begins with the quote); the text after the
// closing quote is ignored. Without the closing quote: the text read so far and an error.
struct StringRead {
  std::string value;
  std::optional<Error> err;
};
StringRead basicString(std::string_view s);

// `s` with the escapes \n, \t, \", \\ replaced and \r removed; other escapes (such as
// Unicode ones) stay as written.
std::string unescapeBasic(std::string_view s);

// The part of `s` before the first "#" that stands outside quotes.
std::string_view stripComment(std::string_view s);

// The text of the one error the reader reports: a string without its closing quote.
extern const char kUnclosedString[];

}  // namespace th::modinfo
