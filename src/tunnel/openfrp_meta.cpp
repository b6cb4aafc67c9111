// The OpenFrp software answer and the download addresses made from it.
#include "tunnel/frpc_files.h"
#include "tunnel/providers.h"
#include "util/json.h"
#include "util/text.h"

namespace th::tunnel {

Result<std::vector<std::string>> openfrpFrpcURLs(const std::string& latest_full,
                                                 const std::vector<OpenFrpSource>& sources) {
  // Both ends are trimmed of spaces and slashes: " /x/y/ " becomes "x/y".
  std::string_view full = util::TrimSpace(latest_full);
  while (!full.empty() && full.front() == '/') full.remove_prefix(1);
  while (!full.empty() && full.back() == '/') full.remove_suffix(1);
  std::vector<std::string> out;
  for (const OpenFrpSource& s : sources) {
    std::string_view v = util::TrimSpace(s.value);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    // Only sources that are proven to be who they say they are.
    if (v.empty() || !util::ToLowerASCII(v.substr(0, 8)).starts_with("https://")) continue;
    out.push_back(std::string(v) + "/" + std::string(full) + "/" + ThisPlatform().openfrp_archive);
  }
  // An empty version fails even when https sources exist.
  if (full.empty() || out.empty()) return Error("OpenFrp 客户端源信息为空");
  return out;
}

th::Status readOpenFrpMeta(const std::string& body, std::string* latest_full,
                           std::vector<OpenFrpSource>* sources) {
  auto doc = util::ParseJSON(body);
  if (!doc) return doc.error();
  auto text = [](const Json& j, const char* key) -> std::string {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  // A missing or mistyped structure still returns success with the outputs untouched;
  // openfrpFrpcURLs then reports empty source information.
  if (!doc->is_object()) return {};
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_object()) return {};
  *latest_full = text(*data, "latest_full");
  auto list = data->find("source");
  if (list == data->end() || !list->is_array()) return {};
  for (const Json& s : *list) {
    if (!s.is_object()) continue;
    // Appended to `sources` without clearing it; an entry that is not an object is skipped.
    sources->push_back(OpenFrpSource{.label = text(s, "label"), .value = text(s, "value")});
  }
  return {};
}

}  // namespace th::tunnel
