// The package's readers of outside text: game versions and the cores that can take
// part, mods.toml tables, voice addresses, Modrinth's version lists (and the choice
// among them) and settings.json. They depend on nothing but util, so that the fuzz
// targets compile them alone.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "musicshare/checks.h"
#include "musicshare/service.h"
#include "util/clock.h"
#include "util/text.h"

namespace th::musicshare {

namespace {

// A longer line stops the scan. Any [[mods]] table that was open at that point is still judged
// after the loop.
constexpr size_t kMaxTomlLine = 65536;

Error badHost(std::string_view text) {
  return Errorf("语音地址写得不对：{}（应为 域名或 IP，可以带端口，如 {}）", util::Quote(text),
                kVoiceHostExample);
}

// Lower ranks are preferred by pickSVC: a release, or any unknown type, ranks 0, beta ranks 1 and
// alpha ranks 2.
int typeRank(const std::string& type) {
  if (type == "beta") return 1;
  if (type == "alpha") return 2;
  return 0;
}

// An unparseable date becomes the zero time, so it loses to any parsed date in pickSVC's
// tie-break.
util::SysTime publishedAt(const std::string& text) {
  auto t = util::ParseRFC3339(text);
  return t ? *t : util::SysTime{};
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Returns (true, "") when supported, else false with a reason for the user. Example: neoforge with
// 1.21 gives parts [1,21] against [1,20,5]; since 21 > 20 it is not less, so it is supported. With
// 1.20.4 it is refused.
std::pair<bool, std::string> supportOf(const std::string& core, const std::string& mc) {
  if (core == "neoforge") {
    if (!versionLess(mc, "1.20.5")) return {true, ""};
    return {false, "桥接模组要 NeoForge 1.20.5 或更新（这台是 " + mc +
                       "）：更早的 NeoForge 读的是旧的 mods.toml，模组会加载失败"};
  }
  if (core == "forge" || core == "mohist") {
    if (!versionLess(mc, "1.20.1")) return {true, ""};
    return {false,
            "桥接模组要 Forge 1.20.1 或更新（这台是 " + mc + "）：更早的 Forge 没有它用的加载方式"};
  }
  if (core == "fabric" || core == "banner") {
    return {false, "Fabric 版的桥接模组还没做，现在只支持 NeoForge 和 Forge 服"};
  }
  return {false, "音乐共享要用 Simple Voice Chat 和桥接模组，只支持 NeoForge、Forge 服"};
}

// Each dot-separated piece adds its leading digits. The loop stops at a piece without leading
// digits, or after a piece with a non-digit tail. Examples: "1.20.1-pre2" gives [1,20,1], and
// "1.x.3" gives [1].
std::vector<int64_t> versionParts(std::string_view v) {
  static const RE2 digits(R"(^(\d+))");
  std::vector<int64_t> out;
  for (const std::string& piece : util::Split(v, ".")) {
    std::string lead;
    if (!RE2::PartialMatch(piece, digits, &lead)) break;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(lead.data(), lead.data() + lead.size(), n);
    (void)end;
    // A digit run too long for int64 counts as the largest value instead of failing.
    if (ec == std::errc::result_out_of_range) n = std::numeric_limits<int64_t>::max();
    out.push_back(n);
    if (lead.size() != piece.size()) break;
  }
  return out;
}

bool versionLess(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a);
  const auto pb = versionParts(b);
  // Missing parts count as 0, so "1.20" and "1.20.0" compare equal and neither is less. A version
  // with no leading digits reads as [] and equals "0".
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0;
    const int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

// The text is scanned line by line. A header line closes the previous table, and if that table was
// [[mods]] with modId equal to `id`, its version is returned. Keys of other tables are ignored.
// The last table is judged after the loop. A match without a version key returns ("", true).
std::pair<std::string, bool> tomlModVersion(std::string_view data, std::string_view id) {
  // Only quoted values match. For example, version="1.2.3" # note gives 1.2.3, while an unquoted
  // value such as a number is skipped.
  static const RE2 keyValue(R"(^\s*([A-Za-z_]+)\s*=\s*["']([^"']*)["'])");
  bool inMods = false;
  std::string modId, version;
  auto judge = [&]() { return inMods && modId == id; };
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) nl = data.size();
    if (nl - pos > kMaxTomlLine) break;
    std::string_view line = data.substr(pos, nl - pos);
    // For a final line without a newline, nl equals size, so pos passes size and the loop ends.
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::TrimSpace(line);
    if (line.starts_with('[')) {
      // The first matching [[mods]] table wins; a later table with the same id is not read.
      if (judge()) return {version, true};
      inMods = line == "[[mods]]";
      modId.clear();
      version.clear();
      continue;
    }
    if (!inMods) continue;
    std::string key, value;
    if (!RE2::PartialMatch(line, keyValue, &key, &value)) continue;
    if (key == "modId") modId = value;
    if (key == "version") version = value;
  }
  if (judge()) return {version, true};
  return {"", false};
}

