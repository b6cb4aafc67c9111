/*
 * Table tests of winname's name and path checks and of Fold. OK rejects reserved device names,
 * forbidden characters and trailing dots or spaces. PathOK applies the name rule to each segment
 * of a relative forward-slash path.
 */
#include "winname/winname.h"

#include <gtest/gtest.h>

namespace th::winname {
namespace {

// Device names are refused with any extension or trailing space, and superscript ¹ to ³ count as
// digits. COM0 and LPT0 are refused as well, but COM10, CONSOLE, nul1 and COM⁴ pass. A trailing
// dot or space fails, while a leading one passes. Control characters fail, but non-ASCII text and
// a stray 0xFF byte pass.
TEST(Winname, NameRules) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"con", false},        {"Con.txt", false},    {"NUL.tar.gz", false}, {"aux .log", false},
      {"com1", false},       {"LPT9.dat", false},   {"COM\u00B9", false},  {"lpt\u00B3.x", false},
      {"conout$", false},    {"CONIN$.txt", false}, {"COM0", false},       {"lpt0", false},
      {"prn", false},        {"COM10", true},       {"CONSOLE", true},     {"LPT", true},
      {"nul1", true},        {"COM\u2074", true},   {"", false},           {"a.", false},
      {"a ", false},         {"a...", false},       {".hidden", true},     {" lead", true},
      {"a<b", false},        {"a>b", false},        {"a:b", false},        {"a\"b", false},
      {"a/b", false},        {"a\\b", false},       {"a|b", false},        {"a?b", false},
      {"a*b", false},        {"tab\tname", false},  {"bell\x07", false},   {"服务器.jar", true},
      {"bad\xff.jar", true}, {"mod-1.2.jar", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OK(c.name), c.ok);
  }
  // Reserved judges the part before the first dot, so Con.txt is reserved and Console is not.
  EXPECT_TRUE(Reserved("Con.txt"));
  EXPECT_FALSE(Reserved("Console"));
}

// Empty, absolute, drive-letter and backslash paths fail, as do empty, "." and ".." segments, a
// trailing slash, and any segment that OK rejects.
TEST(Winname, PathRules) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"mods/a.jar", true},
      {"config/sub/x.toml", true},
      {"a.jar", true},
      {"mods//a.jar", false},
      {"/mods/a.jar", false},
      {"mods/", false},
      {"mods/../a.jar", false},
      {"./a.jar", false},
      {"mods\\a.jar", false},
      {"C:/x/a.jar", false},
      {"", false},
      {"mods/con.jar", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathOK(c.path), c.ok);
  }
}

TEST(Winname, FoldIgnoresCaseAndSeparator) {
  // Fold turns backslashes into slashes and uppercases, non-ASCII letters included, so names
  // differing only in case or separator compare equal.
  EXPECT_EQ(Fold("Mods\\Sub/a.JAR"), Fold("mods/sub\\A.jar"));
  EXPECT_EQ(Fold("mods\\a.jar"), "MODS/A.JAR");
  EXPECT_EQ(Fold("café/é"), "CAFÉ/É");
  EXPECT_EQ(Fold("жук"), Fold("ЖУК"));
}

}  // namespace
}  // namespace th::winname
