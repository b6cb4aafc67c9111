// The server's own folder: downloads of Modrinth files into it, and its stock of jars.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "dl/fetch.h"
#include "dl/guarded.h"
#include "dl/transfer.h"
#include "modcart/file_moves.h"
#include "modcart/modcart.h"
#include "util/text.h"

namespace th::modcart {

namespace fs = std::filesystem;

namespace {

// More cached hashes than this and the cache starts over.
constexpr size_t kMaxHashes = 4096;

}  // namespace

// Lower-cases the CDN's host once, so the captured lambda only has to fold the case of the host it
// is asked about; any other host, however it is written, fails the comparison.
std::shared_ptr<dl::Client> downloadClient(const std::string& cdn) {
  std::string host = util::ToLowerASCII(dl::internal::SplitURL(cdn).host);
  return dl::GuardedClient([host](std::string_view h) { return util::EqualFoldASCII(h, host); });
}

// Every caller gets the same client: the first call fixes it, and concurrent first calls wait
// inside call_once instead of building two.
std::shared_ptr<dl::Client> Service::fileClient() const {
  // Made on first use: the HTTP library loads only when something is downloaded.
  std::call_once(fileClientOnce_, [this] {
    fileClient_ =
        options_.download_client ? options_.download_client : downloadClient(options_.cdn);
  });
  return fileClient_;
}

Result<Service::Placed> Service::Download(const Ctx& ctx, const std::string& folder,
                                          const std::function<void(int64_t, int64_t)>& progress,
                                          const File& file) const {
  const std::string& name = file.FileName;
  // Names are checked before any request, so a name with a separator or a leading dot can never
  // place a file outside `folder`.
  if (unusableName(name) || !endsWithJar(name))
    return errorf(502, "Modrinth 给的文件名不对：{}", util::Quote(name));
  // Only the length is checked here; the value is lower-cased into the request below.
  if (file.SHA1.size() != 40) return errorf(502, "Modrinth 没给 {} 的 SHA-1，不下载", name);
  // The host check is never off: a download may only come from the CDN this service
  // was given, whatever API base it asks.
  const dl::internal::URLParts url = dl::internal::SplitURL(file.URL);
  const dl::internal::URLParts cdn = dl::internal::SplitURL(options_.cdn);
  // Scheme and host are compared ignoring ASCII case, and an empty scheme or host is refused
  // outright, so a relative or malformed URL cannot pass by matching an equally empty part of the
  // CDN.
  if (url.scheme.empty() || url.host.empty() || !util::EqualFoldASCII(url.scheme, cdn.scheme) ||
      !util::EqualFoldASCII(url.host, cdn.host)) {
    return errorf(502, "Modrinth 给的 {} 的下载地址不对", name);
  }

  const std::string target = (fs::path(folder) / name).string();
  struct stat st;
  // lstat, not stat: a dangling symlink of that name also counts as existing, so nothing is
  // written through it.
  if (::lstat(target.c_str(), &st) == 0) return Placed{.path = target, .existed = true};

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return errorf(500, "创建 {} 文件夹失败：{}", lastElement(folder),
                  pathError("mkdir", folder, ec.value()));
  }
  // The temporary sits beside the target and is hidden by its leading dot, so the final placement
  // is a link or rename within one folder; e.g. "sodium.jar" downloads as ".sodium.jar.download".
  const std::string tmp = (fs::path(folder) / ("." + name + ".download")).string();
  const busyTemp busy(*this, tmp);
  // Locals are destroyed in reverse order: cleanup unlinks the temporary first, then busy unmarks
  // it, so SweepLeftovers never finds it existing and unmarked. After placement, cleanup either
  // finds the name gone or removes the unused download.
  struct removeTmp {
    const std::string& path;
    ~removeTmp() { ::unlink(path.c_str()); }
  } cleanup{tmp};

