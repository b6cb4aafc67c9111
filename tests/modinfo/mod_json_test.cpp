/*
 * Checks the JSON form of a Mod: OrderedJson writes keys in a fixed order and leaves out empty
 * fields, while the plain Json conversion gives the same values for lookup by key.
 */
#include <gtest/gtest.h>

#include "modinfo/modinfo.h"
#include "util/json.h"

namespace th::modinfo {
namespace {

TEST(ModJSON, LeavesOutEmptyFieldsAndKeepsTheFieldOrder) {
  Mod bare{.File = "x.jar", .Size = 0, .Loader = "unknown"};
  // Size is written even when it is 0, and loader appears here although every other empty field is
  // left out.
  EXPECT_EQ(util::Dump(OrderedJson(bare)), R"j({"file":"x.jar","size":0,"loader":"unknown"})j");

  Mod full{.File = "a.jar.disabled",
           .Size = 5000000000,
           .Disabled = true,
           .Loader = "neoforge+forge",
           .ID = "a",
           .Name = "A",
           .Version = "1",
           .Env = "*",
           .Also = {"b"},
           .Deps = {{.ID = "minecraft", .Range = "[1.21,)", .Required = true, .Side = "BOTH"},
                    {.ID = "bad", .Kind = "incompatible"}},
           .Mixins = {"a.mixins.json"},
           .Err = "oops"};
  // A dep always carries required, even when false, but its empty range and side are dropped;
  // 5000000000 is above 2^32, so size has to come through as a 64-bit number.
  EXPECT_EQ(util::Dump(OrderedJson(full)),
            R"j({"file":"a.jar.disabled","size":5000000000,"disabled":true,)j"
            R"j("loader":"neoforge+forge","id":"a","name":"A","version":"1","env":"*",)j"
            R"j("also":["b"],"deps":[{"id":"minecraft","range":"[1.21,)","required":true,)j"
            R"j("side":"BOTH"},{"id":"bad","required":false,"kind":"incompatible"}],)j"
            R"j("mixins":["a.mixins.json"],"err":"oops"})j");

  // The unordered conversion must agree with the ordered one, checked by key instead of by text.
  Json plain = full;
  EXPECT_EQ(plain["deps"][1]["required"], false);
  EXPECT_EQ(plain["size"], 5000000000);
}

}  // namespace
}  // namespace th::modinfo
