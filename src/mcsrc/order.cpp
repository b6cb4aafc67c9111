// Version order: same-or-newer answers from the manifest's order, online or from
// the cached copy only.
#include "mcsrc/sources.h"
#include "util/files.h"

namespace th::mcsrc {

Result<bool> Sources::NewerOrEqual(std::stop_token stop, const std::string& a,
                                   const std::string& b) {
  auto view = getManifest(stop);
  if (!view) return view.error();
  return newerOrEqualIdx(*view->index, a, b);
}

Result<bool> Sources::KnownVersion(std::stop_token stop, const std::string& version) {
  auto view = getManifest(stop);
  if (!view) return view.error();
  return view->index->contains(version);
}

Sources::CachedAnswer Sources::NewerOrEqualCached(const std::string& a, const std::string& b) {
  std::shared_ptr<const VersionIndex> index = offline_index_.load();
  if (!index) {
    auto bytes = util::ReadFile(manifestCachePath());
    if (!bytes) return {};
    auto m = DecodeManifest(*bytes);
    if (!m) return {};
    auto built = std::make_shared<const VersionIndex>(IndexManifest(*m));
    // The first published index stays; this call answers from the one it built.
    std::shared_ptr<const VersionIndex> none;
    offline_index_.compare_exchange_strong(none, built);
    index = std::move(built);
  }
  if (!index->contains(a) || !index->contains(b)) return {};
  return {.result = newerOrEqualIdx(*index, a, b), .known = true};
}

}  // namespace th::mcsrc
