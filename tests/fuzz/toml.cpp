// The TOML subset reader behind Forge and NeoForge mod descriptors.
//
// Invariants: any text reads (the only problem reported is an unclosed string, as
// "第 <n> 行：..."); a comment is cut from the end of a line and nothing else; a string
// written with the four escapes the reader knows reads back as written, in a double-quoted
// key/value line of a named table as well as on its own.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "modinfo/toml.h"

namespace {

std::string Quote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// A bare key or table name: letters, digits, "_" and "-" (at least one).
std::string Bare(std::string s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out.push_back(c);
    }
  }
  return out.empty() ? "k" : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  using namespace th::fuzz;
  FuzzedDataProvider in(data, size);
  const std::string table = Bare(in.ConsumeRandomLengthString(12));
  const std::string key = Bare(in.ConsumeRandomLengthString(12));
  // A raw carriage return is not part of the format's strings; the reader drops it as
  // part of a line end.
  std::string value = in.ConsumeRandomLengthString(64);
  std::erase(value, '\r');
  const std::string text = in.ConsumeRemainingBytesAsString();

  modinfo::TomlDoc doc = modinfo::parseTOML(text);
  if (doc.err) FUZZ_CHECK(doc.err->message().starts_with("第 "), "the problem names its line");
  std::string_view stripped = modinfo::stripComment(text);
  FUZZ_CHECK(std::string_view(text).starts_with(stripped), "a comment is cut from the end");

  const std::string quoted = Quote(value);
  modinfo::StringRead s = modinfo::basicString(quoted);
  FUZZ_CHECK(!s.err, "a closed string reads without error");
  FUZZ_CHECK(s.value == value, "a quoted string reads back");

  const std::string file = "# made\n[[" + table + "]]\n" + key + " = " + quoted + " # note\n";
  modinfo::TomlDoc built = modinfo::parseTOML(file);
  FUZZ_CHECK(!built.err, "a well-formed file reads without error");
  FUZZ_CHECK(built.tables.size() == 1 && built.tables[0].name == table, "the table is read");
  FUZZ_CHECK(built.tables[0].str(key) == value, "the value is read back");
  return 0;
}
