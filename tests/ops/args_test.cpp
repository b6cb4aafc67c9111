/*
 * Tests binding a JSON argument object into structs through ArgReader, along with ArgsOf encoding.
 * Each struct has a FromArgs overload that calls in.Get per field. Bind reaches those overloads,
 * and nested structs and vectors of structs reuse their own overloads. Inherited fields are bound
 * by calling the base overload through a cast.
 */
#include "ops/args.h"

#include <gtest/gtest.h>

namespace th::ops {
namespace {

struct Zone {
  std::string name;
};
// Overload used for each element of Demo::zones.
void FromArgs(ArgReader& in, Zone* z) { in.Get("name", &z->name); }

struct Base {
  std::string inst;
};
void FromArgs(ArgReader& in, Base* b) { in.Get("inst", &b->inst); }

struct Demo : Base {
  int port = 7;
  std::uint32_t pid = 0;
  bool eula = false;
  double ratio = 0;
  std::optional<bool> check;
  std::optional<std::string> motd;
  std::vector<std::string> files;
  std::vector<Zone> zones;
  std::map<std::string, std::int64_t> quota;
};
void FromArgs(ArgReader& in, Demo* d) {
  // The cast selects the Base overload, so the inherited inst is bound before Demo's own fields.
  FromArgs(in, static_cast<Base*>(d));
  in.Get("port", &d->port)
      .Get("pid", &d->pid)
      .Get("eula", &d->eula)
      .Get("ratio", &d->ratio)
      .Get("check", &d->check)
      .Get("motd", &d->motd)
      .Get("files", &d->files)
      .Get("zones", &d->zones)
      .Get("quota", &d->quota);
}

// Keys must match exactly, including letter case. Unmatched keys are ignored without an error.
TEST(Args, BindMatchesNamesExactly) {
  Demo d;
  ASSERT_TRUE(Args(R"({"Inst":"x","EULA":true,"port":25565})").Bind(&d).ok());
  EXPECT_EQ(d.inst, "");  // only the letter case matches: ignored
  EXPECT_FALSE(d.eula);
  EXPECT_EQ(d.port, 25565);
}

// uint32 takes 4000000000, which is beyond int32. null and unknown keys are ignored. Optionals
// become set even for false and "".
TEST(Args, BindFillsEveryFieldKind) {
  Demo d;
  Status s = Args(R"({"inst":"a","pid":4000000000,"ratio":1.5,"check":false,"motd":"",)"
                  R"("files":["x","y"],"zones":[{"name":"z"}],"quota":{"chat":10},)"
                  R"("port":null,"unknown":[1]})")
                 .Bind(&d);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(d.inst, "a");
  EXPECT_EQ(d.pid, 4000000000u);
  EXPECT_EQ(d.ratio, 1.5);
  EXPECT_EQ(d.port, 7);  // null leaves the field unchanged
  ASSERT_TRUE(d.check.has_value());
  EXPECT_FALSE(*d.check);
  ASSERT_TRUE(d.motd.has_value());
  EXPECT_EQ(*d.motd, "");
  EXPECT_EQ(d.files, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(d.zones.size(), 1u);
  EXPECT_EQ(d.zones[0].name, "z");
  EXPECT_EQ(d.quota.at("chat"), 10);
}

// With a repeated key the last one wins. An unfit value that is later overwritten is no error, but
// an unfit last value fails the bind.
TEST(Args, BindTakesTheLastOfARepeatedMember) {
  Demo d;
  ASSERT_TRUE(Args(R"({"inst":"a","inst":"b"})").Bind(&d).ok());
  EXPECT_EQ(d.inst, "b");
  // A number beyond a double that a later member replaces does not spoil the text.
  Demo e;
  ASSERT_TRUE(Args(R"({"inst":1e999,"inst":"c"})").Bind(&e).ok());
  EXPECT_EQ(e.inst, "c");
  EXPECT_FALSE(Args(R"({"inst":"c","inst":1e999})").Bind(&e).ok());
}

// A default Args is an empty object, both as text and as JSON.
TEST(Args, BindEmptyLeavesTargetUnchanged) {
  Demo d;
  d.inst = "keep";
  EXPECT_TRUE(Args().Bind(&d).ok());
  EXPECT_EQ(d.inst, "keep");
  EXPECT_EQ(Args().JSON(), "{}");
  OrderedJson j = Args();
  EXPECT_EQ(j.dump(), "{}");
}

// Integer fields refuse 12.0, 1e3 and strings. Range is checked against the target type: 3e9 is
// too big for int, and -1 is out of range for uint32. Error paths name the nested field by index
// or key, and all of these refusals are 400.
TEST(Args, BindRefusesValuesThatDoNotFit) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"port":12.0})", "参数 port 应为整数"},
      {R"({"port":1e3})", "参数 port 应为整数"},
      {R"({"port":"12"})", "参数 port 应为整数"},
      {R"({"port":3000000000})", "参数 port 超出范围"},
      {R"({"pid":-1})", "参数 pid 超出范围"},
      {R"({"eula":"true"})", "参数 eula 应为布尔值"},
      {R"({"inst":5})", "参数 inst 应为字符串"},
      {R"({"files":"x"})", "参数 files 应为数组"},
      {R"({"zones":[{"name":1}]})", "参数 zones[0].name 应为字符串"},
      {R"({"quota":{"chat":"x"}})", "参数 quota.chat 应为整数"},
      {"[1]", "参数应为 JSON 对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Demo d;
    Status s = Args(c.json).Bind(&d);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(CodeOf(s.error()), 400);
  }
}

TEST(Args, ArgsOfEncodesValues) {
  EXPECT_EQ(ArgsOf({{"inst", "a"}, {"port", 1}}).text(), R"({"inst":"a","port":1})");
  // std::map iterates in key order, so the keys come out sorted.
  EXPECT_EQ(ArgsOf(std::map<std::string, int>{{"b", 2}, {"a", 1}}).text(), R"({"a":1,"b":2})");
}

TEST(ArgsDeathTest, ArgsOfStopsOnValueThatCannotBeEncoded) {
  // A lone 0xFF byte is never valid UTF-8, so encoding aborts with a message that starts
  // "ops.ArgsOf: ".
  EXPECT_DEATH(ArgsOf(OrderedJson(std::string("\xff"))), "ops.ArgsOf: ");
}

}  // namespace
}  // namespace th::ops
