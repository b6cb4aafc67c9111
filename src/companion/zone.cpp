// The checks of the configuration's values: entity ids, no-dig zones and the interface's
// settings patches.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "companion/config.h"
#include "util/text.h"

namespace th::companion {

namespace {

// Byte limit on entity and dimension ids, checked alongside the pattern match.
constexpr size_t kMaxIDBytes = 100;

// Each pattern is compiled once, at the first call, as a function-local static, and is only read
// afterwards.
const RE2& ZoneNamePattern() {
  static const RE2 re("^[A-Za-z0-9_-]{1,32}$");
  return re;
}
const RE2& DimensionPattern() {
  static const RE2 re("^[a-z0-9_.-]+:[a-z0-9_./-]+$");
  return re;
}
const RE2& EntityPattern() {
  // The namespace is optional, so "villager" and "minecraft:villager" both match; uppercase
  // letters do not.
  static const RE2 re("^(?:[a-z0-9_.-]+:)?[a-z0-9_./-]+$");
  return re;
}

// A text in double quotes with backslash escapes for quotes, backslashes and control
// characters, so that the reader sees exactly what the file holds.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      // A tab shows as \x09 and DEL as \x7f, so a bad coordinate with invisible bytes is visible
      // in the error.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Spaces, tabs and commas all separate fields, and runs of them count as one: "minecraft:overworld
// 0,64, 0 10 70 10" gives seven fields.
std::vector<std::string_view> ZoneFields(std::string_view value) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == ' ' || value[i] == '\t' || value[i] == ',') {
      if (i > start) out.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// The id is trimmed before the length and pattern checks, and an id without a namespace gains
// "minecraft:": "villager" becomes "minecraft:villager".
Result<std::string> NormalizeEntityID(std::string_view text) {
  std::string_view id = util::TrimSpace(text);
  if (id.size() > kMaxIDBytes || !RE2::FullMatch(id, EntityPattern())) {
    return Errorf("「{}」不是生物种类的 ID（如 minecraft:villager）", id);
  }
  if (id.find(':') == std::string_view::npos) return "minecraft:" + std::string(id);
  return std::string(id);
}

Status Zone::Check() const {
  if (!RE2::FullMatch(name, ZoneNamePattern())) {
    return Errorf("区域名「{}」只能是 1–32 个字母、数字、_、-", name);
  }
  if (dim.size() > kMaxIDBytes || !RE2::FullMatch(dim, DimensionPattern())) {
    return Errorf("维度「{}」要写完整的 ID，比如 minecraft:overworld", dim);
  }
  // Each corner is checked only against the coordinate bounds; neither corner has to be the
  // smaller one on any axis.
  for (const auto* corner : {&min, &max}) {
    const auto& c = *corner;
    if (c[0] < -kMaxXZ || c[0] > kMaxXZ || c[2] < -kMaxXZ || c[2] > kMaxXZ) {
      return Errorf("区域「{}」的 x、z 要在 ±{} 以内", name, kMaxXZ);
    }
    if (c[1] < -kMaxY || c[1] > kMaxY) {
      return Errorf("区域「{}」的 y 要在 {} 到 {} 之间", name, -kMaxY, kMaxY);
    }
  }
  return Ok();
}

// Writes the dimension and then both corners in the seven-field form that ParseZone reads back.
std::string Zone::value() const {
  return fmt::format("{} {} {} {} {} {} {}", dim, min[0], min[1], min[2], max[0], max[1], max[2]);
}

Result<Zone> ParseZone(std::string_view name, std::string_view value) {
  if (!RE2::FullMatch(name, ZoneNamePattern())) return Error("名字只能是 1–32 个字母、数字、_、-");
  std::vector<std::string_view> f = ZoneFields(value);
  if (f.size() != 7) return Error("要写成「维度 x1 y1 z1 x2 y2 z2」");
  Zone z{.name = std::string(name), .dim = std::string(f[0])};
  // Fields 1–3 fill min and fields 4–6 fill max, and (i-1)%3 picks x, y or z: field 5 goes to
  // max[1].
  for (size_t i = 1; i < 7; ++i) {
    auto n = util::ParseDecimal(f[i]);
    if (!n) return Errorf("坐标 {} 不是整数", Quote(f[i]));
    (i <= 3 ? z.min : z.max)[(i - 1) % 3] = *n;
  }
  // Check runs once both corners are filled; it checks the name again as well as the dimension and
  // the coordinate bounds.
  if (Status s = z.Check(); !s) return s.error();
  return z;
}

// Returns a normalised copy; a field left unset in the patch stays unset in the result.
Result<Patch> Patch::Check() const {
  Patch out = *this;
  if (MaxCompanions && (*MaxCompanions < 1 || *MaxCompanions > kMaxCompanionLimit)) {
    return Errorf("伙伴上限要在 1 到 {} 之间", kMaxCompanionLimit);
  }
  // When DenyDefault is set, AttackDeny is copied unchanged. Otherwise blank items are skipped and
  // ids are deduplicated after normalising, so "villager" and "minecraft:villager" count once,
  // first order kept. The limit applies after deduplication.
  if (!DenyDefault && AttackDeny) {
    std::vector<std::string> ids;
    for (const std::string& item : *AttackDeny) {
      if (util::TrimSpace(item).empty()) continue;
      auto id = NormalizeEntityID(item);
      if (!id) return id.error();
      if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(std::move(*id));
    }
    if (ids.size() > kMaxDenyIDs) return Errorf("不许打的生物最多 {} 种", kMaxDenyIDs);
    out.AttackDeny = std::move(ids);
  }
  if (Zones) {
    // The count is checked before names are trimmed and compared.
    if (Zones->size() > kMaxZones) return Errorf("禁挖区域最多 {} 个", kMaxZones);
    std::vector<Zone> zones;
    for (Zone z : *Zones) {
      z.name = std::string(util::TrimSpace(z.name));
      z.dim = std::string(util::TrimSpace(z.dim));
      if (Status s = z.Check(); !s) return s.error();
      for (const Zone& earlier : zones) {
        // Names are compared ignoring ASCII case, so "Base" and "base" clash even though the name
        // pattern allows both.
        if (util::EqualFoldASCII(earlier.name, z.name)) {
          return Errorf("有两个禁挖区域都叫「{}」", z.name);
        }
      }
      zones.push_back(std::move(z));
    }
    // Sorting by name makes equal sets of zones come out in the same order whatever order they
    // were given in.
    std::sort(zones.begin(), zones.end(),
              [](const Zone& a, const Zone& b) { return a.name < b.name; });
    out.Zones = std::move(zones);
  }
  return out;
}

}  // namespace th::companion
