// The backward tail and the search of log files.
//
// Invariants: a tail gives at most the lines asked for, each without a line feed, each
// valid UTF-8; it equals the last lines of the whole decoded file while the file is far
// below the backward-read limit; a search gives at most the hits asked for, in line
// order, each containing the search text, with at most `context` lines around it.
#include "ops/catalog/log_read.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "ops/catalog/server_files.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  FuzzedDataProvider fdp(data, size);
  const int n = fdp.ConsumeIntegralInRange<int>(1, 50);
  const int limit = fdp.ConsumeIntegralInRange<int>(1, 60);
  const int context = fdp.ConsumeIntegralInRange<int>(0, 3);
  const std::string q = fdp.ConsumeRandomLengthString(8);
  const std::string bytes = fdp.ConsumeRemainingBytesAsString();
  const std::string path = fuzz::WriteScratch("latest.log", bytes).string();

  auto tail = ops::catalog::tailFile(path, n);
  FUZZ_CHECK(tail.ok(), "a readable file has a tail");
  FUZZ_CHECK(tail->size() <= static_cast<size_t>(n), "no more lines than asked");
  for (const auto& l : *tail) {
    FUZZ_CHECK(l.find('\n') == std::string::npos, "one line each");
    FUZZ_CHECK(util::ValidUTF8(l), "text");
  }
  // A file of one read piece is read whole: the tail is the end of the decoded text.
  std::string decoded = ops::catalog::decodeText(bytes);
  std::string text;
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (!(decoded[i] == '\r' && i + 1 < decoded.size() && decoded[i + 1] == '\n'))
      text.push_back(decoded[i]);
  }
  std::vector<std::string> all = util::Split(text, "\n");
  if (!all.empty() && all.back().empty()) all.pop_back();
  if (all.size() > static_cast<size_t>(n)) all.erase(all.begin(), all.end() - n);
  if (bytes.size() <= 65536) FUZZ_CHECK(*tail == all, "the tail of a small file is its last lines");

  auto found = ops::catalog::searchFile(path, q, limit, context);
  FUZZ_CHECK(found.ok(), "a readable file can be searched");
  FUZZ_CHECK(found->matches.size() <= static_cast<size_t>(limit), "no more hits than asked");
  FUZZ_CHECK(found->scannedAll || found->matches.size() == static_cast<size_t>(limit),
             "a stop has a reason");
  const std::string lq = util::ToLowerASCII(q);
  int64_t last = 0;
  for (const auto& m : found->matches) {
    FUZZ_CHECK(m.line > last, "hits in line order");
    last = m.line;
    FUZZ_CHECK(util::ToLowerASCII(m.text).find(lq) != std::string::npos, "a hit holds the text");
    FUZZ_CHECK(m.before.size() <= static_cast<size_t>(context) &&
                   m.after.size() <= static_cast<size_t>(context),
               "context is bounded");
  }
  return 0;
}
