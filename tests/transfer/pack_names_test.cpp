/*
 * Table tests for the pure name rules used when unpacking a pack. payloadPath maps an entry name
 * and kind either to its path under instance/ with a payload flag, or to an error. coreTurf says
 * whether such a path counts as core, and zipStored judges a path by its final extension alone.
 * Each row runs under SCOPED_TRACE, so a failure names its row.
 */
#include <gtest/gtest.h>

#include "transfer/pack_zip.h"

namespace th::transfer {
namespace {

// The {} placeholder takes the entry name; BadName fills it through fmt::runtime because the
// format is a pointer variable, not a literal that fmt can check at compile time.
constexpr const char* kBadName =
    "交接包里的 {} 在 Windows 上不能当文件名（CON、AUX "
    "这类设备名，或者结尾是点、空格），整个包没有导入。"
    "在原来的电脑上把它改个名字，再导出一次就行";

std::string BadName(const std::string& name) { return fmt::format(fmt::runtime(kBadName), name); }

TEST(PayloadPath, Table) {
  struct Case {
    std::string name;
    EntryKind kind = EntryKind::kRegular;
    std::string rel;  // expected payload path
    bool payload = false;
    std::string error;  // expected error text
  };
  // Rows with an empty error expect success, and the defaults of payload false and rel empty make
  // rows like manifest.json expect a non-payload result with no error. The prefix is matched
  // case-sensitively, backslashes become slashes, folders are never payload, and a link's bad path
  // is reported ahead of its kind.
  const std::vector<Case> cases = {
      {.name = "instance/world/level.dat", .rel = "world/level.dat", .payload = true},
      {.name = "instance\\config\\a.toml", .rel = "config/a.toml", .payload = true},
      {.name = "manifest.json"},
      {.name = "other/x.txt"},
      {.name = "Instance/x.txt"},
      {.name = "instance/"},
      {.name = "instance/world/", .kind = EntryKind::kFolder},
      {.name = "instance/world", .kind = EntryKind::kFolder},
      {.name = "instance/CON/data.txt", .error = BadName("instance/CON/data.txt")},
      {.name = "instance/notes./a.txt", .error = BadName("instance/notes./a.txt")},
      {.name = "instance/con.txt", .error = BadName("instance/con.txt")},
      {.name = "instance/a /b", .error = BadName("instance/a /b")},
      {.name = "instance/../x", .error = "交接包里有可疑路径: instance/../x"},
      {.name = "instance/a:b", .error = "交接包里有可疑路径: instance/a:b"},
      {.name = "instance//x", .error = "交接包里有可疑路径: instance//x"},
      {.name = "instance/./x", .error = "交接包里有可疑路径: instance/./x"},
      {.name = "instance/a/../../x", .error = "交接包里有可疑路径: instance/a/../../x"},
      {.name = "instance/link",
       .kind = EntryKind::kLink,
       .error = "交接包里有不是普通文件的条目: instance/link"},
      {.name = "instance/fifo",
       .kind = EntryKind::kOther,
       .error = "交接包里有不是普通文件的条目: instance/fifo"},
      // A link with a bad path is refused for its path.
      {.name = "instance/../l",
       .kind = EntryKind::kLink,
       .error = "交接包里有可疑路径: instance/../l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = payloadPath(c.name, c.kind);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->payload, c.payload);
    EXPECT_EQ(got->rel, c.rel);
  }
}

// The table expects core for top-level jars, the libraries, versions and .fabric trees,
// cache/mojang.jar and the short name LIBRAR~1. Backslashes act as separators, case is ignored,
// and only the first path element counts, so config\LIBRARIES\x is not core; a tilde on its own
// does not make a short name.
TEST(CoreTurf, Table) {
  struct Case {
    std::string path;
    bool core;
  };
  const std::vector<Case> cases = {
      {"server.jar", true},          {"Paper-1.20.jar", true},
      {"libraries/a/b.jar", true},   {"LIBRAR~1/x.jar", true},
      {"versions/1.20/x.jar", true}, {".fabric/remap/x", true},
      {"cache/mojang.jar", true},    {"mods/a.jar", false},
      {"server.properties", false},  {"~1abc/x", false},
      {"world/level.dat", false},    {"config\\LIBRARIES\\x", false},
      {"Libraries\\x.jar", true},    {"a~b/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(coreTurf(c.path), c.core);
  }
}

// Only the last extension counts, and case is ignored: x.jar.disabled, a folder named a.jar and
// the longer extension jarx are not matched.
TEST(ZipStored, ByFinalExtension) {
  EXPECT_TRUE(zipStored("world/region/r.0.0.mca"));
  EXPECT_TRUE(zipStored("mods/A.JAR"));
  EXPECT_TRUE(zipStored("server-icon.png"));
  EXPECT_FALSE(zipStored("world/level.dat"));
  EXPECT_FALSE(zipStored("config/x.jar.disabled"));
  EXPECT_FALSE(zipStored("a.jar/b"));
  EXPECT_FALSE(zipStored("noext"));
  EXPECT_FALSE(zipStored("x.jarx"));
}

}  // namespace
}  // namespace th::transfer
