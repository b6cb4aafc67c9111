/*
 * Turns Dep and Mod into both the plain and the insertion-ordered nlohmann JSON types, each
 * through one template, so both forms share the same keys and omission rules. With ordered_json
 * the keys come out in the order they are set here.
 */
#include <nlohmann/json.hpp>

#include "modinfo/modinfo.h"

namespace th::modinfo {

namespace {

template <typename J>
void DepToJSON(J& j, const Dep& d) {
  j = J::object();
  j["id"] = d.ID;
  if (!d.Range.empty()) j["range"] = d.Range;
  j["required"] = d.Required;
  if (!d.Kind.empty()) j["kind"] = d.Kind;
  if (!d.Side.empty()) j["side"] = d.Side;
}

template <typename J>
void ModToJSON(J& j, const Mod& m) {
  j = J::object();
  j["file"] = m.File;
  j["size"] = m.Size;
  if (m.Disabled) j["disabled"] = true;
  j["loader"] = m.Loader;
  // Empty text is left out, while "size", "loader" and a Dep's "required" are always written.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("id", m.ID);
  text("name", m.Name);
  text("version", m.Version);
  text("env", m.Env);
  if (!m.Also.empty()) j["also"] = m.Also;
  if (!m.Deps.empty()) {
    J deps = J::array();
    for (const Dep& d : m.Deps) {
      // Each dependency is built by DepToJSON into a value of the same JSON type as its parent.
      J one;
      DepToJSON(one, d);
      deps.push_back(std::move(one));
    }
    j["deps"] = std::move(deps);
  }
  if (!m.Mixins.empty()) j["mixins"] = m.Mixins;
  text("err", m.Err);
}

}  // namespace

void to_json(nlohmann::json& j, const Dep& d) { DepToJSON(j, d); }
void to_json(nlohmann::ordered_json& j, const Dep& d) { DepToJSON(j, d); }
void to_json(nlohmann::json& j, const Mod& m) { ModToJSON(j, m); }
void to_json(nlohmann::ordered_json& j, const Mod& m) { ModToJSON(j, m); }

}  // namespace th::modinfo
