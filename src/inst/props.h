// The line editor of "server.properties" and the full Java properties reader.
//
// `Props` is used wherever the file is shown to the user or changed: it keeps every
// line, comment and the order of keys, understands only "key=value" lines with \uXXXX
// escapes in values, and writes the file back with LF line ends. `JavaProps` follows
// the complete .properties syntax (":" and blanks as separators, every escape,
// continuation lines, the last duplicate wins) and answers what the game server itself
// will see. `ForceProp` joins the two. Two readers on purpose: keep both.
//
// Lines that a change does not touch are written back with their bytes exactly as read
// (a file that is not UTF-8 is read as ISO-8859-1, as the game reads it); only line
// ends become LF. Files in UTF-16 are refused rather than damaged.
//
// A change of the file goes through `EditProps` or `ForceProp`, which hold the file's
// util::FileLock from reading to writing, so concurrent edits never lose each other's
// keys. A Props value belongs to its caller and is not safe for concurrent use.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::inst {

// One line of the file: a raw line (comment, blank, or anything without "=") or a
// key/value line.
struct propLine {
  std::string raw;  // the line's bytes as read; empty for a key/value line that Set made
                    // or changed (written from key and value then)
  std::string key;  // trimmed key
  std::string val;  // trimmed, decoded value
  bool isKV = false;
};

// The JSON view of one key/value line.
struct KV {
  std::string key;
  std::string value;
};

class Props {
 public:
  // Value of the first key/value line with `key`.
  std::optional<std::string> Get(std::string_view key) const;
  // Replaces the value of the first line with `key` in place, else appends a line.
  // Refuses a key outside [A-Za-z0-9._-]+ and a value holding a control character
  // (a line feed in a value would add keys of its own to the file).
  Status Set(std::string_view key, std::string_view value);
  // The key/value lines in file order, duplicates included.
  std::vector<KV> Pairs() const;
  // Writes the file whole through util::WriteFileAtomic (mode 0644). Only file system
  // errors are returned. Callers that loaded the file first hold its lock (EditProps).
  Status Save(const std::filesystem::path& path) const;
  // The text Save writes.
  std::string Text() const;

  std::vector<propLine> lines;
};

// Reads `path`; a missing file gives an empty Props and no error. A UTF-16 file (or
// one holding NUL bytes) is refused with a message that says so.
Result<Props> LoadProps(const std::filesystem::path& path);
// Under the file's lock: loads `path`, lets `change` edit it and saves it when
// `change` succeeds. Errors of the load, of `change` and of the save are returned.
Status EditProps(const std::filesystem::path& path, const std::function<Status(Props&)>& change);
// Parses the file's bytes; never fails.
Props ParseProps(std::string_view data);

// Editor value codec: \uXXXX (or \UXXXX) escapes with surrogate pairs; everything else
// is kept byte for byte.
std::string unescapeUnicode(std::string_view s);
// Characters from U+0080 as lower-case \uXXXX escapes (pairs above U+FFFF); invalid
// UTF-8 counts as U+FFFD. CR and LF are escaped too so that a value can never break
// its line, and so are a blank at either end and a backslash that starts a \uXXXX
// sequence, so that the editor reads back exactly what it wrote.
std::string escapeUnicode(std::string_view s);
// The value in the full reader's syntax: backslashes doubled, a leading blank, control
// characters and everything from U+0080 as \uXXXX.
std::string escapeJavaValue(std::string_view s);
// The code unit of the escape at s[i] ("\u" or "\U" and four hex digits), or -1.
int parseUEscape(std::string_view s, size_t i);

// The full reader: the key-to-value map of a .properties text (both decoded).
using PropMap = std::map<std::string, std::string, std::less<>>;
PropMap JavaProps(std::string_view data);
// The map of a file, or nothing when it cannot be read.
std::optional<PropMap> javaPropsOf(const std::filesystem::path& path);

// Full-reader helpers.
std::vector<std::string> splitNaturalLines(std::string_view data);
// Splits one logical line (leading blanks already gone) into raw key and raw value.
std::pair<std::string, std::string> splitJavaKV(std::string_view line);
std::string unescapeJava(std::string_view s);

// Sets `key` through the editor and, when the full reader still sees another value,
// appends a blank line and a "key=value" line that it reads last.
Status ForceProp(const std::filesystem::path& path, std::string_view key, std::string_view value);

}  // namespace th::inst
