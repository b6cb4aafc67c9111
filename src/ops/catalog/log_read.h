// Bounded reads of a server's log and crash files for the troubleshooting operations: a
// file's head, the last lines of a log read backwards, and a case-insensitive search
// with context lines.
//
// The files may be written by the running server meanwhile; what is read is what was on
// disk at that moment. Every read is bounded in bytes, whatever the file holds. Stateless;
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace th::ops::catalog {

// At most `limit` bytes from the start of the file; the open or read error.
Result<std::string> readLimited(const std::string& path, int64_t limit);

// The last `n` lines of a text file (decodeText, CR LF as LF), without an empty last
// line, reading at most 8 MiB backwards. A partial first line is dropped before the
// bytes are decoded, so a cut inside a character never turns the tail into GBK.
// Open and read errors are returned.
Result<std::vector<std::string>> tailFile(const std::string& path, int n);

// One search hit.
struct logMatch {
  int64_t line = 0;                 // 1 for the first line
  std::string text;                 // the matching line
  std::vector<std::string> before;  // up to `context` lines before it
  std::vector<std::string> after;   // up to `context` lines after it
};
// {"line", "text", "before" and "after" left out when empty}
OrderedJson logMatchJSON(const logMatch& m);

struct searchResult {
  std::vector<logMatch> matches;
  bool scannedAll = false;  // the whole file was read and no hit was left out
};

// The lines of the first 64 MiB of the file that contain `q` (compared in ASCII lower
// case), at most `limit` of them, each with `context` lines around it. A line longer than
// 1 MiB is searched in its first 1 MiB. Open and read errors are returned.
Result<searchResult> searchFile(const std::string& path, std::string_view q, int limit,
                                int context);

// The length of the longest prefix of `s` of at most `max` bytes that does not end
// inside a UTF-8 character.
size_t utf8Cut(std::string_view s, size_t max);

}  // namespace th::ops::catalog
