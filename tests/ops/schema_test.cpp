/*
 * Tests parameter schemas. Check compiles a Schema, runs Normalize on JSON text as Do does, and
 * returns the validation message, or an empty string when the text passes. A case table pins the
 * exact message for each type, bound, length, choice list, pattern, array and nesting rule,
 * including which error wins when several apply. Further tests cover the pathless message for a
 * top-level value, the cached and anchored pattern from Compile, the JSON Schema form from ToJSON,
 * and the narrowed schema AISchema gives AI callers.
 */
#include "ops/schema.h"

#include <gtest/gtest.h>

#include "ops/normalize.h"
#include "ops/op.h"

namespace th::ops {
namespace {

// Validates JSON text against a schema the way Do does; "" when it passes.
std::string Check(Schema s, std::string_view json) {
  // Compile runs before Normalize. The Schema is taken by value, so compiling it leaves the
  // table's schema untouched.
  EXPECT_TRUE(Compile(&s).ok());
  Result<std::string> r = Normalize(json, &s);
  if (r) return "";
  // Every validation failure is expected to carry code 400.
  EXPECT_EQ(CodeOf(r.error()), 400);
  return r.error().message();
}

TEST(Schema, ValidationTable) {
  Schema inst = Object({{"inst", String("实例").Len(1, 100)}}, {"inst"});
  Schema port = Object({{"port", Integer("端口")}});
  Schema ranged = Object({{"port", Integer("端口").Range(1, 65535)}});
  Schema max_only = Object({{"n", Number("n")}});
  // Setting only Maximum, or only Minimum below, gives the one-sided message; Range sets both and
  // gives the "between" message.
  max_only.Properties["n"].Maximum = 0.5;
  Schema min_only = Object({{"n", Number("n")}});
  min_only.Properties["n"].Minimum = -2;
  Schema name_1_32 = Object({{"name", String("名").Len(1, 32)}});
  Schema name_0_32 = Object({{"name", String("名").Len(0, 32)}});
  Schema name_min = Object({{"name", String("名")}});
  // Likewise a lone MinLength or MaxLength gives an "at least" or "at most" message instead of the
  // range one.
  name_min.Properties["name"].MinLength = 2;
  Schema name_max = Object({{"name", String("名")}});
  name_max.Properties["name"].MaxLength = 3;
  Schema mode = Object({{"mode", String("模式").OneOf({"tcp", "udp"})}});
  Schema level = Object({{"level", String("级别").OneOf({"", "warn", "error"})}});
  Schema pat = Object({{"id", String("id").Match("[a-z]+")}});
  Schema mods = Object({{"mods", Array("模组", String("文件")).MaxLen(3)}});
  Schema loose_list = Object({{"mods", Array("模组", String("x"))}});
  // Dropping Items leaves an array whose elements are not checked, so even null elements pass.
  loose_list.Properties["mods"].Items.reset();
  // Required lists b before a, and the missing-member case expects b, so the Required order
  // decides which member is reported.
  Schema two_req = Object({{"a", String("a")}, {"b", String("b")}}, {"b", "a"});
  // Properties are declared b then a, yet the error names a, so members are checked in sorted
  // order.
  Schema two_bad = Object({{"b", Integer("b")}, {"a", Integer("a")}});
  Schema nested = Object({{"zone", Object({{"name", String("n")}}, {"name"})}});
  Schema flag = Object({{"on", Boolean("开关")}});
  Schema num = Object({{"x", Number("x")}});
  // A default Schema has no type and accepts any value.
  Schema any = Object({{"v", Schema{}}});
  Schema list_items = Object({{"list", Array("l", Object({{"port", Integer("p")}}))}});

  struct Case {
    const char* name;
    const Schema* schema;
    const char* json;
    const char* want;  // "" = passes
  } cases[] = {
      {"object required", &inst, "{}", "缺少参数 inst"},
      {"required null", &inst, R"({"inst":null})", "缺少参数 inst"},
      {"required present", &inst, R"({"inst":"a"})", ""},
      {"NUL in a string", &inst, R"({"inst":"a\u0000b"})", "参数 inst 里不能有空字符（\\u0000）"},
      {"NUL in a list item", &mods, R"({"mods":["x.jar\u0000.txt"]})",
       "参数 mods[0] 里不能有空字符（\\u0000）"},
      {"other control characters pass", &inst, R"({"inst":"a\u0001b"})", ""},
      {"top not object type", &inst, R"({"inst":1})", "参数 inst 应为字符串"},
      {"integer ok", &port, R"({"port":25565})", ""},
      {"integer with fraction", &port, R"({"port":25565.0})", "参数 port 应为整数"},
      {"integer quoted", &port, R"({"port":"25565"})", "参数 port 应为整数"},
      {"integer exponent", &port, R"({"port":1e3})", "参数 port 应为整数"},
      {"integer beyond 64 bits", &port, R"({"port":12345678901234567890})", "参数 port 应为整数"},
      {"integer negative zero", &port, R"({"port":-0})", ""},
      {"optional null passes", &port, R"({"port":null})", ""},
      {"range low", &ranged, R"({"port":0})", "参数 port 应在 1 到 65535 之间"},
      {"range high", &ranged, R"({"port":65536})", "参数 port 应在 1 到 65535 之间"},
      {"range ok", &ranged, R"({"port":1})", ""},
      {"max only", &max_only, R"({"n":0.75})", "参数 n 不能大于 0.5"},
      {"min only", &min_only, R"({"n":-2.5})", "参数 n 不能小于 -2"},
      {"len both empty", &name_1_32, R"({"name":""})", "参数 name 应为 1 到 32 个字"},
      {"len zero min", &name_0_32, R"({"name":"123456789012345678901234567890123"})",
       "参数 name 最多 32 个字"},
      {"len counts characters", &name_max, R"({"name":"开一服"})", ""},
      {"len max only", &name_max, R"({"name":"开一个服"})", "参数 name 最多 3 个字"},
      {"len min only", &name_min, R"({"name":"开"})", "参数 name 至少 2 个字"},
      {"enum", &mode, R"({"mode":"http"})", "参数 mode 只能是 tcp、udp 之一"},
      {"enum ok", &mode, R"({"mode":"udp"})", ""},
      {"enum with an empty choice", &level, R"({"level":"info"})",
       "参数 level 只能是 （空）、warn、error 之一"},
      {"enum empty choice ok", &level, R"({"level":""})", ""},
      {"pattern whole text", &pat, R"({"id":"ab1"})", "参数 id 格式不对"},
      {"pattern ok", &pat, R"({"id":"ab"})", ""},
      {"array type", &mods, R"({"mods":"a.jar"})", "参数 mods 应为数组"},
      {"array max items", &mods, R"({"mods":["a","b","c","d"]})", "参数 mods 最多 3 项"},
      {"array null element", &mods, R"({"mods":["a",null]})", "参数 mods[1] 不能为 null"},
      {"array element type", &mods, R"({"mods":["a",2]})", "参数 mods[1] 应为字符串"},
      {"array without items", &loose_list, R"({"mods":[1,null,"x"]})", ""},
      {"first required listed", &two_req, "{}", "缺少参数 b"},
      {"first sorted member", &two_bad, R"({"a":"x","b":"y"})", "参数 a 应为整数"},
      {"nested required", &nested, R"({"zone":{}})", "缺少参数 zone.name"},
      {"nested type", &nested, R"({"zone":[]})", "参数 zone 应为对象"},
      {"boolean", &flag, R"({"on":"true"})", "参数 on 应为布尔值"},
      {"boolean ok", &flag, R"({"on":false})", ""},
      {"number too large", &num, R"({"x":1e400})", "参数 x 应为数字"},
      {"number tiny", &num, R"({"x":1e-400})", ""},
      {"number big integer", &num, R"({"x":12345678901234567890123})", ""},
      {"number as string", &num, R"({"x":"1"})", "参数 x 应为数字"},
      {"untyped accepts all", &any, R"({"v":[1,{"a":null}]})", ""},
      {"unknown members pass", &inst, R"({"inst":"a","zzz":1})", ""},
      {"element path", &list_items, R"({"list":[{"port":1},{"port":1.5}]})",
       "参数 list[1].port 应为整数"},
  };
  // Each case is traced by name. Several outcomes are worth noting. -0 passes as an integer. An
  // integer beyond 64 bits fails as an integer but passes as a number. 1e400 fails as a number
  // while 1e-400 passes. Length counts characters, so three CJK characters fit a maximum of 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(*c.schema, c.json), c.want);
  }
}

TEST(Schema, TopLevelValueNamedWithoutPath) {
  Schema s = String("x");
  RawValue v = RawValue::Object();
  // With an empty path, the message names no parameter: the expected text has no member name in
  // it.
  Status st = Validate(s, "", v);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "参数应为字符串");
}