// Empty text is accepted. A host and port are split only when the text is bracketed or has exactly
// one colon. Examples: "example.org:24454" splits into host example.org and port 24454, and
// "[::1]:24454" gives host [::1] with that port.
Status ValidVoiceHost(std::string_view text) {
  if (text.empty()) return Ok();
  std::string host(text);
  std::optional<std::string> port;
  if (text.starts_with('[') || std::count(text.begin(), text.end(), ':') == 1) {
    std::string_view h, p;
    if (text.starts_with('[')) {
      const size_t close = text.find(']');
      // A bracketed host must be followed directly by ":" and a port, so "[::1]" alone is refused.
      if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
        return badHost(text);
      }
      h = text.substr(1, close - 1);
      p = text.substr(close + 2);
    } else {
      const size_t colon = text.rfind(':');
      h = text.substr(0, colon);
      p = text.substr(colon + 1);
    }
    // Examples: "a:" (empty port) and "a[b:1" (bracket in the host) are refused here.
    if (p.empty() || h.find_first_of("[]") != std::string_view::npos ||
        p.find_first_of("[]:") != std::string_view::npos) {
      return badHost(text);
    }
    host = std::string(h);
    port = std::string(p);
  }
  // Only a host that came out of brackets gets them back: a bare IPv6 literal has no
  // port and fails the pattern.
  if (port && host.find(':') != std::string::npos) host = "[" + host + "]";
  static const RE2 hostPattern(R"(^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)$)");
  // A host longer than 253 characters, the DNS name limit, is refused. The length counts any
  // brackets.
  if (host.size() > 253 || !RE2::FullMatch(host, hostPattern)) return badHost(text);
  if (port) {
    // The port must consist of ASCII digits only and lie between 1 and 65535. "0", "70000" and
    // "+80" all fail.
    const bool digits =
        std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; });
    auto n = util::ParseDecimal(*port);
    if (!digits || !n || *n < 1 || *n > 65535) {
      return Errorf("语音地址的端口不对：{}", util::Quote(*port));
    }
  }
  return Ok();
}

