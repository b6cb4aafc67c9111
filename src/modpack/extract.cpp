// Unpacking a server archive's folder and a modpack's override folders through the
// import's writer: every name is checked and the limits pass before the first file is
// handed over.
#include <fmt/format.h>

#include "modpack/archive.h"
#include "modpack/server_archive.h"

namespace th::modpack {

// The count is zeroed first, so after a failure it tells how many files were written before it.
Status ExtractServer(const Pack& pack, const WriteFn& write, int64_t* files) {
  if (files != nullptr) *files = 0;
  if (pack.Format != "server") return Error("这不是服务端压缩包");
  auto a = Archive::Open(pack.ZipPath);
  if (!a) {
    return Error::Wrap(
        fmt::format("无法打开整合包（需为 .mrpack 或 zip）: {}", a.error().message()), a.error());
  }
  // Every entry of the archive is audited before any is queued; a failed audit ends the call
  // before anything is written.
  if (Status s = auditServerPaths(a->entries()); !s) return s;
  std::vector<Queued> queued;
  for (const ZipEntry& e : a->entries()) {
    std::string rel;
    // Only regular, non-directory entries below pack.Root are taken; rel is the part below the
    // root.
    if (e.name.empty() || e.dir || !e.regular || !relUnder(e.name, pack.Root, &rel)) continue;
    auto clean = safeRelPath(rel);
    // One unsafe name fails the whole extraction before any file is written.
    if (!clean) return clean.error();
    queued.push_back({&e, std::move(*clean)});
  }
  // The limits are checked over the whole queue, so an archive that is too large writes nothing at
  // all.
  if (Status s = CheckLimits(queued, "压缩包里的文件大小不对: {}",
                             "压缩包里有 {} 个文件，超过了一次能导入的上限（{} 个）",
                             "压缩包解开后有 {:.1f} GB，超过了一次能导入的上限（{} GB）");
      !s) {
    return s;
  }
  // Writing stops at the first error; files already written stay in place.
  for (const Queued& q : queued) {
    if (Status s = a->WriteEntry(*q.entry, q.path, write); !s) return s;
    if (files != nullptr) ++*files;
  }
  return Ok();
}

Status ExtractOverrides(const Pack& pack, const WriteFn& write) {
  auto a = Archive::Open(pack.ZipPath);
  // Unlike ExtractServer, the open error is returned unwrapped; the caller wraps it.
  if (!a) return a.error();
  std::vector<Queued> queued;
  // Entries are queued folder by folder, in OverrideDirs order, so a later folder's file at the
  // same path is written after, and over, an earlier one.
  for (const std::string& dir : pack.OverrideDirs) {
    const std::string prefix = dir + "/";
    for (const ZipEntry& e : a->entries()) {
      if (e.dir || !e.regular || !e.name.starts_with(prefix)) continue;
      auto clean = safeRelPath(std::string_view(e.name).substr(prefix.size()));
      if (!clean) return clean.error();
      queued.push_back({&e, std::move(*clean)});
    }
  }
  if (Status s = CheckLimits(queued, "整合包里的文件大小不对: {}",
                             "整合包的覆盖文件有 {} 个，超过了一次能导入的上限（{} 个）",
                             "整合包的覆盖文件解开后有 {:.1f} GB，超过了一次能导入的上限（{} GB）");
      !s) {
    return s;
  }
  for (const Queued& q : queued) {
    if (Status s = a->WriteEntry(*q.entry, q.path, write); !s) return s;
  }
  return Ok();
}

}  // namespace th::modpack
