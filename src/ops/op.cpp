/*
 * Presents operations to AI callers: ToolName replaces every dot in the operation name with an
 * underscore, and the parameter schema is shown with the human-only members removed.
 */
#include "ops/op.h"

#include <algorithm>

namespace th::ops {

std::string ToolName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

Schema WithoutHumanParams(const Schema& s, const std::vector<std::string>& human) {
  Schema copy = s;
  auto is_human = [&](const std::string& n) {
    return std::find(human.begin(), human.end(), n) != human.end();
  };
  // Names are matched exactly here and only at the top level; nested schemas in the copy stay as
  // they are.
  for (const auto& h : human) copy.Properties.erase(h);
  std::erase_if(copy.Required, is_human);
  return copy;
}

std::string AISchema(const Op& op) {
  if (!op.Params) return R"({"type":"object","properties":{}})";
  if (op.HumanParams.empty()) return util::Dump(ToJSON(*op.Params));
  return util::Dump(ToJSON(WithoutHumanParams(*op.Params, op.HumanParams)));
}

}  // namespace th::ops
