/*
 * Reads and writes the cart file. Encoding builds an ordered object with "version" 1, "carts", and
 * "locals" only when non-empty; `byOwner` turns each owner map into {owner: [entries]}, with keys
 * in `std::map` byte order. Decoding parses with a depth limit, requires an object with a non-null
 * "carts", and reads each owner's list through `readOwners` with one per-entry reader. The first
 * bad entry fails the whole decode.
 */
#include "modcart/cart_file.h"

#include <fmt/format.h>

#include "modcart/json_fields.h"

namespace th::modcart {

namespace {

template <typename T>
OrderedJson byOwner(const std::map<std::string, std::vector<T>>& m) {
  OrderedJson out = OrderedJson::object();
  // An owner whose vector is empty is still written, as an empty array; `readOwners` drops it
  // again on reading.
  for (const auto& [owner, list] : m) {
    OrderedJson arr = OrderedJson::array();
    for (const T& e : list) arr.push_back(e);
    out[owner] = std::move(arr);
  }
  return out;
}

Status readItem(const Json& j, Item* out) {
  // The chained reads take each field by name, and `status()` gives the outcome of the whole
  // chain.
  return FieldReader(j, "待装清单的一项")
      .Str("projectId", &out->ProjectID)
      .Str("slug", &out->Slug)
      .Str("title", &out->Title)
      .Str("icon", &out->Icon)
      .Str("kind", &out->Kind)
      .Str("license", &out->License)
      .Time("addedAt", &out->AddedAt)
      .status();
}

Status readLocal(const Json& j, LocalFile* out) {
  return FieldReader(j, "本地文件的一项")
      .Str("sha1", &out->SHA1)
      .Str("fileName", &out->FileName)
      .Int("size", &out->Size)
      .Str("title", &out->Title)
      .Str("modId", &out->ModID)
      .Str("version", &out->Version)
      .Str("loader", &out->Loader)
      .Time("addedAt", &out->AddedAt)
      .status();
}

// Reads {owner: [entry...]} into `out`, dropping owners with empty lists.
template <typename T>
Status readOwners(const Json& j, const char* key, Status (*read)(const Json&, T*),
                  std::map<std::string, std::vector<T>>* out) {
  if (!j.is_object()) return Errorf("\"{}\" 应为对象", key);
  for (const auto& [owner, list] : j.items()) {
    // A null list counts as an absent owner rather than an error.
    if (list.is_null()) continue;
    if (!list.is_array()) return Errorf("\"{}\" 里「{}」的值应为列表", key, owner);
    std::vector<T> entries;
    entries.reserve(list.size());
    for (const Json& e : list) {
      T entry;
      // The first bad entry ends the read. Owners already stored in `out` stay there, but
      // `decodeCartFile` discards them by returning the error.
      if (Status s = read(e, &entry); !s) return s;
      entries.push_back(std::move(entry));
    }
    // An owner whose list is empty is left out of the map.
    if (!entries.empty()) (*out)[owner] = std::move(entries);
  }
  return Ok();
}

}  // namespace

std::string encodeCartFile(const CartMap& carts, const LocalMap& locals) {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = 1;
  doc["carts"] = byOwner(carts);
  if (!locals.empty()) doc["locals"] = byOwner(locals);
  return util::Dump(doc, 2);
}

Result<cartFile> decodeCartFile(std::string_view text) {
  auto doc = util::ParseJSON(text, kMaxJSONDepth);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error("待装清单文件应为 JSON 对象");
  cartFile out;
  auto carts = doc->find("carts");
  // A missing or null "carts" is an error; an empty object gives a cart file with no owners.
  if (carts == doc->end() || carts->is_null()) return Error("待装清单文件里没有 carts");
  if (Status s = readOwners<Item>(*carts, "carts", readItem, &out.carts); !s) return s.error();
  // "locals" is optional: when missing or null it is skipped and the map stays empty.
  if (auto locals = doc->find("locals"); locals != doc->end() && !locals->is_null()) {
    if (Status s = readOwners<LocalFile>(*locals, "locals", readLocal, &out.locals); !s) {
      return s.error();
    }
  }
  return out;
}

}  // namespace th::modcart
