// decodeText and fmtSize; modsDir lives beside the resource table it reads.
#include "ops/catalog/server_files.h"

#include <fmt/format.h>

#include "util/text.h"

namespace th::ops::catalog {

namespace {
// The three bytes of the UTF-8 byte-order mark; decodeText drops them only when they lead the
// input.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
}  // namespace

std::string decodeText(std::string_view raw) {
  if (raw.size() > 2 && raw.starts_with(kBOM)) raw.remove_prefix(kBOM.size());
  if (util::ValidUTF8(raw)) return std::string(raw);
  // GBK is tried only after the UTF-8 check fails, so bytes that are valid in both encodings are
  // read as UTF-8.
  if (auto gbk = util::DecodeGBK(raw)) return *gbk;
  return util::ToValidUTF8(raw, "?");
}

std::string fmtSize(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // Example: 1536 bytes give "1.5 KB" and 1572864 bytes give "1.5 MB". Negative counts fall into
  // the first branch and print as bytes.
  if (bytes >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576);
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
}

}  // namespace th::ops::catalog
