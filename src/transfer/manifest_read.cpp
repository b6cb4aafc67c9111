// Reading what a pack says about itself: its manifest, its summary and the port of its
// packed "server.properties". Every read is bounded by a fixed size, whatever the
// archive declares.
#include <fmt/format.h>
#include <re2/re2.h>

#include "inst/props.h"
#include "platform/zip_lib.h"
#include "transfer/manifest.h"
#include "transfer/pack_open.h"
#include "util/text.h"

namespace th::transfer {

namespace {

// Up to `limit` bytes of entry `idx`.
Result<std::string> ReadEntry(zip_t* z, zip_uint64_t idx, uint64_t limit) {
  zip::ZipFilePtr f(platform::LoadedZip().fopen_index(z, idx, 0));
  if (!f) return Error(zip::ZipErrorText(z));
  std::string out;
  // The 64 KiB buffer lives on the stack. Each read asks for at most what is left below the limit,
  // so out never grows past the limit whatever the entry declares, and longer data is cut off
  // there.
  char buf[64 << 10];
  while (out.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - out.size()));
    zip_int64_t n = platform::LoadedZip().fread(f.get(), buf, want);
    if (n < 0) return Error(zip::ZipErrorText(f.get()));
    // fread returns 0 at the entry's end, so a shorter entry ends the loop before the limit is
    // reached.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

const RE2& EULALine() {
  // (?i) ignores case and (?m) lets ^ and $ match at every line, so "  EULA = true" on any line
  // passes while "eula=true # x" does not. The static is built once on first use.
  static const RE2 re(R"((?im)^\s*eula\s*=\s*true\s*$)");
  return re;
}

}  // namespace

bool eulaAccepted(std::string_view text) { return RE2::PartialMatch(text, EULALine()); }

Result<Manifest> ReadManifest(const std::string& path) {
  auto z = openPack(path);
  if (!z) return Error::Wrap(fmt::format("打不开这个交接包（{}）", z.error().message()), z.error());
  const zip_int64_t n = platform::LoadedZip().get_num_entries(z->get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* name = platform::LoadedZip().get_name(z->get(), idx, 0);
    // Only a root entry named exactly "manifest.json" counts, so "instance/manifest.json" and
    // "Manifest.json" are passed over.
    if (name == nullptr || std::string_view(name) != "manifest.json") continue;
    zip_stat_t st;
    if (platform::LoadedZip().stat_index(z->get(), idx, 0, &st) != 0)
      return Error(zip::ZipErrorText(z->get()));
    // A declared size over the limit is refused before reading. When no size is declared,
    // ReadEntry's limit still bounds the read.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxManifestBytes) {
      return Error("manifest.json 大小异常，这可能不是 Tarnhold 的交接包");
    }
    auto text = ReadEntry(z->get(), idx, kMaxManifestBytes);
    if (!text) return text.error();
    auto m = DecodeManifest(*text);
    if (!m)
      return Error::Wrap(fmt::format("manifest.json 解析失败（{}）", m.error().message()),
                         m.error());
    return m;
  }
  return Error("交接包里没有 manifest.json，可能是普通 zip 或损坏的交接包");
}

int64_t packPort(const std::string& path) {
  auto z = openPack(path);
  if (!z) return 0;
  const zip_int64_t n = platform::LoadedZip().get_num_entries(z->get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* name = platform::LoadedZip().get_name(z->get(), idx, 0);
    if (name == nullptr || std::string_view(name) != "instance/server.properties") continue;
    zip_stat_t st;
    if (platform::LoadedZip().stat_index(z->get(), idx, 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE) || st.size > kMaxPropsBytes) {
      continue;
    }
    auto text = ReadEntry(z->get(), idx, kMaxPropsBytes);
    if (!text) return 0;
    inst::Props props = inst::ParseProps(*text);
    std::optional<std::string> value = props.Get("server-port");
    if (!value) return 0;
    // A signed decimal from the start of the trimmed value; what follows is ignored.
    std::string_view v = util::TrimSpace(*value);
    size_t i_digit = 0;
    bool negative = false;
    // A leading sign is consumed, and only "-" sets negative.
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) negative = v[i_digit++] == '-';
    int64_t port = 0;
    for (; i_digit < v.size() && v[i_digit] >= '0' && v[i_digit] <= '9'; ++i_digit) {
      port = port * 10 + (v[i_digit] - '0');
      // The early return keeps port far below INT64_MAX however many digits follow, so the
      // multiplication cannot overflow.
      if (port > 1000000) return 0;  // far beyond any port
    }
    // Worked cases: " 25565 " and "+25565abc" give 25565, while "-1", "0", "" and "abc" give 0.
    return negative || port <= 0 ? 0 : port;
  }
  return 0;
}

}  // namespace th::transfer
