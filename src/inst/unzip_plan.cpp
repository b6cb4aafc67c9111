#include "inst/unzip_plan.h"

#include <algorithm>
#include <string_view>

#include "inst/zip_entries.h"
#include "inst/zip_handle.h"
#include "util/files.h"
#include "util/log.h"

namespace th::inst {

namespace {

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kFlagEncrypted = 1;  // bit 0 of the flags

// An entry name, "/" separated, that names a place of its own: "/x", "C:x".
bool Absolute(std::string_view name) {
  if (name.starts_with('/')) return true;
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The "/" separated path of `name` relative to `root`, cleaned, or an error when it
// leaves it.
Result<std::string> PathBelow(const std::string& root, const std::string& name,
                              std::string_view raw) {
  const std::string joined = util::CleanPath(root + "/" + name);
  if (!joined.starts_with(root + "/")) return Errorf("备份内含非法路径: {}", raw);
  return joined.substr(root.size() + 1);
}

bool UnderWorld(const std::string& rel, const std::vector<std::string>& worlds) {
  for (std::string w : worlds) {
    std::replace(w.begin(), w.end(), '\\', '/');
    w = util::CleanPath(w);
    if (rel.size() > w.size() + 1 && rel.starts_with(w + "/")) return true;
  }
  return false;
}

// Whether the declared size can be true for the stored data (PlausibleSize for a record
// read without libzip).
bool Plausible(const CentralEntry& e, uint64_t archive) {
  if (e.comp_size > archive) return false;
  if (e.method == kMethodStored) return e.size == e.comp_size;
  return e.comp_size <= (UINT64_MAX - kDeflateSlack) / kDeflateMaxRatio &&
         e.size <= e.comp_size * kDeflateMaxRatio + kDeflateSlack;
}

// Keeps the last of the files that name one path, in the order planned.
void KeepLastOfEachPath(UnzipPlan& plan) {
  std::vector<uint32_t> order(plan.files.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return plan.files[a].rel < plan.files[b].rel; });
  std::vector<bool> replaced(plan.files.size());
  int count = 0;
  std::string first;
  for (size_t k = 0; k + 1 < order.size(); ++k) {
    if (plan.files[order[k]].rel != plan.files[order[k + 1]].rel) continue;
    replaced[order[k]] = true;
    if (count++ == 0) first = plan.files[order[k]].rel;
  }
  if (count == 0) return;
  order = {};
  size_t kept = 0;
  for (size_t i = 0; i < plan.files.size(); ++i) {
    if (replaced[i]) {
      plan.total -= plan.files[i].size;
      continue;
    }
    if (kept != i) plan.files[kept] = std::move(plan.files[i]);
    ++kept;
  }
  plan.files.resize(kept);
  util::Logf("备份里有 {} 个条目与后面的条目是同一个路径（如 {}），按最后一个还原", count, first);
}

}  // namespace

Result<UnzipPlan> planUnzip(const CentralDirectory& zip, const std::string& root,
                            const std::vector<std::string>& worlds) {
  UnzipPlan plan;
  // Grown once: doubling would hold the old and the new array at once. At most a million
  // ahead, whatever a damaged directory claims; the pages are touched only as filled.
  plan.files.reserve(static_cast<size_t>(std::min<uint64_t>(zip.MostEntries(), 1 << 20)));
  Status walked = zip.ForEach([&](const CentralEntry& e) -> Status {
    const std::string_view raw(e.name);
    std::string name(raw);
    if (dosHost(e.host)) std::replace(name.begin(), name.end(), '\\', '/');
    if (Absolute(name)) return Errorf("备份内含绝对路径: {}", raw);
    // By its mode bits alone: a link is refused whatever its name ends in.
    if (entryKindOf(e.host, e.attributes, {}) == EntryKind::kLink) {
      return Errorf("备份内含符号链接: {}", raw);
    }
    auto rel = PathBelow(root, name, raw);
    if (!rel) return rel.error();
    if (name.ends_with('/')) return Ok();  // folders come with files
    if (!UnderWorld(*rel, worlds)) {
      ++plan.skipped;
      return Ok();
    }
    if (e.flags & kFlagEncrypted) return Errorf("备份条目 {} 已加密，无法还原", raw);
    if (e.method != kMethodStored && e.method != kMethodDeflated) {
      return Errorf("备份条目 {} 的压缩方式（{}）不受支持", raw, e.method);
    }
    if (!Plausible(e, zip.file_size())) {
      return Errorf("备份条目 {} 的大小记录不可信，备份可能已损坏", raw);
    }
    // No overflow: each size is bounded by the archive's.
    plan.total += e.size;
    plan.files.push_back({.rel = std::move(*rel),
                          .size = e.size,
                          .comp_size = e.comp_size,
                          .local_at = e.local_at,
                          .crc = e.crc,
                          .method = e.method});
    return Ok();
  });
  if (!walked) return walked.error();
  KeepLastOfEachPath(plan);
  return plan;
}

}  // namespace th::inst
