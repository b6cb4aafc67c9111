/*
 * Builds the process-wide `Sources` and carries its URL handling. The constructor fills in
 * defaults for the cache folder, clock and download-source setting. Document reads pass this
 * object's fetch options to the download client. `MavenSHA1` takes the digest out of a checksum
 * file. `URLPair` sends an official URL through `MirrorSwap` and then `Order2`, which reads the
 * setting again on each call to decide which of the two URLs are tried and in what order.
 */
#include "mcsrc/sources.h"

#include <re2/re2.h>

#include <filesystem>

#include "app/config.h"
#include "app/paths.h"
#include "util/text.h"

namespace th::mcsrc {

// Each option left empty gets its default here. The default `source` is a lambda that reads the
// application settings on every call, so a changed setting applies to the next URL list without
// rebuilding this object.
Sources::Sources(Options options)
    : endpoints_(std::move(options.endpoints)),
      cache_dir_(options.cache_dir.empty() ? app::CacheDir() : std::move(options.cache_dir)),
      clock_(options.clock != nullptr ? options.clock : &util::WallClock()),
      source_(options.source ? std::move(options.source) : std::function<std::string()>([] {
        return app::GetConfig().source;
      })),
      fetch_(std::move(options.fetch)) {}

std::string Sources::manifestCachePath() const {
  return (std::filesystem::path(cache_dir_) / kManifestCacheFile).string();
}

std::string Sources::Source() const { return source_(); }

Result<std::string> Sources::GetBytes(std::stop_token stop, const std::vector<std::string>& urls) {
  return dl::FetchBytes(stop, urls, fetch_);
}

Result<Json> Sources::GetJSON(std::stop_token stop, const std::vector<std::string>& urls) {
  return dl::FetchJSON(stop, urls, fetch_);
}

std::string Sources::MavenSHA1(std::stop_token stop, const std::vector<std::string>& urls) {
  // A failed download and an unmatched body both give "", which callers take as "no checksum".
  auto body = GetBytes(stop, urls);
  if (!body) return "";
  // A checksum file holds the hex digest, sometimes followed by the file name.
  static const re2::RE2 kDigest(R"(^\s*([0-9A-Fa-f]{40})(?:\s|$))");
  std::string digest;
  // The pattern is anchored at the start and needs 40 hex digits followed by whitespace or the
  // end. A body "ABCD…(40 hex)  x.jar" matches and comes back lower-cased; a 41-digit run does not
  // match.
  if (!re2::RE2::PartialMatch(*body, kDigest, &digest)) return "";
  return util::ToLowerASCII(digest);
}

std::string Sources::MirrorSwap(const std::string& url) const {
  std::string out = url;
  // The hosts are swapped one after another on the same string, so each later host is searched in
  // text that may already have been rewritten. Empty hosts are skipped.
  for (const std::string* host : {&endpoints_.version_service, &endpoints_.file_host,
                                  &endpoints_.old_meta_host, &endpoints_.download_host}) {
    if (host->empty()) continue;
    // Only a whole host counts: the base must be followed by a path, a query or
    // the end, so that "host:1" never matches inside "host:10".
    for (size_t pos = out.find(*host); pos != std::string::npos; pos = out.find(*host, pos + 1)) {
      size_t end = pos + host->size();
      if (end == out.size() || out[end] == '/' || out[end] == '?') {
        out.replace(pos, host->size(), endpoints_.mirror);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> Sources::URLPair(const std::string& url) const {
  std::string swapped = MirrorSwap(url);
  // A URL on none of the four hosts stays a single entry even when the setting is "mirror".
  if (swapped == url) return {url};
  return Order2(std::move(swapped), url);
}

std::vector<std::string> Sources::Order2(std::string mirror, std::string official) const {
  std::string source = Source();
  // Any value other than these two, "auto" and "" included, gives both URLs with the mirror first.
  if (source == "official") return {std::move(official)};
  if (source == "mirror") return {std::move(mirror)};
  return {std::move(mirror), std::move(official)};
}

}  // namespace th::mcsrc
