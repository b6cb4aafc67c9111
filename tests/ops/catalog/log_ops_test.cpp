// ops.log over a catalog-made registry.
#include <gtest/gtest.h>

#include "catalog_fixture.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
using testing::kUI;

class LogOps : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // Builds in SetUp, so every test starts with a registry and an empty log.
    Build();
  }
  void Record(std::string_view op, std::string_view src, std::string_view args) {
    // Writes an entry straight into the log, with a caller that has only its source set and no
    // result or error.
    reg_->Record(Caller{.Source = std::string(src)}, op, args, std::nullopt, {});
  }
  size_t Count(std::string_view args) { return Value("ops.log", args).size(); }
};

TEST_F(LogOps, EmptyLogAnswersEmptyList) {
  OrderedJson got = Value("ops.log", "{}");
  EXPECT_TRUE(got.is_array());
  EXPECT_EQ(util::Dump(got), "[]");
}

TEST_F(LogOps, NewestFirstWithFilters) {
  Record("instance.players.op", "ui", R"({"inst":"alpha","player":"Alex"})");
  Record("instance.props.set", "api", R"({"inst":"alpha"})");
  Record("instance.players.kick", "lan", R"({"inst":"beta","player":"Steve"})");
  // Entries are recorded from oldest to newest, so the list must come back reversed.
  Record("instance.stop", "schedule", R"({"inst":"beta"})");

  OrderedJson all = Value("ops.log", "{}");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["op"], "instance.stop");
  EXPECT_EQ(all[3]["op"], "instance.players.op");
  EXPECT_EQ(all[3]["inst"], "alpha");
  // inst becomes its own field and is taken out of args, which keep only player.
  EXPECT_EQ(all[3]["args"], (OrderedJson{{"player", "Alex"}}));

  struct Case {
    const char* args;
    std::vector<std::string> ops;
  };
  // The op filter matches a prefix, case-sensitively. inst and src match exactly. Filters combine,
  // and limit keeps the newest entries.
  const Case cases[] = {
      {R"({"op":"instance.players."})", {"instance.players.kick", "instance.players.op"}},
      {R"({"op":"Instance."})", {}},
      {R"({"inst":"beta"})", {"instance.stop", "instance.players.kick"}},
      {R"({"inst":"Beta"})", {}},
      {R"({"src":"api"})", {"instance.props.set"}},
      {R"({"src":"ui","op":"instance."})", {"instance.players.op"}},
      {R"({"limit":2})", {"instance.stop", "instance.players.kick"}},
      // Keys match exactly: "Inst" is no filter.
      {R"({"Inst":"beta","limit":1})", {"instance.stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::vector<std::string> got;
    for (const auto& r : Value("ops.log", c.args)) got.push_back(r["op"]);
    EXPECT_EQ(got, c.ops);
  }
}

TEST_F(LogOps, ArgumentsComeBackWithTheirNumbersAsWritten) {
  // 1.50 and an integer too large for 64 bits must come back as written. The checked text shows
  // the args keys in sorted order with inst removed.
  Record("instance.settings.set", "ui",
         R"({"inst":"alpha","ratio":1.50,"big":12345678901234567890123,"port":25565})");
  OrderedJson all = Value("ops.log", "{}");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["args"]["port"], 25565);
  EXPECT_NE(
      util::Dump(all).find(R"("args":{"big":12345678901234567890123,"port":25565,"ratio":1.50})"),
      std::string::npos)
      << util::Dump(all);
}

TEST_F(LogOps, LimitDefaultsTo100AndStopsAt1000) {
  // 1005 entries: more than the cap of 1000.
  for (int i = 0; i < 1005; ++i) Record("instance.start", "ui", R"({"inst":"alpha"})");
  EXPECT_EQ(Count("{}"), 100u);
  // A limit of zero or below falls back to 100; a limit above 1000 is cut to 1000.
  EXPECT_EQ(Count(R"({"limit":0})"), 100u);
  EXPECT_EQ(Count(R"({"limit":-3})"), 100u);
  EXPECT_EQ(Count(R"({"limit":5000})"), 1000u);
  EXPECT_EQ(Count(R"({"limit":1005})"), 1000u);
  EXPECT_EQ(Count(R"({"limit":7})"), 7u);
}

TEST_F(LogOps, BadLimitIsRefused) {
  // A limit given as a string is refused with 400 rather than converted.
  DoResult r = Do("ops.log", R"({"limit":"10"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(*r.err), 400);
}

TEST_F(LogOps, ReadOperationsAreNotLogged) {
  Value("instance.list", "{}");
  Value("ops.log", "{}");
  // Reading the list and the log adds no entry.
  EXPECT_EQ(Count("{}"), 0u);
}

}  // namespace
}  // namespace th::ops::catalog
