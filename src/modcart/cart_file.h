// The cart file `cart.json`: every owner's cart and uploaded jars in one JSON object
// {"version": 1, "carts": {owner: [Item...]}, "locals": {owner: [LocalFile...]}}.
//
// The owner key is an instance name, or "" for the draft of a server being created.
// Written with two-space indentation and no final line feed; owner keys in byte order;
// "locals" left out when no owner has uploaded files. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "modcart/records.h"
#include "util/result.h"

namespace th::modcart {

using CartMap = std::map<std::string, std::vector<Item>>;
using LocalMap = std::map<std::string, std::vector<LocalFile>>;

// The largest cart file read; a longer one counts as damaged.
inline constexpr size_t kMaxCartFile = 16 << 20;

struct cartFile {
  int version = 1;
  CartMap carts;
  LocalMap locals;
};

// The file's text for these maps.
std::string encodeCartFile(const CartMap& carts, const LocalMap& locals);

// Reads a cart file. Fails when the text is no JSON object, has no "carts" (or a null
// one), or holds a member of the wrong type; "version" is not looked at. Owners whose
// list is empty are dropped. Local entries come as written: the caller checks them
// against the staging area.
Result<cartFile> decodeCartFile(std::string_view text);

}  // namespace th::modcart
