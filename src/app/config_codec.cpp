/*
 * Converts Config to and from the JSON text of config.json. Encoding fills an insertion-ordered
 * object in field order and skips members at their empty value. Decoding parses the text, then
 * reads each member through the Read overloads. These leave a missing or null member alone and
 * report a wrong type without touching the field, so DecodeConfig can collect bad keys instead of
 * failing.
 */
#include "app/config_codec.h"

#include <limits>

#include "util/json.h"

namespace th::app {

namespace {

// An omitted member is left by DecodeConfig at its empty value, which is the value that caused it
// to be skipped.
template <typename J>
void PutString(J& doc, const char* key, const std::string& v) {
  if (!v.empty()) doc[key] = v;
}
template <typename J>
void PutBool(J& doc, const char* key, bool v) {
  if (v) doc[key] = true;
}
template <typename J>
void PutList(J& doc, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) doc[key] = v;
}

// Reads one member into `out`; a missing or null member leaves `out` unchanged.
// Returns false on a value of the wrong type.
bool Read(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Read(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Accepts only JSON integers that fit in int. Examples: 25 gives 25, and -5 is stored as is
// (BackupKeep later maps it to 10). 3000000000 or 2.5 is refused and the field keeps its value.
bool Read(const Json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // A non-negative value above the int64 range can only be fetched as uint64, so unsigned values
    // take this branch.
    if (it->is_number_unsigned()) {
      auto v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
      out = static_cast<int>(v);
      return true;
    }
    auto v = it->get<int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
  }
  return false;
}

// The list is built apart from `out`, so one item of the wrong type rejects the whole member and
// leaves `out` as it was. A null item becomes an empty string.
bool Read(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> list;
  for (const Json& item : *it) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      return false;
    }
  }
  out = std::move(list);
  return true;
}

// Each item is an object read with the string Read, so a missing host or scope gives empty text
// and a null item gives an all-empty entry. An `at` that does not parse as RFC 3339 rejects the
// whole array.
bool Read(const Json& obj, const char* key, std::vector<TrustedHost>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<TrustedHost> list;
  for (const Json& item : *it) {
    TrustedHost h;
    if (!item.is_null()) {
      if (!item.is_object()) return false;
      std::string at;
      if (!Read(item, "host", h.host) || !Read(item, "scope", h.scope) || !Read(item, "at", at)) {
        return false;
      }
      if (!at.empty()) {
        auto t = util::ParseRFC3339(at);
        if (!t) return false;
        h.at = *t;
      }
    }
    list.push_back(std::move(h));
  }
  out = std::move(list);
  return true;
}

}  // namespace

std::string EncodeConfig(const Config& cfg) {
  OrderedJson doc = OrderedJson::object();
  // Written even when empty, unlike every other member; the loader takes a file only when source
  // is non-empty.
  doc["source"] = cfg.source;
  PutString(doc, "cfApiKey", cfg.cfApiKey);
  PutString(doc, "webhookUrl", cfg.webhookUrl);
  PutString(doc, "updateRepo", cfg.updateRepo);
  PutBool(doc, "checkUpdateOnStart", cfg.checkUpdateOnStart);
  PutBool(doc, "listenLan", cfg.listenLan);
  PutString(doc, "accessPasswordHash", cfg.accessPasswordHash);
  PutBool(doc, "minimizeToTray", cfg.minimizeToTray);
  PutString(doc, "serversDir", cfg.serversDir);
  PutString(doc, "backupsDir", cfg.backupsDir);
  PutList(doc, "roots", cfg.roots);
  // A negative backupKeep is written too; only 0 is left out.
  if (cfg.backupKeep != 0) doc["backupKeep"] = cfg.backupKeep;
  PutList(doc, "backupRoots", cfg.backupRoots);
  PutBool(doc, "onboarded", cfg.onboarded);
  PutBool(doc, "tosAccepted", cfg.tosAccepted);
  PutList(doc, "instanceDirs", cfg.instanceDirs);
  PutString(doc, "chromeColor", cfg.chromeColor);
  if (!cfg.trustedHosts.empty()) {
    OrderedJson hosts = OrderedJson::array();
    for (const TrustedHost& h : cfg.trustedHosts) {
      OrderedJson item = OrderedJson::object();
      item["host"] = h.host;
      item["scope"] = h.scope;
      item["at"] = util::FormatRFC3339Nano(h.at);
      hosts.push_back(std::move(item));
    }
    doc["trustedHosts"] = std::move(hosts);
  }
  return util::DumpIndented(doc);
}

Result<Config> DecodeConfig(std::string_view text, std::vector<std::string>* bad_fields) {
  auto parsed = util::ParseJSON(util::StripBOM(text));
  if (!parsed) return parsed.error();
  Config cfg;
  cfg.source.clear();
  cfg.updateRepo.clear();
  // A document that is just null decodes to the empty Config and succeeds, while an array, number
  // or string fails.
  if (parsed->is_null()) return cfg;
  if (!parsed->is_object()) return Error("config.json 不是 JSON 对象");
  const Json& o = *parsed;
  // A member of the wrong type keeps its default; the others are read all the same.
  auto read = [&](const char* key, auto& field) {
    // Generic lambda: the type of `field` picks the Read overload.
    if (!Read(o, key, field) && bad_fields != nullptr) bad_fields->push_back(key);
  };
  read("source", cfg.source);
  read("cfApiKey", cfg.cfApiKey);
  read("webhookUrl", cfg.webhookUrl);
  read("updateRepo", cfg.updateRepo);
  read("checkUpdateOnStart", cfg.checkUpdateOnStart);
  read("listenLan", cfg.listenLan);
  read("accessPasswordHash", cfg.accessPasswordHash);
  read("minimizeToTray", cfg.minimizeToTray);
  read("serversDir", cfg.serversDir);
  read("backupsDir", cfg.backupsDir);
  read("roots", cfg.roots);
  read("backupKeep", cfg.backupKeep);
  read("backupRoots", cfg.backupRoots);
  read("onboarded", cfg.onboarded);
  read("tosAccepted", cfg.tosAccepted);
  read("instanceDirs", cfg.instanceDirs);
  read("chromeColor", cfg.chromeColor);
  read("trustedHosts", cfg.trustedHosts);
  return cfg;
}

}  // namespace th::app
