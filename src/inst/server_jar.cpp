/*
 * Identifies the server software and Minecraft version a jar holds. scanRootJars lists the jars in
 * a folder, and inspectJar opens each one through the loaded zip library and reads up to
 * kJarEntryCap bytes of the entries named in kJarEntryNames. identifyJar then turns the manifest's
 * Main-Class, the bundler versions list, version.json and the properties entries into a core,
 * rank, version and note. The parsers below (manifest, properties, lines, versions) and readCapped
 * and listDir serve that path and only read.
 */
#include "inst/server_jar.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "platform/zip_lib.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "zip/handle.h"

namespace th::inst {

namespace {

// Roles are taken by position, so the order of kJarEntryNames must match these five constants.
constexpr std::string_view kManifest = kJarEntryNames[0];
constexpr std::string_view kVersionsList = kJarEntryNames[1];
constexpr std::string_view kVersionJSON = kJarEntryNames[2];
constexpr std::string_view kPatchProps = kJarEntryNames[3];
constexpr std::string_view kInstallProps = kJarEntryNames[4];
// inspectJar stops scanning entries once this many distinct names are read.
constexpr size_t kEntryCount = std::size(kJarEntryNames);

// Opens a regular file for reading without blocking on FIFOs; -1 on failure.
int OpenRegular(const std::string& path) {
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer. fstat then
  // rejects anything that is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Callers format errno, so a rejected non-regular file is reported with a cause.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The first `cap` bytes of entry `index`; nothing when it cannot be opened.
std::optional<std::string> ReadEntry(zip_t* z, zip_uint64_t index, int64_t cap) {
  zip::ZipFilePtr f(platform::LoadedZip().fopen_index(z, index, 0));
  if (!f) return std::nullopt;
  std::string out;
  char buf[16384];
  // Reads at most cap bytes in 16384-byte pieces. With a cap of 100000, the last read asks for
  // 100000 − 98304 = 1696 bytes.
  while (static_cast<int64_t>(out.size()) < cap) {
    int64_t want = std::min<int64_t>(sizeof buf, cap - static_cast<int64_t>(out.size()));
    zip_int64_t n = platform::LoadedZip().fread(f.get(), buf, static_cast<zip_uint64_t>(want));
    if (n <= 0) break;  // end, or a damaged entry: what was read counts
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The paper-launcher table: the core and note of a launcher name.
std::pair<std::string, std::string> PaperLauncher(const std::string& name) {
  static const std::string kFork =
      "这个服务端是 Paper 的分支（用的是 Paper 的启动器），Tarnhold 把它当 Paper "
      "管理：启动、控制台、插件都一样。如果它其实是 Purpur、Folia 或 Leaves，可以在「服务端类型」"
      "里改。";
  // These four launcher names are their own core, and the three plain names mean Paper. Any other
  // name is taken as a Paper fork and gets the kFork note.
  if (name == "folia" || name == "paper" || name == "leaves" || name == "purpur") return {name, ""};
  if (name == "server" || name == "paperclip" || name == "paperspigot") return {"paper", ""};
  return {"paper", kFork};
}

// When c is absent, find gives npos and the whole string is kept.
std::string UpTo(std::string_view s, char c) { return std::string(s.substr(0, s.find(c))); }

// The listed name from a versions list's third field taken as it stands: its text after
// the last "/" (empty for a path ending in "/"), lower-cased, without ".jar", up to "-".
std::string listedNameRaw(std::string_view data) {
  std::string_view first = util::TrimSpace(data);
  first = util::TrimSpace(first.substr(0, first.find('\n')));
  std::vector<std::string> fields = util::Split(first, "\t");
  // Fewer than three tab-separated fields on the first line gives an empty name.
  if (fields.size() < 3) return "";
  std::string path = fields[2];
  std::replace(path.begin(), path.end(), '\\', '/');
  // When there is no "/", find_last_of gives npos, npos + 1 wraps to 0 and the whole path is
  // taken.
  std::string base = util::ToLowerASCII(path.substr(path.find_last_of('/') + 1));
  if (base.ends_with(".jar")) base.resize(base.size() - 4);
  return UpTo(base, '-');
}

}  // namespace

std::vector<adoptCand> scanRootJars(const std::string& dir) {
  std::vector<adoptCand> out;
  int counted = 0;
  // listDir caps the listing in directory order and then sorts it, so the jars kept are inspected
  // by name.
  for (const DirEntry& e : listDir(dir, kMaxRootEntries)) {
    std::string lower = util::ToLowerASCII(e.name);
    if (e.dir || !lower.ends_with(".jar")) continue;
    // Installers and build tools are skipped before counting, so they do not use up kMaxJars.
    if (lower.find("installer") != std::string::npos ||
        lower.find("buildtools") != std::string::npos) {
      continue;
    }
    // The limit counts jars attempted, not jars recognised: one that inspectJar cannot open still
    // uses a slot.
    if (++counted > kMaxJars) break;
    if (auto c = inspectJar(dir + "/" + e.name)) out.push_back(std::move(*c));
  }
  return out;
}

std::optional<adoptCand> inspectJar(const std::string& path) {
  if (!platform::LoadZip()) return std::nullopt;
  int fd = OpenRegular(path);
  if (fd < 0) return std::nullopt;
  int err = 0;
  // The descriptor is closed here only when opening failed; otherwise it stays with the archive.
  zip::ZipPtr z(platform::LoadedZip().fdopen(fd, 0, &err));
  if (!z) {
    ::close(fd);
    return std::nullopt;
  }
  JarEntries read;
  zip_int64_t count = platform::LoadedZip().get_num_entries(z.get(), 0);
  // The loop ends early once one of each wanted name is read. A name stored twice keeps the later
  // entry's bytes.
  for (zip_int64_t i = 0; i < count && read.size() < kEntryCount; ++i) {
    const char* raw =
        platform::LoadedZip().get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    auto it =
        std::find(std::begin(kJarEntryNames), std::end(kJarEntryNames), std::string_view(raw));
    if (it == std::end(kJarEntryNames)) continue;
    // An entry that cannot be opened is left out, as if the jar lacked it.
    if (auto data = ReadEntry(z.get(), static_cast<zip_uint64_t>(i), kJarEntryCap)) {
      read[*it] = std::move(*data);
    }
  }
  return identifyJar(path.substr(path.find_last_of('/') + 1), read);
}

adoptCand identifyJar(std::string_view file_name, const JarEntries& read, const JarRules& rules) {
  // A missing entry reads as empty text, so every parser below treats it like an empty file.
  auto entry = [&](std::string_view name) -> std::string_view {
    auto it = read.find(name);
    return it == read.end() ? std::string_view() : std::string_view(it->second);
  };

  const std::string file(file_name);
  std::string stem = util::ToLowerASCII(file);
  if (stem.ends_with(".jar")) stem.resize(stem.size() - 4);

  auto manifest = parseManifest(entry(kManifest));
  const std::string main = manifest["Main-Class"];
  const std::string lmain = util::ToLowerASCII(main);

  adoptCand c;
  c.Target = "jar:" + file;
  std::string version_id;
  // version.json that fails to parse or is not an object is ignored, as are an "id" that is not a
  // string and a "java_version" that is not an integer.
  if (!entry(kVersionJSON).empty()) {
    if (auto j = util::ParseJSON(entry(kVersionJSON)); j && j->is_object()) {
      if (auto id = j->find("id"); id != j->end() && id->is_string()) version_id = *id;
      if (auto jv = j->find("java_version"); jv != j->end() && jv->is_number_integer()) {
        c.JavaMajor = jv->get<int64_t>();
      }
    }
  }
  auto [listed, listed_id] = bundlerVersion(entry(kVersionsList));
  if (rules.listed_name_raw) listed = listedNameRaw(entry(kVersionsList));
  // The versions list's version is preferred over version.json's id; both are trimmed.
  const std::string guess = firstNonEmpty({listed_id, version_id});

  static const RE2 forge_name(R"((?i)^forge-(\d+(?:\.\d+)+)-(\d+(?:\.\d+)+))");
  static const RE2 forge_whole(R"((?i)^forge-(\d+(?:\.\d+)+)-(\d+(?:\.\d+)+)(?:-shim)?\.jar$)");
  // forge_whole must match the whole file name, with an optional "-shim". forge_name only needs
  // the "forge-<mc>-<build>" prefix.
  const RE2& forge = rules.forge_whole_name ? forge_whole : forge_name;
  auto contains = [&](std::string_view word) { return lmain.find(word) != std::string::npos; };
  // The checks run in order and the first match wins, so a Main-Class containing both "waterfall"
  // and "banner" is taken as waterfall.
  if (contains("leavesclip")) {
    c.Core = "leaves", c.rank = 30;
    c.MC = firstNonEmpty({guess, propOf(entry(kPatchProps), "version")});
  } else if (contains("paperclip")) {
    std::string launcher = listed;
    // With no usable listed name, the file stem up to "-" names the launcher. For example,
    // "purpur-1.20.4-2000.jar" gives core purpur with no note.
    if (launcher.empty() || launcher == "server") launcher = UpTo(stem, '-');
    std::tie(c.Core, c.note) = PaperLauncher(launcher);
    c.rank = 30;
    c.MC = firstNonEmpty({guess, propOf(entry(kPatchProps), "version")});
  } else if (main == "net.minecraft.bundler.Main" || main.starts_with("net.minecraft.server.")) {
    c.Core = "vanilla", c.rank = 10, c.MC = guess;
  } else if (main.starts_with("net.fabricmc.")) {
    c.Core = "fabric", c.rank = 40;
    c.MC = propOf(entry(kInstallProps), "game-version");
    c.Build = propOf(entry(kInstallProps), "fabric-loader-version");
  } else if (main.starts_with("com.velocitypowered.")) {
    c.Core = "velocity", c.rank = 30;
    // The version is the Implementation-Version up to its first space.
    c.MC = UpTo(manifest["Implementation-Version"], ' ');
  } else if (main.starts_with("net.md_5.bungee.") || contains("waterfall")) {
    c.Core = "waterfall", c.rank = 30;
    c.MC = firstVersionIn(manifest["Implementation-Version"]);
    // The BungeeCord note appears only when the file name does not say waterfall.
    if (util::ToLowerASCII(file).find("waterfall") == std::string::npos) {
      c.note = "这是 BungeeCord 系的代理端，Tarnhold 把它当 Waterfall 管理。";
    }
  } else if (contains("banner")) {
    c.Core = "banner", c.rank = rules.hybrid_rank, c.MC = guess;
  } else if (contains("mohist")) {
    c.Core = "mohist", c.rank = rules.hybrid_rank, c.MC = guess;
  } else if (main.starts_with("net.minecraftforge.") || RE2::PartialMatch(file, forge)) {
    c.Core = "forge", c.rank = 40;
    // "forge-1.20.1-47.2.0.jar" gives MC 1.20.1 and Build 47.2.0. A forge jar whose name does not
    // match falls back to guess only under forge_whole_name; otherwise the file-name scan below
    // applies.
    if (!RE2::PartialMatch(file, forge, &c.MC, &c.Build) && rules.forge_whole_name) c.MC = guess;
    c.shim = stem.ends_with("-shim");
  } else if (main.starts_with("org.bukkit.craftbukkit.")) {
    c.Core = "paper", c.rank = 30, c.MC = guess;
    c.note = "这是 Spigot / CraftBukkit，Tarnhold 把它当 Paper 管理（启动、控制台、插件都一样）。";
  } else {
    // An unrecognised jar keeps an empty Core, with rank 20.
    c.rank = 20, c.MC = guess;
  }
  // This is the last resort: the first version in the file name, so "server-1.19.2.jar" gives
  // 1.19.2. Fabric is excluded because its version comes only from the install properties.
  if (c.MC.empty() && c.Core != "fabric") c.MC = firstVersionIn(file);
  return c;
}

std::map<std::string, std::string> parseManifest(std::string_view data) {
  std::map<std::string, std::string> out;
  std::string* last = nullptr;
  const std::vector<std::string_view> lines = splitLines(data);
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    // A CR before a line feed is dropped.
    if (k + 1 < lines.size() && line.ends_with('\r')) line.remove_suffix(1);  // CR LF
    // Blank lines before the first header are skipped. The first blank line after one ends the
    // main section, so the per-entry sections are never read.
    if (line.empty()) {
      if (last != nullptr) break;
      continue;
    }
    // A line starting with a space continues the previous value (manifests wrap long lines); the
    // space is dropped.
    if (line.front() == ' ' && last != nullptr) {
      last->append(line.substr(1));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(util::TrimSpace(line.substr(0, colon)));
    // A repeated name keeps its last value.
    std::string& value = out[name];
    value = std::string(util::TrimSpace(line.substr(colon + 1)));
    last = &value;
  }
  return out;
}

std::pair<std::string, std::string> bundlerVersion(std::string_view data) {
  std::string_view first = util::TrimSpace(data);
  first = util::TrimSpace(first.substr(0, first.find('\n')));
  std::vector<std::string> fields = util::Split(first, "\t");
  if (fields.size() < 3) return {};
  std::string path = fields[2];
  std::replace(path.begin(), path.end(), '\\', '/');
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string base = util::ToLowerASCII(path.substr(path.find_last_of('/') + 1));
  if (base.ends_with(".jar")) base.resize(base.size() - 4);
  // "h\t1.20.4\tversions/1.20.4/paper-1.20.4.jar" gives {"paper", "1.20.4"}. Fewer than three
  // fields gives two empty strings.
  return {UpTo(base, '-'), std::string(util::TrimSpace(fields[1]))};
}

// The first line whose trimmed key matches wins. Escapes and comments are not handled, so "#x=1"
// only matches the key "#x".
std::string propOf(std::string_view data, std::string_view key) {
  for (std::string_view line : splitLines(data)) {
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && util::TrimSpace(line.substr(0, eq)) == key) {
      return std::string(util::TrimSpace(line.substr(eq + 1)));
    }
  }
  return {};
}

// Always returns at least one piece: empty input gives one empty line, and a trailing line feed
// gives a final empty piece.
std::vector<std::string_view> splitLines(std::string_view data) {
  std::vector<std::string_view> out;
  for (size_t i = 0;;) {
    size_t j = data.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(data.substr(i));
      return out;
    }
    out.push_back(data.substr(i, j - i));
    i = j + 1;
  }
}

SplitVersion splitVersion(std::string_view v) {
  SplitVersion out;
  size_t i = 0;
  for (;;) {
    size_t j = i;
    while (j < v.size() && v[j] >= '0' && v[j] <= '9') ++j;
    // Runs longer than nine digits stop the parse, so stoll cannot overflow.
    if (j == i || j - i > 9) break;
    out.numbers.push_back(std::stoll(std::string(v.substr(i, j - i))));
    i = j;
    // A dot continues the version only when a digit follows it. "1.20.4-pre1" gives [1, 20, 4]
    // with rest "-pre1", and "1.20." gives [1, 20] with rest ".".
    if (i + 1 < v.size() && v[i] == '.' && v[i + 1] >= '0' && v[i + 1] <= '9') {
      ++i;
      continue;
    }
    break;
  }
  out.rest = std::string(v.substr(i));
  return out;
}

bool versionLess(std::string_view a, std::string_view b) {
  SplitVersion x = splitVersion(a), y = splitVersion(b);
  size_t n = std::max(x.numbers.size(), y.numbers.size());
  for (size_t k = 0; k < n; ++k) {
    // Missing parts count as zero, so "1.20" equals "1.20.0".
    int64_t p = k < x.numbers.size() ? x.numbers[k] : 0;
    int64_t q = k < y.numbers.size() ? y.numbers[k] : 0;
    if (p != q) return p < q;
  }
  // Two suffixes, or none, are compared as strings. Otherwise the one with a suffix sorts first,
  // so "1.20.4-pre1" comes before "1.20.4".
  if (x.rest.empty() == y.rest.empty()) return x.rest < y.rest;
  return !x.rest.empty();  // a pre-release or other suffix comes first
}

std::string firstVersionIn(std::string_view text) {
  static const RE2 re(R"((\d+\.\d+(?:\.\d+)?))");
  std::string v;
  RE2::PartialMatch(text, re, &v);
  return v;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = util::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

// Returns at most limit bytes; a longer file is cut short without an error.
Result<std::string> readCapped(const std::string& path, int64_t limit) {
  int fd = OpenRegular(path);
  if (fd < 0) return Errorf("读不了 {}：{}", path, util::ErrnoText(errno));
  std::string out;
  char buf[65536];
  while (static_cast<int64_t>(out.size()) < limit) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size())));
    ssize_t n = ::read(fd, buf, want);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may change it.
      int e = errno;
      ::close(fd);
      return Errorf("读不了 {}：{}", path, util::ErrnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<DirEntry> listDir(const std::string& dir, int limit) {
  std::vector<DirEntry> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list.
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator() && static_cast<int>(out.size()) < limit;
       it.increment(ec)) {
    std::error_code sec;
    out.push_back({it->path().filename().string(),
                   it->symlink_status(sec).type() == std::filesystem::file_type::directory});
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace th::inst
