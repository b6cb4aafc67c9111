// Check: the latest release of the configured repository and its checksum.
#include "dl/client.h"
#include "dl/fetch.h"
#include "update/update.h"
#include "util/text.h"

namespace th::update {

namespace {

// The cap on a checksum file's body is 1 MiB; fetchChecksum stops reading at this size.
constexpr size_t kMaxChecksumFile = 1 << 20;

// Reads `key` of `obj` into `out` when it is a string; null or missing leaves it.
Status ReadString(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  // A null value is treated like a missing key, so the caller's preset value survives.
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Errorf("发布信息格式不对：{} 不是文本", key);
  *out = it->get<std::string>();
  return Ok();
}

// The release record of the service into a Release (addresses and size only for the
// assets this platform uses; see update.h for the rules).
Result<Release> ReadRelease(const Json& doc) {
  if (!doc.is_object()) return Error("发布信息格式不对：不是 JSON 对象");
  Release r;
  if (Status st = ReadString(doc, "tag_name", &r.Tag); !st) return st.error();
  if (Status st = ReadString(doc, "body", &r.Notes); !st) return st.error();
  auto assets = doc.find("assets");
  // A release with no assets list still succeeds, with AssetURL empty, and Apply later refuses it.
  if (assets == doc.end() || assets->is_null()) return r;
  if (!assets->is_array()) return Error("发布信息格式不对：assets 不是列表");
  for (const Json& a : *assets) {
    if (!a.is_object()) return Error("发布信息格式不对：assets 里有不是对象的项");
    std::string name, url;
    if (Status st = ReadString(a, "name", &name); !st) return st.error();
    if (Status st = ReadString(a, "browser_download_url", &url); !st) return st.error();
    int64_t size = 0;
    if (auto s = a.find("size"); s != a.end() && !s->is_null()) {
      if (!s->is_number_integer()) return Error("发布信息格式不对：size 不是整数");
      size = s->get<int64_t>();
    }
    const std::string lower = util::ToLowerASCII(name);
    // Matching uses the lower-cased name. When several assets qualify, the last one in the list
    // wins, because each match overwrites AssetURL and Size, or checksumURL.
    if (lower.ends_with(kAssetSuffix)) {
      r.AssetURL = url;
      r.Size = size;
    } else if (lower == "sha256sums" || lower.ends_with(".sha256")) {
      r.checksumURL = url;
    }
  }
  return r;
}

// The newline is not listed because the body is split on "\n" before Fields runs; "\r" is listed,
// so files with CRLF line ends still parse.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of blanks and drops empty fields: "  abc  *x\r" gives {"abc", "*x"}.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Only tag, notes and size are exposed; the URLs and the digest stay out of the JSON.
OrderedJson ReleaseJSON(const Release& r) {
  OrderedJson j;
  j["tag"] = r.Tag;
  j["notes"] = r.Notes;
  j["sizeBytes"] = r.Size;
  return j;
}

Updater::Updater(Options options) : options_(std::move(options)) {}

Result<CheckResult> Updater::Check(std::stop_token stop, std::string_view repo) const {
  // The name is trimmed and stripped of slashes, so " /owner/name/ " becomes "owner/name"; a name
  // without an inner slash is refused before any request is made.
  std::string_view name = util::TrimSpace(repo);
  while (name.starts_with('/')) name.remove_prefix(1);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.find('/') == std::string_view::npos) {
    return Error("未配置更新仓库（在全局设置填写，如 yourname/Tarnhold）");
  }
  const std::string url = options_.api_base + "/repos/" + std::string(name) + "/releases/latest";
  auto doc = dl::FetchJSON(stop, {url}, {.client = options_.client});
  // A failed request and an unparsable record take the same path, and both are wrapped in the same
  // connection message.
  Result<Release> release = doc ? ReadRelease(*doc) : Result<Release>(doc.error());
  if (!release) {
    const Error& cause = release.error();
    return Error::Wrap(fmt::format("检查更新失败（连不上 GitHub）：{}", cause), cause);
  }
  if (release->Tag.empty()) return Error("这个仓库还没有任何发布版本");
  // The checksum is fetched only when both URLs exist. If it cannot be read, SHA256 stays empty
  // and Check still succeeds.
  if (!release->AssetURL.empty() && !release->checksumURL.empty()) {
    release->SHA256 = fetchChecksum(stop, options_.client, release->checksumURL, kChecksumName);
  }
  const std::string_view current = options_.current.empty() ? kVersion : options_.current;
  const bool is_newer = newer(release->Tag, current);
  return CheckResult{.release = std::move(*release), .newer = is_newer};
}

std::string fetchChecksum(std::stop_token stop, const std::shared_ptr<dl::Client>& client,
                          const std::string& url, std::string_view name) {
  std::shared_ptr<dl::Client> c = client ? client : dl::SharedClient();
  std::string body;
  bool full = false;
  // Only a 200 response has its body passed on to on_data.
  dl::BodySink sink{.on_head = [](const dl::HttpResponse& head) { return head.status == 200; },
                    .on_data = [&](std::string_view chunk) -> Status {
                      // The substr clamps each append so the body never grows past
                      // kMaxChecksumFile. Reaching the cap sets `full` and returns an error, which
                      // stops the stream.
                      body.append(chunk.substr(0, kMaxChecksumFile - body.size()));
                      if (body.size() < kMaxChecksumFile) return Ok();
                      full = true;  // enough read: end the transfer here
                      return Error("checksum file read up to its limit");
                    }};
  auto resp = c->Stream({.url = url, .idle_timeout = std::chrono::seconds(30), .stop = stop}, sink);
  // A stream stopped by the sink's own error can report failure; `full` keeps such a capped body
  // usable instead of discarding it.
  if (!full && (!resp || resp->status != 200)) return "";
  for (const std::string& line : util::Split(body, "\n")) {
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 2) continue;
    // The digest is the first field and the file name the last. A leading "*" (binary mode) is
    // dropped, lines with fewer than two fields are skipped, and the first matching line wins.
    std::string_view listed = util::TrimSpace(fields.back());
    if (listed.starts_with('*')) listed.remove_prefix(1);
    if (listed == name) return std::string(fields.front());
  }
  return "";
}

}  // namespace th::update
