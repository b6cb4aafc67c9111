// Argument schemas the operation targets check values against: every kind of rule the
// validator knows (types, bounds, lengths, lists, choices, patterns, nesting), compiled
// once.
#pragma once

#include <vector>

#include "fuzz_check.h"
#include "ops/schema.h"

namespace th::fuzz {

inline const std::vector<ops::Schema>& OpsSchemas() {
  static const std::vector<ops::Schema> schemas = [] {
    using namespace th::ops;
    std::vector<Schema> all;
    all.push_back(Object(
        {
            {"inst", String("实例名称").Len(1, 16).Match("[A-Za-z0-9_.-]+")},
            {"port", Integer("端口").Range(1, 65535)},
            {"ratio", Number("比例").Range(-1.5, 2.5)},
            {"mode", String("模式").OneOf({"a", "b", "中文"})},
            {"flag", Boolean("开关")},
            {"list", Array("名单", String("名字").Len(0, 4)).MaxLen(3)},
            {"nested", Object({{"x", Integer("数")}}, {"x"})},
        },
        {"inst"}));
    all.push_back(Object({{"big", Integer("大数")}, {"low", Number("下限").Range(0, 1e300)}}));
    all.push_back(Object({{"deep", Array("层", Array("层", Object({{"n", Integer("n")}})))}}));
    all.push_back(Object({}));
    for (Schema& s : all) FUZZ_CHECK(Compile(&s).ok(), "schema compiles");
    return all;
  }();
  return schemas;
}

}  // namespace th::fuzz
