/*
 * Checks the operation registry using Valid, a minimal well-formed Op. The tests show that List
 * gives ops back in registration order and that Op finds one by name. They also check how the
 * naming and level helpers and Caller turn into text or JSON, and that a duplicate or incomplete
 * definition ends the process.
 */
#include "ops/registry.h"

#include <gtest/gtest.h>

#include "demo_ops.h"

namespace th::ops {
namespace {

// Builds an Op that passes Register's checks: a name, a title, a level from the R/W/D/H set and a
// Run callback returning an empty Output. Tests then break one field at a time.
Op Valid(std::string name) {
  Op op;
  op.Name = std::move(name);
  op.Title = "标题";
  op.Level = Level::R;
  op.Run = [](const Context&, const Caller&, const Args&) { return Output(); };
  return op;
}

TEST(Registry, ListKeepsRegistrationOrder) {
  Registry reg(nullptr);
  // The names are not in alphabetical order, so a List sorted by name would fail the comparison
  // below.
  for (const char* n : {"z.last", "a.first", "m.middle"}) reg.Register(Valid(n));
  std::vector<std::string> names;
  for (const auto& op : reg.List()) names.push_back(op->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"z.last", "a.first", "m.middle"}));
  ASSERT_TRUE(reg.Op("a.first"));
  EXPECT_EQ(reg.Op("a.first")->Title, "标题");
  EXPECT_FALSE(reg.Op("a.missing"));
}

TEST(Registry, ToolNameAndLevelLetters) {
  EXPECT_EQ(ToolName("instance.players.op"), "instance_players_op");
  EXPECT_EQ(String(Level::R), "R");
  EXPECT_EQ(String(Level::W), "W");
  EXPECT_EQ(String(Level::D), "D");
  EXPECT_EQ(String(Level::H), "H");
  // Values outside the four known levels, here 0 and 7, print as a question mark.
  EXPECT_EQ(String(static_cast<Level>(0)), "?");
  EXPECT_EQ(String(static_cast<Level>(7)), "?");
  OrderedJson j = {{"level", Level::D}};
  EXPECT_EQ(j.dump(), R"({"level":"D"})");
  EXPECT_TRUE(Human("ui") && Human("api") && Human("lan"));
  EXPECT_FALSE(Human("schedule") || AI("schedule"));
  EXPECT_TRUE(AI("assistant") && AI("mcp") && AI("gamechat") && AI("companion"));
  // Local is not written out, and an empty Actor or Session is left out, so only src remains.
  OrderedJson caller = Caller{.Source = "mcp", .Local = true};
  EXPECT_EQ(caller.dump(), R"({"src":"mcp"})");
  caller = Caller{.Source = "ui", .Actor = "本机", .Session = "s1"};
  EXPECT_EQ(caller.dump(), R"({"src":"ui","actor":"本机","session":"s1"})");
}

TEST(RegistryDeathTest, MalformedDefinitionsStopTheProgram) {
  Registry reg(nullptr);
  reg.Register(Valid("demo.one"));
  EXPECT_DEATH(reg.Register(Valid("demo.one")), "ops: 操作重复登记：demo.one");
  Op no_run = Valid("demo.norun");
  no_run.Run = nullptr;
  EXPECT_DEATH(reg.Register(no_run), "ops: 操作定义不全：demo.norun");
  Op bad_level = Valid("demo.level");
  // Level 5 is outside the known set, which Register treats like a missing field.
  bad_level.Level = static_cast<Level>(5);
  EXPECT_DEATH(reg.Register(bad_level), "ops: 操作定义不全：demo.level");
  EXPECT_DEATH(reg.Register(Valid("")), "ops: 操作定义不全：");
  Op bad_pattern = Valid("demo.pattern");
  // The pattern "(x" does not compile, so registering ends the program with a message naming the
  // op.
  bad_pattern.Params = Object({{"a", Array("a", String("a").Match("(x"))}});
  EXPECT_DEATH(reg.Register(bad_pattern), "demo.pattern");
}

}  // namespace
}  // namespace th::ops