namespace {

std::string textOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key or a non-array value gives an empty list, and elements that are not strings are
// dropped.
std::vector<std::string> textsOf(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// Entries and files that are not objects are skipped. primary stays false unless it is a boolean,
// and sha1 is read from hashes.sha1.
std::vector<mrVersion> mrVersionsFromJson(const Json& j) {
  std::vector<mrVersion> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (!v.is_object()) continue;
    mrVersion mv{.version_number = textOf(v, "version_number"),
                 .version_type = textOf(v, "version_type"),
                 .date_published = textOf(v, "date_published"),
                 .loaders = textsOf(v, "loaders"),
                 .game_versions = textsOf(v, "game_versions")};
    if (auto files = v.find("files"); files != v.end() && files->is_array()) {
      for (const auto& f : *files) {
        if (!f.is_object()) continue;
        mrFile file{.url = textOf(f, "url"), .filename = textOf(f, "filename")};
        if (auto p = f.find("primary"); p != f.end() && p->is_boolean()) file.primary = *p;
        if (auto h = f.find("hashes"); h != f.end() && h->is_object())
          file.sha1 = textOf(*h, "sha1");
        mv.files.push_back(std::move(file));
      }
    }
    out.push_back(std::move(mv));
  }
  return out;
}

std::optional<mrVersion> pickSVC(const std::vector<mrVersion>& versions, const std::string& loader,
                                 const std::string& mc) {
  const mrVersion* best = nullptr;
  for (const auto& v : versions) {
    // A candidate must list both the loader and the game version and must have at least one file.
    if (!contains(v.loaders, loader) || !contains(v.game_versions, mc) || v.files.empty()) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    const int rank = typeRank(v.version_type);
    const int bestRank = typeRank(best->version_type);
    // The lower type rank wins, so a release beats a later beta. Within one rank the later date
    // wins, and on equal dates the earlier entry in the list is kept.
    if (rank < bestRank ||
        (rank == bestRank && publishedAt(v.date_published) > publishedAt(best->date_published))) {
      best = &v;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

int settings::volume(const std::string& inst) const {
  auto it = Instances.find(inst);
  return it == Instances.end() ? 100 : it->second.volume();
}

OrderedJson ToJson(const settings& s) {
  OrderedJson j = OrderedJson::object();
  // Each member is written only when set, so default settings serialize as {}.
  if (s.SystemConfirmed) j["systemConfirmed"] = true;
  if (!s.Device.empty()) j["device"] = s.Device;
  if (!s.Instances.empty()) {
    OrderedJson all = OrderedJson::object();
    for (const auto& [name, in] : s.Instances) {  // std::map: ascending names
      OrderedJson e = OrderedJson::object();
      // An unset volume stays absent from the file and reads back as 100.
      if (in.Volume) e["volume"] = *in.Volume;
      if (!in.Mode.empty()) e["mode"] = in.Mode;
      if (!in.Exe.empty()) e["exe"] = in.Exe;
      if (!in.VoiceHostWritten.empty()) e["voiceHostWritten"] = in.VoiceHostWritten;
      // An instance whose fields are all empty is still written, as {}.
      all[name] = std::move(e);
    }
    j["instances"] = std::move(all);
  }
  return j;
}

namespace {

// Reads one member into `out` when it has the wanted type; a wrong type clears `*clean`.
void readText(const Json& j, const char* key, std::string& out, bool& clean) {
  auto it = j.find(key);
  // A null member counts as absent and leaves `clean` unchanged.
  if (it == j.end() || it->is_null()) return;
  if (it->is_string()) {
    out = it->get<std::string>();
  } else {
    clean = false;
  }
}

}  // namespace

settings settingsFromJson(const Json& j, bool* clean_out) {
  settings s;
  // A document that is not an object yields default settings and clean = false.
  bool clean = j.is_object();
  if (clean) {
    if (auto it = j.find("systemConfirmed"); it != j.end() && !it->is_null()) {
      if (it->is_boolean()) {
        s.SystemConfirmed = it->get<bool>();
      } else {
        clean = false;
      }
    }
    readText(j, "device", s.Device, clean);
    if (auto it = j.find("instances"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) clean = false;
      static const Json kNone = Json::object();
      // A non-object "instances" member is read as an empty object.
      const Json& all = it->is_object() ? *it : kNone;
      for (const auto& [name, e] : all.items()) {
        if (!e.is_object()) {
          clean = false;
          continue;
        }
        instSettings in;
        if (auto v = e.find("volume"); v != e.end() && !v->is_null()) {
          // Only an integer within int32 range is taken. A float such as 50.0, or an out-of-range
          // number, is skipped. No 0 to 200 check is made here.
          const bool fits = v->is_number_integer() && *v >= INT32_MIN && *v <= INT32_MAX;
          if (fits) {
            in.Volume = v->get<int>();
          } else {
            clean = false;
          }
        }
        readText(e, "mode", in.Mode, clean);
        readText(e, "exe", in.Exe, clean);
        readText(e, "voiceHostWritten", in.VoiceHostWritten, clean);
        // The entry is kept even when every one of its members was skipped.
        s.Instances[name] = std::move(in);
      }
    }
  }
  if (clean_out != nullptr) *clean_out = clean;
  return s;
}

}  // namespace th::musicshare
