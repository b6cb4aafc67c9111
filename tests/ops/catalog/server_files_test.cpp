// The add-on folder of each core, the resource table behind it, file bytes as text and
// sizes as text.
#include "ops/catalog/server_files.h"

#include <gtest/gtest.h>

#include "ops/catalog/resource_layout.h"

namespace th::ops::catalog {
namespace {

TEST(ModsDir, FollowsTheCore) {
  struct Case {
    const char* core;
    const char* dir;
  };
  // Names are compared exactly: vanilla, the empty string and the capitalised Paper all give an
  // empty folder rather than a default.
  for (const Case& c :
       {Case{"forge", "mods"}, Case{"neoforge", "mods"}, Case{"fabric", "mods"},
        Case{"mohist", "mods"}, Case{"banner", "mods"}, Case{"paper", "plugins"},
        Case{"folia", "plugins"}, Case{"leaves", "plugins"}, Case{"purpur", "plugins"},
        Case{"velocity", "plugins"}, Case{"waterfall", "plugins"}, Case{"vanilla", ""},
        Case{"", ""}, Case{"Paper", ""}}) {
    SCOPED_TRACE(c.core);
    EXPECT_EQ(modsDir(c.core), c.dir);
  }
}

TEST(ResourceLayout, Table) {
  struct Case {
    const char* core;
    const char* ptype;
    std::vector<std::string> loaders;
    const char* folder;
  } cases[] = {
      {"paper", "plugin", {"paper", "spigot", "bukkit"}, "plugins"},
      {"purpur", "plugin", {"paper", "spigot", "bukkit"}, "plugins"},
      {"velocity", "plugin", {"velocity"}, "plugins"},
      {"waterfall", "plugin", {"waterfall", "bungeecord"}, "plugins"},
      {"mohist", "mod", {"forge"}, "mods"},
      {"banner", "mod", {"fabric"}, "mods"},
      {"neoforge", "mod", {"neoforge"}, "mods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.core);
    auto layout = resourceLayout(c.core);
    // resourceLayout's result tests as false for cores it does not know; ASSERT stops this case
    // before an empty result is dereferenced.
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->ptype, c.ptype);
    EXPECT_EQ(layout->loaders, c.loaders);
    EXPECT_EQ(layout->folder, c.folder);
  }
  // Lookup is exact, like modsDir: vanilla has no layout, and Forge with a capital letter gets
  // none either.
  EXPECT_FALSE(resourceLayout("vanilla"));
  EXPECT_FALSE(resourceLayout("Forge"));
}

TEST(DecodeText, Table) {
  struct Case {
    const char* name;
    std::string raw, want;
  } cases[] = {
      {"utf-8", "服务器 ok", "服务器 ok"},
      {"byte-order mark dropped",
       "\xEF\xBB\xBF"
       "abc",
       "abc"},
      {"a mark alone", "\xEF\xBB\xBF", ""},
      {"gbk", "\xB7\xFE\xCE\xF1\xC6\xF7", "服务器"},
      {"gbk after a mark", "\xEF\xBB\xBF\xD6\xD0", "中"},
      {"neither: invalid runs become ?",
       "a\xFF\xFF"
       "b",
       "a?b"},
      {"empty", "", ""},
  };
  // The cases expect a leading UTF-8 byte-order mark to be stripped, valid UTF-8 kept, GBK decoded
  // otherwise, and each run of bytes valid in neither turned into one question mark, so two bad
  // bytes give a single ?.
  for (const auto& c : cases) EXPECT_EQ(decodeText(c.raw), c.want) << c.name;
}

TEST(FmtSize, Table) {
  // Below 1024 the count is printed as bytes; from 1024 it is divided with one decimal, so 1536
  // gives 1.5 KB and 1048575 still shows as 1024.0 KB, because MB starts at exactly 1048576.
  std::pair<int64_t, const char*> cases[] = {{0, "0 B"},
                                             {1023, "1023 B"},
                                             {1024, "1.0 KB"},
                                             {1536, "1.5 KB"},
                                             {1048575, "1024.0 KB"},
                                             {1048576, "1.0 MB"},
                                             {5 * 1048576 + 524288, "5.5 MB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(fmtSize(n), want) << n;
}

}  // namespace
}  // namespace th::ops::catalog