  dl::Request req{.URLs = {file.URL},
                  .Dest = tmp,
                  .SHA1 = util::ToLowerASCII(file.SHA1),
                  .MinSize = std::clamp<int64_t>(file.Size, 1, 1024),
                  .Client = fileClient(),
                  .PauseUnit = options_.download_pause};
  // Modrinth's size is a claim: it may only lower the download's ceiling, never raise it.
  if (file.Size > 0) req.MaxSize = std::min(file.Size, dl::kMaxDownload);
  // The stop token lets a cancelled ctx abort the transfer; Fetch's error is kept as the cause
  // under a 502.
  if (Status s = dl::Fetch(ctx.stop, progress, std::move(req)); !s) {
    return wrapf(502, s.error(), "下载 {} 失败：{}", name, s.error().message());
  }
  // Never over a file that appeared while the download ran: that one stays.
  auto placed = placeNoReplace(tmp, target);
  // An `existed` of true here means a file took the name during the download; the download is then
  // dropped by cleanup.
  if (!placed) {
    return errorf(500, "放进 {} 失败（可能正被占用，停服后再试）：{}", lastElement(folder),
                  placed.error());
  }
  return Placed{.path = target, .existed = *placed};
}

Result<std::string> Service::jarSHA1(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  // Entries are keyed by path and checked against size and nanosecond mtime: e.g. 10 s and 5 ns
  // give 10000000005. Any change to either makes the entry miss, and the file is hashed again.
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  {
    // The lock is dropped before hashing, so a long read of one jar does not block lookups of
    // others.
    std::lock_guard lock(hashMu_);
    auto it = hashes_.find(path);
    if (it != hashes_.end() && it->second.size == st.st_size && it->second.mtime_ns == mtime) {
      return it->second.sha1;
    }
  }
  auto sha1 = fileSHA1(path);
  // A failed hash is not cached.
  if (!sha1) return sha1;
  std::lock_guard lock(hashMu_);
  // At 4096 entries the whole map is dropped rather than one entry evicted, so the map never holds
  // more than 4096.
  if (hashes_.size() >= kMaxHashes) hashes_.clear();
  hashes_[path] = {.size = st.st_size, .mtime_ns = mtime, .sha1 = *sha1};
  return sha1;
}

Local Service::ScanLocal(const Ctx& ctx, const std::string& folder) {
  Local out;
  std::vector<std::string> names;
  std::error_code ec;
  // A listing error ends the loop, and the scan then returns an empty stock; an entry whose type
  // cannot be read is kept as a file.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (it->is_directory(st)) continue;
    std::string name = it->path().filename().string();
    if (endsWithJar(name)) names.push_back(std::move(name));
  }
  if (ec) return out;
  // Sorting fixes which name wins when two jars share content: BySHA1 and ByProject keep the
  // alphabetically first, since emplace never overwrites.
  std::sort(names.begin(), names.end());

  std::map<std::string, std::string> shaOf;  // jar name -> SHA-1
  std::vector<std::string> lookup;
  for (const std::string& name : names) {
    out.Files.push_back(name);
    auto sha1 = jarSHA1((fs::path(folder) / name).string());
    // A jar that cannot be hashed still appears in Files but in no SHA-1 map.
    if (!sha1) continue;
    shaOf[name] = *sha1;
    // Each distinct hash enters lookup once, so the request below asks for no duplicates.
    if (out.BySHA1.emplace(*sha1, name).second) lookup.push_back(*sha1);
  }

  if (auto mods = modinfo::ReadDir(folder)) {
    for (const modinfo::Mod& m : *mods) {
      // Disabled mods and those without an id are left out; ByID keys are lower-cased, and the
      // first file read for an id keeps the slot.
      if (m.Disabled || m.ID.empty()) continue;
      out.IDs.push_back(m.ID);
      out.IDs.insert(out.IDs.end(), m.Also.begin(), m.Also.end());
      std::string& slot = out.ByID[util::ToLowerUnicode(m.ID)];
      if (slot.empty()) slot = m.File;
    }
  }

  if (!lookup.empty()) {
    // A failed lookup leaves ByProject empty; the scan still succeeds.
    if (auto known = versionFiles(ctx, lookup)) {
      for (const std::string& name : out.Files) {
        auto sha = shaOf.find(name);
        if (sha == shaOf.end()) continue;
        auto v = known->find(sha->second);
        if (v == known->end() || v->second.ProjectID.empty()) continue;
        out.ByProject.emplace(v->second.ProjectID, name);
      }
    }
  }
  return out;
}

}  // namespace th::modcart
