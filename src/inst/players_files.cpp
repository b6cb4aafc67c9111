// The player-list files: reading, the objects an action adds, and serialised edits.
#include <fmt/format.h>

#include "inst/players.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// The file's objects. A missing file, an empty one and "null" are an empty list; a file
// that cannot be read or is not an array of objects is an error (`path` is named).
Result<std::vector<OrderedJson>> LoadList(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return std::vector<OrderedJson>{};
  auto data = util::ReadFile(path);
  if (!data) return data.error();
  std::string_view text = util::TrimSpace(util::StripBOM(*data));
  if (text.empty()) return std::vector<OrderedJson>{};
  auto doc = util::ParseOrderedJSON(text);
  bool objects = doc && (doc->is_null() || doc->is_array());
  if (objects && doc->is_array()) {
    for (const auto& item : *doc) objects = objects && item.is_object();
  }
  if (!objects) {
    return Errorf(
        "「{}」不是有效的玩家列表（应为 JSON "
        "数组），为免覆盖里面的内容，没有修改它。请先修正或删除这个文件再试。",
        path.filename().string());
  }
  std::vector<OrderedJson> out;
  if (doc->is_array()) {
    for (auto& item : *doc) out.push_back(std::move(item));
  }
  return out;
}

// The "name" member when it is a string.
const std::string* NameOf(const OrderedJson& obj) {
  auto it = obj.find("name");
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Decodes one UTF-8 sequence at s[i] (advancing i); an invalid byte is returned alone.
char32_t NextRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return len == 1 ? b : 0xFFFD;
  }
  char32_t r = b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return r;
}

// Simple case folding reduced to what can equal an ASCII letter: ASCII upper case, the
// long s (U+017F, folds to "s") and the Kelvin sign (U+212A, folds to "k").
char32_t FoldToASCII(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x017F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

}  // namespace

bool playerNameFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldToASCII(NextRune(a, i)) != FoldToASCII(NextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::vector<OrderedJson> readPlayerRaw(const fs::path& path) {
  auto list = LoadList(path);
  return list ? std::move(*list) : std::vector<OrderedJson>{};
}

std::vector<PlayerEntry> readPlayerFile(const fs::path& path) {
  std::vector<PlayerEntry> out;
  for (const auto& obj : readPlayerRaw(path)) {
    const std::string* name = NameOf(obj);
    if (!name || name->empty()) continue;
    PlayerEntry e{.name = *name};
    auto uuid = obj.find("uuid");
    if (uuid != obj.end() && uuid->is_string()) e.uuid = uuid->get<std::string>();
    out.push_back(std::move(e));
  }
  return out;
}

Status writePlayerRaw(const fs::path& path, const std::vector<OrderedJson>& list) {
  OrderedJson doc = OrderedJson::array();
  for (const auto& obj : list) doc.push_back(obj);
  return util::WriteFileAtomic(path, util::DumpIndented(doc), 0644);
}

Status upsertPlayerFile(const fs::path& path, std::string_view player, const OrderedJson& entry) {
  util::FileLock lock(path);
  auto list = LoadList(path);
  if (!list) return list.error();
  for (const auto& obj : *list) {
    const std::string* name = NameOf(obj);
    if (name && playerNameFold(*name, player)) return Ok();  // already listed: untouched
  }
  list->push_back(entry);
  return writePlayerRaw(path, *list);
}

Status removeFromPlayerFile(const fs::path& path, std::string_view player) {
  util::FileLock lock(path);
  auto list = LoadList(path);
  if (!list) return list.error();
  std::vector<OrderedJson> kept;
  for (auto& obj : *list) {
    const std::string* name = NameOf(obj);
    if (!name || !playerNameFold(*name, player)) kept.push_back(std::move(obj));
  }
  return writePlayerRaw(path, kept);
}

OrderedJson whitelistEntry(std::string_view uuid, std::string_view name) {
  OrderedJson o = OrderedJson::object();
  o["uuid"] = uuid;
  o["name"] = name;
  return o;
}

OrderedJson opEntry(std::string_view uuid, std::string_view name) {
  OrderedJson o = whitelistEntry(uuid, name);
  o["level"] = 4;
  o["bypassesPlayerLimit"] = false;
  return o;
}

OrderedJson banEntry(std::string_view uuid, std::string_view name, std::string_view created) {
  OrderedJson o = whitelistEntry(uuid, name);
  o["created"] = created;
  o["source"] = "Tarnhold";
  o["expires"] = "forever";
  o["reason"] = "Banned by an operator.";
  return o;
}

OrderedJson ToJson(const PlayerLists& lists) {
  auto entries = [](const std::vector<PlayerEntry>& list) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : list) a.push_back(OrderedJson{{"name", e.name}, {"uuid", e.uuid}});
    return a;
  };
  OrderedJson o = OrderedJson::object();
  o["online"] = OrderedJson::array();
  for (const auto& n : lists.online) o["online"].push_back(n);
  o["whitelist"] = entries(lists.whitelist);
  o["ops"] = entries(lists.ops);
  o["banned"] = entries(lists.banned);
  return o;
}

}  // namespace th::inst