TEST(Schema, PatternCompiledOnceAndAnchored) {
  Schema s = Object({{"a", String("a").Match("x|y")}});
  ASSERT_TRUE(Compile(&s).ok());
  // compiled is a pointer that the second Compile leaves as the same object, so the pattern is not
  // compiled again.
  auto first = s.Properties["a"].compiled;
  ASSERT_TRUE(first);
  ASSERT_TRUE(Compile(&s).ok());
  EXPECT_EQ(s.Properties["a"].compiled, first);
  // "x|y" must match the whole text: "xy" fails although "x" alone would match a part.
  EXPECT_EQ(Check(s, R"({"a":"xy"})"), "参数 a 格式不对");
  EXPECT_EQ(Check(s, R"({"a":"y"})"), "");
  Schema bad = Object({{"a", String("a").Match("(")}});
  // An unbalanced group fails to compile and Compile reports it as a non-ok status.
  EXPECT_FALSE(Compile(&bad).ok());
}

TEST(Schema, JSONFormKeepsFieldOrderAndPlainBounds) {
  Schema s = Object({{"port", Integer("端口 <n>").Range(1, 65535)},
                     {"name", String("名").Len(0, 40).Match("[a-z]+")},
                     {"mods", Array("列表", String("f").OneOf({"a", "b"})).MaxLen(3)}},
                    {"port"});
  // ratio is added after construction and still lands in sorted position in the output, after
  // port.
  s.Properties["ratio"] = Number("比例").Range(0.5, 2);
  // Properties appear in name order, not declaration order. Bounds print as plain numbers (1, 2,
  // 0.5), and the description keeps <n> as written.
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"type":"object","properties":{)"
            R"("mods":{"type":"array","description":"列表","items":{"type":"string",)"
            R"("description":"f","enum":["a","b"]},"maxItems":3},)"
            R"("name":{"type":"string","description":"名","minLength":0,"maxLength":40,)"
            R"("pattern":"[a-z]+"},)"
            R"("port":{"type":"integer","description":"端口 <n>","minimum":1,"maximum":65535},)"
            R"("ratio":{"type":"number","description":"比例","minimum":0.5,"maximum":2}},)"
            R"("required":["port"]})");
}

TEST(Schema, AISchemaHidesHumanParams) {
  Op op;
  // An op with no Params still gets an object schema with empty properties.
  EXPECT_EQ(AISchema(op), R"({"type":"object","properties":{}})");
  op.Params = Object({{"eula", Boolean("同意")}, {"name", String("名")}}, {"eula", "name"});
  EXPECT_EQ(AISchema(op),
            R"({"type":"object","properties":{"eula":{"type":"boolean","description":"同意"},)"
            R"("name":{"type":"string","description":"名"}},"required":["eula","name"]})");
  // Listing eula in HumanParams removes it from both properties and required in the AI schema.
  op.HumanParams = {"eula"};
  EXPECT_EQ(AISchema(op),
            R"({"type":"object","properties":{"name":{"type":"string","description":"名"}},)"
            R"("required":["name"]})");
  // The operation's own schema is unchanged.
  EXPECT_EQ(op.Params->Required.size(), 2u);
}

}  // namespace
}  // namespace th::ops
