/*
 * Maps a variant name to the embedded build's path, its installed file name and the digest
 * recorded with the embedded file, and checks bytes against that SHA-256 digest at each step. Jar
 * hands out embedded bytes only when they match; InspectJar sorts the files of ours in a mods
 * folder into one intact build and others; InstallJar writes through a hidden temporary file,
 * checks it, renames it into place, removes the other files of ours and inspects again. Nothing is
 * kept between calls.
 */
#include "bridge/jar.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <system_error>

#include "util/crypto.h"
#include "util/embed.h"
#include "util/files.h"
#include "util/text.h"

namespace th::bridge {

std::span<const util::EmbeddedFile> EmbeddedJars();

namespace {

namespace fs = std::filesystem;

// Jars of ours are small; anything bigger is not one of them.
constexpr size_t kMaxJarBytes = 16 << 20;

const util::EmbeddedFile* Embedded(std::string_view path) {
  for (const util::EmbeddedFile& f : EmbeddedJars()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::string_view Variant(std::string_view v) { return v.empty() ? "main" : v; }

}  // namespace

// An absent embedded file leaves sha256 empty, which Jar and InspectJar treat as no match. Names
// carry kModVersion, so main installs as tarnhold-duravuravad-0.2.0.jar.
Result<JarRow> jarFile(std::string_view variant) {
  variant = Variant(variant);
  std::string embedded, installed;
  if (variant == "main") {
    embedded = "jar/tarnhold-duravuravad.jar";
    installed = fmt::format("tarnhold-duravuravad-{}.jar", kModVersion);
  } else if (variant == "javafml") {
    embedded = "jar/tarnhold-duravuravad-javafml.jar";
    installed = fmt::format("tarnhold-duravuravad-javafml-{}.jar", kModVersion);
  } else {
    return Errorf("未知的加载方式 \"{}\"", variant);
  }
  const util::EmbeddedFile* f = Embedded(embedded);
  return JarRow{.embedded = embedded,
                .installed = installed,
                .sha256 = f != nullptr ? std::string(f->sha256) : std::string()};
}

Result<std::string_view> Jar(std::string_view variant) {
  auto row = jarFile(variant);
  if (!row) return row.error();
  const util::EmbeddedFile* f = Embedded(row->embedded);
  // The digest is recomputed on every call; an absent file, an empty recorded digest and a
  // mismatch all give the same error.
  if (f == nullptr || row->sha256.empty() || sha256Hex(f->data) != row->sha256) {
    return Error("自带的桥接模组文件校验没通过。这个 Tarnhold 可能已损坏，请重新下载。");
  }
  return f->data;
}

std::string sha256Hex(std::string_view bytes) { return util::Sha256Hex(bytes); }

bool isOurs(std::string_view name, bool is_folder) {
  if (is_folder) return false;
  const std::string lower = util::ToLowerASCII(name);
  return lower.starts_with("tarnhold-duravuravad") && lower.ends_with(".jar");
}

OrderedJson ToJson(const JarStatus& s) {
  OrderedJson j{{"installed", s.installed}};
  if (!s.file.empty()) j["file"] = s.file;
  if (!s.variant.empty()) j["variant"] = s.variant;
  j["current"] = s.current;
  if (!s.others.empty()) j["others"] = s.others;
  j["version"] = s.version;
  return j;
}

namespace {

// The entries of ours in a mods folder, sorted by name, or the listing error.
Result<std::vector<std::string>> OursIn(const fs::path& mods) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(mods, ec);
  if (ec) return Error(ec.message());
  for (const fs::directory_entry& e : it) {
    std::error_code type_ec;
    const std::string name = e.path().filename().string();
    // is_directory with an error code returns false on failure, so an entry whose type cannot be
    // read is judged by its name alone.
    if (isOurs(name, e.is_directory(type_ec))) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<JarStatus> InspectJar(const fs::path& mods) {
  JarStatus st;
  std::error_code ec;
  // Only a folder known to be missing gives the empty status; when its existence cannot be
  // checked, the listing below reports the error.
  if (!fs::exists(mods, ec) && !ec) return st;
  auto names = OursIn(mods);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    st.installed = true;
    bool matched = false;
    // A name equal to a variant's installed name ends this loop and becomes the file only when its
    // digest matches and no file was chosen yet; otherwise it lands in others, as any older
    // version does.
    for (std::string_view variant : {"main", "javafml"}) {
      auto row = jarFile(variant);
      if (!row || name != row->installed || !st.file.empty()) continue;
      auto data = util::ReadFile(mods / name, kMaxJarBytes);
      if (data && !row->sha256.empty() && sha256Hex(*data) == row->sha256) {
        st.file = name;
        st.variant = std::string(variant);
        matched = true;
      }
      break;
    }
    if (!matched) st.others.push_back(name);
  }
  st.current = !st.file.empty() && st.others.empty();
  return st;
}

Result<Installed> InstallJar(const fs::path& mods, std::string_view variant, Installed* partial) {
  Installed local;
  // out is the caller's *partial when given, so removals and status reach the caller even when the
  // call fails.
  Installed& out = partial != nullptr ? *partial : local;
  auto bytes = Jar(variant);
  if (!bytes) return bytes.error();
  auto row = jarFile(variant);
  if (!row) return row.error();
  if (sha256Hex(*bytes) != row->sha256) return Error("桥接模组的文件校验没通过，没有安装。");
  std::error_code ec;
  fs::create_directories(mods, ec);
  if (ec) return Errorf("创建 mods 文件夹失败：{}", ec.message());
  fs::permissions(mods, fs::perms(0755), ec);

  const fs::path target = mods / row->installed;
  auto existing = util::ReadFile(target, kMaxJarBytes);
  // A target that already holds exactly these bytes is left as it is, so a repeat install writes
  // nothing.
  if (!existing || *existing != *bytes) {
    // The temporary file sits in the same folder so the target is replaced by a rename, never
    // written in place; it is read back and its digest checked first.
    const fs::path tmp = mods / ("." + row->installed + ".tmp");
    fs::remove(tmp, ec);
    Status wrote = util::WriteNewFile(tmp, *bytes, 0644);
    auto back = wrote ? util::ReadFile(tmp, kMaxJarBytes) : Result<std::string>(wrote.error());
    if (!back || sha256Hex(*back) != row->sha256) {
      fs::remove(tmp, ec);
      return Error("写进 mods 的桥接模组校验失败，没有安装（磁盘可能有问题）");
    }
    fs::rename(tmp, target, ec);
    if (ec) {
      std::error_code rm_ec;
      fs::remove(tmp, rm_ec);
      return Error::Wrap(fmt::format("安装桥接模组失败（{} 可能正被服务器占用，停服后再试）：{}",
                                     row->installed, ec.message()),
                         Error(ec.message()));
    }
  }

  auto names = OursIn(mods);
  if (!names) return names.error();
  std::vector<std::string> failures;
  for (const std::string& name : *names) {
    if (name == row->installed) continue;
    // remove returns false without an error code when the file is already gone; such a name is
    // neither a removal nor a failure.
    if (fs::remove(mods / name, ec) && !ec) {
      out.removed.push_back(name);
    } else if (ec) {
      failures.push_back(
          fmt::format("删不掉旧版本 {}（可能正被服务器占用，停服后再试）：{}", name, ec.message()));
    }
  }
  // status is stored before the failures are returned, so *partial shows the folder as it was
  // left.
  auto status = InspectJar(mods);
  if (!status) return status.error();
  out.status = *status;
  if (!failures.empty()) return Error(util::Join(failures, "\n"));
  return out;
}

}  // namespace th::bridge
