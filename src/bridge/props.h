// The line-keeping editor of Java .properties files that mods read (the voice-bridge and
// companion configuration files, the voice-chat mod's server file), and the atomic file
// write that stores them.
//
// A `Props` is the file's physical lines plus two facts about its bytes: whether it began
// with a UTF-8 byte-order mark and whether its line ends are CR LF. Reading follows the
// .properties syntax (comments "#" and "!", continuation lines ending in an odd number of
// backslashes, ":" "=" or white space between key and value, escapes); changing a key
// rewrites only that key's lines, so comments, blank lines, unknown keys, their order,
// the mark and the line-end style survive an edit. Keys are compared exactly after
// unescaping; when a key stands more than once the last entry counts.
//
// A Props is a plain value without a lock: each caller edits its own. Writers hold the
// file's util::FileLock from reading to writing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::bridge {

// The largest properties file read (a config file of a mod is a few hundred bytes).
inline constexpr size_t kMaxPropsBytes = 1 << 20;

class Props {
 public:
  // The unescaped value of the last entry with `key`, or nothing.
  std::optional<std::string> Get(std::string_view key) const;
  // Sets `key` to `value`; returns whether the text changed. A single entry that already
  // holds the value is left as it is (however it is spelled); otherwise the last entry's
  // lines become one "key=escaped value" line and earlier entries of the key go. A new
  // key is inserted after the last non-blank line.
  bool Set(std::string_view key, std::string_view value);
  // Removes every entry with `key`, continuation lines included; whether any went.
  bool Delete(std::string_view key);
  // The same for every entry whose key `match` accepts, in one pass.
  bool DeleteWhere(const std::function<bool(std::string_view key)>& match);
  // The distinct keys in the order of their first entry.
  std::vector<std::string> Keys() const;
  // Appends the line "# " + text after the last line.
  void Comment(std::string_view text);
  // The file: the mark when it had one, then each line ended by CR LF or LF.
  std::string Bytes() const;

  std::vector<std::string> lines;  // physical lines without their ends
  bool bom = false;
  bool crlf = false;
};

// One entry: the physical lines it spans and its unescaped key and value.
struct PropEntry {
  size_t first = 0;
  size_t last = 0;
  std::string key;
  std::string val;
};

// Parses a file's bytes; never fails. A leading mark is dropped and remembered, any CR LF
// sets `crlf`, CR LF and lone CR become line breaks, and one final line break is dropped
// before splitting (so empty input has no lines).
Props ParseProps(std::string_view data);
// Reads and parses a file. Read failures are returned unchanged (a missing file has the
// cause util::ErrNotExist); files over kMaxPropsBytes are refused.
Result<Props> LoadProps(const std::filesystem::path& path);

// The editor's parts, exposed for tests.
std::vector<PropEntry> entries(const std::vector<std::string>& lines);
std::string unescapeProp(std::string_view s);
std::string escapeProp(std::string_view s);

// Replaces `path` with `data` so that readers see the old or the new content, never a
// part: makes the folder and its parents (0755), writes "." + name + ".<random>.tmp"
// beside the target (created exclusively with `mode`), flushes and closes it, then moves
// it over the target, trying up to 6 times 50 ms apart. Every failure removes the
// temporary file; a rename that keeps failing gives "写入 <name> 失败：<cause>".
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0644);

}  // namespace th::bridge
