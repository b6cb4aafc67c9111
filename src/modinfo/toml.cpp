/*
 * Parses TOML text line by line into an ordered list of tables. CRLF pairs are folded to LF. Each
 * header line closes the current table and starts a named one, and each key = value line is stored
 * in the current table's map, where a repeated key overwrites the earlier value. tomlValue picks
 * the quoting style from the value's first characters and may move the shared line index past a
 * multi-line string. Only the first unclosed string becomes doc.err, tagged with its 1-based line
 * number, and reading goes on after it.
 */
#include "modinfo/toml.h"

#include <fmt/format.h>

#include "modinfo/trim.h"
#include "util/text.h"

namespace th::modinfo {

const char kUnclosedString[] = "字符串没有结束的引号";

namespace {

// Appends what the two characters backslash-`c` stand for.
void AppendEscape(char c, std::string& out) {
  switch (c) {
    case 'n':
      out.push_back('\n');
      break;
    case 't':
      out.push_back('\t');
      break;
    case '"':
      out.push_back('"');
      break;
    case '\\':
      out.push_back('\\');
      break;
    case 'r':
      break;
    default:
      out.push_back('\\');
      out.push_back(c);
  }
}

// A string opened by three quote characters: runs over lines until the same three
// characters come, or to the end of the file (no error then).
std::string MultiLine(std::string_view value, std::string_view quotes,
                      const std::vector<std::string>& lines, size_t& i) {
  // Skips the three opening quotes; the rest of the first line is the first piece of the text.
  std::string text(value.substr(3));
  // The search runs over all the text gathered so far, each added line preceded by "\n". For
  // example, """abc""" on one line closes at once and gives "abc".
  while (text.find(quotes) == std::string::npos && i + 1 < lines.size()) {
    ++i;
    text.push_back('\n');
    text += lines[i];
  }
  if (size_t end = text.find(quotes); end != std::string::npos) text.resize(end);
  // A newline directly after the opening quotes is dropped. For example, lines """ / text / """
  // gather "\ntext\n", which ends as "text\n".
  if (!text.empty() && text.front() == '\n') text.erase(0, 1);
  // Only double-quoted multi-line strings are unescaped; ''' strings stay as written.
  if (quotes == "\"\"\"") return unescapeBasic(text);
  return text;
}

}  // namespace

// A missing key and a value of another type both give the default.
std::string table::str(const std::string& key) const {
  auto it = kv.find(key);
  if (it == kv.end()) return "";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "";
}

bool table::boolean(const std::string& key) const {
  auto it = kv.find(key);
  if (it == kv.end()) return false;
  if (const auto* b = std::get_if<bool>(&it->second)) return *b;
  return false;
}

std::string unescapeBasic(std::string_view s) {
  // Returns a copy unchanged when there is no backslash to process.
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as a plain character.
    if (s[i] == '\\' && i + 1 < s.size()) {
      AppendEscape(s[i + 1], out);
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

StringRead basicString(std::string_view s) {
  StringRead r;
  // Starts after the opening quote; an escaped \" is appended by AppendEscape and does not end the
  // string.
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return r;
    if (c == '\\' && i + 1 < s.size()) {
      AppendEscape(s[i + 1], r.value);
      ++i;
    } else {
      r.value.push_back(c);
    }
  }
  // Reached only when no closing quote was found; the value holds everything after the opening
  // quote, with escapes applied.
  r.err = Error(kUnclosedString);
  return r;
}

// Tracks quote state so that a # inside a string survives. Inside double quotes a backslash skips
// the next character, so \" does not close the string; inside single quotes a backslash is
// literal. For example, a = "x#y" # c becomes a = "x#y" with a trailing space.
std::string_view stripComment(std::string_view s) {
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == 0) {
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '#') {
        return s.substr(0, i);
      }
    } else if (quote == '"' && c == '\\') {
      ++i;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return s;
}

std::string unquoteKey(std::string_view key) {
  std::vector<std::string> parts = util::Split(key, ".");
  // For example, "mods" . "x" becomes mods.x.
  for (std::string& p : parts) p = std::string(TrimChars(util::TrimSpace(p), "\"'"));
  return util::Join(parts, ".");
}

ValueRead tomlValue(std::string_view value, const std::vector<std::string>& lines, size_t& i) {
  ValueRead r;
  // Triple quotes are tested first, because """ also starts with a single ".
  if (value.starts_with("\"\"\"") || value.starts_with("'''")) {
    r.value = MultiLine(value, value.substr(0, 3), lines, i);
  } else if (value.starts_with('"')) {
    StringRead s = basicString(value);
    r.value = std::move(s.value);
    r.err = std::move(s.err);
  } else if (value.starts_with('\'')) {
    size_t end = value.find('\'', 1);
    if (end == std::string_view::npos) {
      r.value = std::string(value.substr(1));
      r.err = Error(kUnclosedString);
    } else {
      r.value = std::string(value.substr(1, end - 1));
    }
  } else if (value.starts_with("true")) {
    r.value = true;
  } else if (value.starts_with("false")) {
    r.value = false;
  } else {
    // Numbers, arrays and inline tables are kept as their trimmed text with any comment removed.
    r.value = std::string(util::TrimSpace(stripComment(value)));
  }
  return r;
}

TomlDoc parseTOML(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    // A CR is dropped only directly before an LF; a lone CR stays in the line.
    if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
    joined.push_back(text[k]);
  }
  const std::vector<std::string> lines = util::Split(joined, "\n");

  TomlDoc doc;
  table current;
  auto close = [&] {
    // An empty table without a name (no keys before the first header) is not stored, but an empty
    // named table is.
    if (!current.name.empty() || !current.kv.empty()) doc.tables.push_back(std::move(current));
    current = table{};
  };

  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = util::TrimSpace(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      // The comment is removed before the brackets are trimmed, so [[mods]] # x gives mods.
      std::string_view name = util::TrimSpace(stripComment(line));
      close();
      current.name = unquoteKey(util::TrimSpace(TrimChars(name, "[]")));
      continue;
    }
    size_t eq = line.find('=');
    // Lines without "=", such as the later lines of a multi-line array, are skipped.
    if (eq == std::string_view::npos) continue;
    std::string key = unquoteKey(util::TrimSpace(line.substr(0, eq)));
    // i is passed by reference, so after a multi-line string the loop's ++i goes on after the
    // string's last line.
    ValueRead v = tomlValue(util::TrimSpace(line.substr(eq + 1)), lines, i);
    if (v.err && !doc.err) {
      // Only the first problem is kept; later ones are dropped, but their values are still stored.
      doc.err = Error::Wrap(fmt::format("第 {} 行：{}", i + 1, v.err->message()), *v.err);
    }
    current.kv[key] = std::move(v.value);
  }
  close();
  return doc;
}

}  // namespace th::modinfo
