// The reader of assistant session files, which are outside input when the program
// starts: they may be cut, edited or made up.
//
// Invariants: no input stops the reader; a file it accepts is written back as a file it
// accepts again, and writing that one gives the same bytes (the codec is a fixed point
// after one round).
#include <sstream>
#include <string>

#include "assistant/session.h"
#include "fuzz_check.h"

namespace {

std::string Encode(th::assistant::Session& s) {
  std::ostringstream conv;
  if (!s.conv.Save(conv)) return "";
  std::string text = conv.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return th::assistant::EncodeFile(s, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  if (size > 1 << 18) return 0;
  auto first = assistant::DecodeFile(fuzz::AsText(data, size));
  if (!first) return 0;
  std::string once = Encode(**first);
  FUZZ_CHECK(!once.empty(), "an accepted session cannot be saved");
  auto second = assistant::DecodeFile(once);
  FUZZ_CHECK(second.ok(), "a written session file is refused");
  std::string twice = Encode(**second);
  FUZZ_CHECK(once == twice, "writing a read session file changes it");
  return 0;
}
