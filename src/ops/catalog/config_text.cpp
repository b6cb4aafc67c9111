/*
 * Converts configuration file bytes to editable text and back without changing their encoding.
 * sniffText records a file's BOM, its non-UTF-8 body (treated as GBK) and its CRLF use.
 * decodeConfig gives text with plain '\n', and encodeConfig reapplies the recorded format.
 * hasPlaceholder and newPlaceholders detect redaction placeholders and masked secret lines so that
 * a write can be checked against them.
 */
#include "ops/catalog/config_text.h"

#include <re2/re2.h>

#include <array>

#include "ops/catalog/schemas.h"
#include "ops/catalog/server_files.h"
#include "ops/error.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The texts the redactor puts in place of private values, in the order they are named.
constexpr std::array<std::string_view, 5> kPlaceholders = {"<用户名>", "<局域网IP>", "<程序目录>",
                                                           "<令牌>", "<计算机名>"};

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // Example: "a\r\nb" with "\r\n" replaced by "\n" gives "a\nb"; the search resumes just after
  // each replaced match.
  for (size_t j; (j = s.find(from, i)) != std::string_view::npos; i = j + from.size()) {
    out.append(s.substr(i, j - i));
    out.append(to);
  }
  out.append(s.substr(i));
  return out;
}

int MaskedLines(std::string_view text) {
  int n = 0;
  size_t i = 0;
  for (;;) {
    size_t j = text.find('\n', i);
    // The last line is checked even without a trailing '\n', so empty text counts as one empty
    // line.
    std::string_view line = text.substr(i, j == std::string_view::npos ? j : j - i);
    if (RE2::PartialMatch(line, maskedSecretLineRe())) ++n;
    if (j == std::string_view::npos) return n;
    i = j + 1;
  }
}

}  // namespace

textFormat sniffText(std::string_view raw) {
  textFormat f;
  std::string_view body = raw;
  if (body.starts_with(kBOM)) {
    f.bom = true;
    body.remove_prefix(kBOM.size());
  }
  f.gbk = !util::ValidUTF8(body);
  // One CRLF anywhere marks the whole file as CRLF.
  f.crlf = raw.find("\r\n") != std::string_view::npos;
  return f;
}

bool decodesLosslessly(std::string_view raw) {
  if (raw.size() > 2 && raw.starts_with(kBOM)) raw.remove_prefix(kBOM.size());
  return util::ValidUTF8(raw) || util::DecodeGBK(raw).ok();
}

std::string decodeConfig(std::string_view raw) { return ReplaceAll(decodeText(raw), "\r\n", "\n"); }

Result<std::string> encodeConfig(const textFormat& format, std::string_view text) {
  std::string out(text);
  // Folding CRLF to LF first keeps an existing CRLF from becoming "\r\r\n": "a\r\nb\nc" becomes
  // "a\r\nb\r\nc".
  if (format.crlf) out = ReplaceAll(ReplaceAll(out, "\r\n", "\n"), "\n", "\r\n");
  if (format.gbk) {
    auto gbk = util::EncodeGBK(out);
    if (!gbk) {
      return ops::Errorf(400,
                         "原文件是 GBK 编码，新内容里有 GBK 表示不了的字（如表情符号），写不进去");
    }
    // The GBK result returns before the BOM step, so a GBK file never gets a BOM.
    return std::move(*gbk);
  }
  if (format.bom) return std::string(kBOM) + out;
  return out;
}

bool hasPlaceholder(std::string_view find) {
  for (auto p : kPlaceholders) {
    if (find.find(p) != std::string_view::npos) return true;
  }
  return RE2::PartialMatch(find, maskedSecretLineRe());
}

std::vector<std::string> newPlaceholders(std::string_view old_text, std::string_view next) {
  std::vector<std::string> out;
  for (auto p : kPlaceholders) {
    if (next.find(p) != std::string_view::npos && old_text.find(p) == std::string_view::npos) {
      out.emplace_back(p);
    }
  }
  // Masked lines are compared by count, so one more masked line than in the old text reports
  // "***".
  if (MaskedLines(next) > MaskedLines(old_text)) out.emplace_back("***");
  return out;
}

}  // namespace th::ops::catalog
