/*
 * Checks FixedText::In, which finds one fixed text anywhere in a line, against a table of lines.
 */
#include "util/fixed_text.h"

#include <gtest/gtest.h>

namespace th::util {
namespace {

// Rows cover a match at the start, middle and end of a line, and misses from a shortened text,
// different case, or an empty line. They also cover partial matches that must restart
// ("StoppingStopping", "aaaaab" for "aab") and a NUL after the text.
TEST(FixedText, FindsTheTextWhereverItStands) {
  struct Case {
    std::string_view text;
    std::string_view in;
    bool found;
  } cases[] = {
      {"Stopping the server", "Stopping the server", true},
      {"Stopping the server", "[12:00:00] [Server thread/INFO]: Stopping the server", true},
      {"Stopping the server", "Stopping the server now", true},
      {"Stopping the server", "Stopping the serve", false},
      {"Stopping the server", "Stopping the Server", false},
      {"Stopping the server", "", false},
      {"Stopping the server", "StoppingStopping the server", true},
      {" lost connection: ", "Steve lost connection: Disconnected", true},
      {" lost connection: ", "Steve lost connection:", false},
      {" lost connection: ", std::string_view(" lost connection: \0x", 20), true},
      {" lost connection: ", "  lost  connection: ", false},
      {"aab", "aaaaab", true},
  };
  for (const Case& c : cases) {
    const FixedText text(c.text);
    EXPECT_EQ(text.In(c.in), c.found) << c.text << " in " << c.in;
    // Each row is also checked against string_view::find, so the table itself is proven right.
    EXPECT_EQ(c.found, c.in.find(c.text) != std::string_view::npos) << "the table itself";
  }
}

}  // namespace
}  // namespace th::util
