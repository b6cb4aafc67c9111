// Same-or-newer answers, online and from the cached manifest only.
#include <gtest/gtest.h>

#include "mcsrc/fixture.h"
#include "util/files.h"

namespace th::mcsrc::test {
namespace {

using OrderTest = SourcesTest;

TEST_F(OrderTest, NewerOrEqualAndKnownVersionFromTheManifest) {
  ServeManifest();
  auto s = Make();
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"1.20.1", "1.20.1", true}, {"1.20.1", "1.21", false}, {"1.21.5", "1.12.2", true},
      {"1.8.9", "1.12.2", false}, {"1.20.1", "nope", false}, {"nope", "nope", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // An id missing from the manifest gives false, not an error, even when both sides are the same
    // unknown id.
    auto r = s->NewerOrEqual(stop, c.a, c.b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
  // KnownVersion answers membership only: b1.7.3 is in the fixture manifest, 1.20.3 is not.
  EXPECT_TRUE(*s->KnownVersion(stop, "b1.7.3"));
  EXPECT_FALSE(*s->KnownVersion(stop, "1.20.3"));
}

TEST_F(OrderTest, ManifestErrorReachesTheOnlineAnswers) {
  auto s = Make();
  // The fakes stop after Make(), so the first manifest fetch fails and both online calls return
  // that error.
  StopFakes();
  auto r = s->NewerOrEqual(stop, "1.20.1", "1.20.1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("获取 Minecraft 版本清单失败: ", 0), 0u);
  EXPECT_FALSE(s->KnownVersion(stop, "1.20.1").ok());
}

TEST_F(OrderTest, CachedAnswerIsUnknownWithoutManifestOrCache) {
  auto s = Make();
  // No earlier fetch and no cache file: the answer is unknown and no fake is contacted.
  auto r = s->NewerOrEqualCached("1.20.1", "1.12.2");
  EXPECT_FALSE(r.known);
  EXPECT_FALSE(r.result);
  EXPECT_EQ(fakes->meta.Count(""), 0u);
  EXPECT_EQ(fakes->mirror.Count(""), 0u);
}

TEST_F(OrderTest, CachedAnswerUsesTheLastFetchedManifest) {
  ServeManifest();
  auto s = Make();
  // One online call loads the manifest and keeps its index in memory.
  ASSERT_TRUE(s->KnownVersion(stop, "1.20.1").ok());
  // Gone from disk: the answer comes from the index kept in memory.
  std::filesystem::remove(s->manifestCachePath());
  StopFakes();
  struct Case {
    const char* a;
    const char* b;
    Sources::CachedAnswer want;
  } cases[] = {
      {"1.20.1", "1.12.2", {.result = true, .known = true}},
      {"1.12.2", "1.20.1", {.result = false, .known = true}},
      {"1.20.1", "1.20.1", {.result = true, .known = true}},
      {"1.20.1", "nope", {.result = false, .known = false}},
  };
  // An unknown second id gives known false while known ids still compare.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto r = s->NewerOrEqualCached(c.a, c.b);
    EXPECT_EQ(r.result, c.want.result);
    EXPECT_EQ(r.known, c.want.known);
  }
}

TEST_F(OrderTest, CachedAnswerReadsTheCacheFileOnceAndKeepsIt) {
  auto s = Make();
  // A cache file written before any online call is read on the first cached query.
  ASSERT_TRUE(util::WriteFile(s->manifestCachePath(), ManifestJSON("http://x")).ok());
  auto r = s->NewerOrEqualCached("1.21", "1.20.6");
  EXPECT_TRUE(r.known);
  EXPECT_TRUE(r.result);
  // The index built from the file stays published; a changed file is not re-read.
  ASSERT_TRUE(util::WriteFile(s->manifestCachePath(), "broken").ok());
  EXPECT_TRUE(s->NewerOrEqualCached("1.21", "1.20.6").known);
  // The meta fake is never contacted; the answer came from the file alone.
  EXPECT_EQ(fakes->meta.Count(""), 0u);
}

TEST_F(OrderTest, UnreadableCacheFileGivesUnknown) {
  auto s = Make();
  // A cache file that does not parse gives unknown and false rather than an error.
  ASSERT_TRUE(util::WriteFile(s->manifestCachePath(), "{not json").ok());
  auto r = s->NewerOrEqualCached("1.21", "1.20.6");
  EXPECT_FALSE(r.known);
  EXPECT_FALSE(r.result);
}

}  // namespace
}  // namespace th::mcsrc::test
