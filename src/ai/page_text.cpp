/*
 * Recognises an HTML page by how it opens, and reduces one to plain text through a fixed sequence
 * of RE2 replacements: hidden content first, then tags, then character references, then white
 * space. The order matters. Removing scripts and styles before tags keeps their code out of the
 * text, and decoding references after tags keeps a decoded "&lt;" from being read as a tag.
 */
#include "ai/page_text.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "util/text.h"

namespace th::ai {

bool IsHTMLPage(std::string_view body) {
  static constexpr std::array<std::string_view, 5> kOpenings = {"<!doctype html", "<html", "<head",
                                                                "<body", "<title"};
  body = util::TrimSpace(body);
  if (!body.starts_with('<')) return false;
  // Only the first 1024 bytes are lowered and searched, so an opening tag that appears further
  // down does not count.
  const std::string head = util::ToLowerASCII(body.substr(0, 1024));
  return std::any_of(kOpenings.begin(), kOpenings.end(),
                     [&](std::string_view tag) { return head.find(tag) != std::string::npos; });
}

std::string PageText(std::string_view body) {
  static const RE2 hidden(R"((?is)<script\b.*?</script\s*>|<style\b.*?</style\s*>|<!--.*?-->)");
  // The closing '>' is optional, so a tag cut off at the end of the body is also removed.
  static const RE2 tag(R"(<[^>]*>?)");
  // The references a gateway's page uses; "&amp;" last, so that "&amp;lt;" stays "&lt;".
  static const std::array<std::pair<RE2, std::string_view>, 6> kReferences = {{
      {"&nbsp;", " "},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&amp;", "&"},
  }};
  static const RE2 blank(R"(\s+)");
  std::string text(body);
  RE2::GlobalReplace(&text, hidden, " ");
  RE2::GlobalReplace(&text, tag, " ");
  for (const auto& [ref, ch] : kReferences) RE2::GlobalReplace(&text, ref, ch);
  RE2::GlobalReplace(&text, blank, " ");
  return std::string(util::TrimSpace(text));
}

}  // namespace th::ai
