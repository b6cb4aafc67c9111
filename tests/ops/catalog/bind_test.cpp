/*
 * Tests bind<T>, which decodes a JSON argument object into a struct through that struct's
 * FromArgs, where chained ArgReader::Get calls name each key. Keys match only exactly. Missing,
 * unknown and null members leave zero values, and a repeated key takes its last value. A value of
 * the wrong JSON type fails with code 400.
 */
#include "ops/catalog/bind.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ops/error.h"

namespace th::ops::catalog {
namespace {

// Fields of each kind Get handles: string, int64, bool, optional bool and string vector.
struct sample {
  std::string inst;
  int64_t limit = 0;
  bool files = false;
  std::optional<bool> flag;
  std::vector<std::string> list;
};
// bind<sample> calls this overload. Each Get binds one field to its exact key.
void FromArgs(ops::ArgReader& in, sample* out) {
  in.Get("inst", &out->inst)
      .Get("limit", &out->limit)
      .Get("files", &out->files)
      .Get("flag", &out->flag)
      .Get("list", &out->list);
}

TEST(Bind, DecodesMembersByExactKey) {
  struct Case {
    const char* name;
    const char* args;
    std::string inst;
    int64_t limit = 0;
    std::optional<bool> flag;
  };
  // A case leaves unset every field it expects to stay at its zero value.
  const Case cases[] = {
      {.name = "empty object gives zero values", .args = "{}"},
      {.name = "no bytes gives zero values", .args = ""},
      {.name = "unknown member ignored", .args = R"({"other":1,"inst":"a"})", .inst = "a"},
      // A member that matches a field only by letter case is never bound.
      {.name = "letter case differs", .args = R"({"Inst":"a","LIMIT":5})"},
      {.name = "exact beside case variant", .args = R"({"Inst":"x","inst":"a"})", .inst = "a"},
      {.name = "null leaves zero", .args = R"({"inst":null,"limit":null,"flag":null})"},
      {.name = "twice takes the last", .args = R"({"inst":"a","inst":"b"})", .inst = "b"},
      {.name = "present false sets pointer", .args = R"({"flag":false})", .flag = false},
      {.name = "integer", .args = R"({"limit":12})", .limit = 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = bind<sample>(Args(c.args));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->inst, c.inst);
    EXPECT_EQ(got->limit, c.limit);
    EXPECT_EQ(got->flag, c.flag);
  }
}

TEST(Bind, RefusesValuesThatDoNotFitWithCode400) {
  // Each value has the wrong JSON type for its field. A float with no fraction is refused for the
  // int64 field, and so is a numeric string.
  for (const char* args : {R"({"limit":12.0})", R"({"limit":"12"})", R"({"inst":5})",
                           R"({"files":"true"})", R"({"list":[1]})", R"({"flag":1})"}) {
    SCOPED_TRACE(args);
    auto got = bind<sample>(Args(args));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), 400);
    EXPECT_FALSE(got.error().message().empty());
  }
}

TEST(Bind, InstArgsReadsOnlyInst) {
  // The "cmd" member is ignored; only "inst" is bound.
  auto got = bind<instArgs>(Args(R"({"cmd":"stop","inst":"生存服"})"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->inst, "生存服");
}

}  // namespace
}  // namespace th::ops::catalog
