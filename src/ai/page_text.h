// The words of an HTML page a provider's gateway or proxy answers with instead of its
// error object ("502 Bad Gateway" pages, login walls), so that an error shows the text
// rather than the tags. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace th::ai {

// Whether `body` is an HTML page: it opens with a tag and names the document, its head
// or its body near the start.
bool IsHTMLPage(std::string_view body);

// The page's text: scripts, styles and comments left out, every tag a blank, the common
// character references decoded, runs of white space made one blank, the ends trimmed.
std::string PageText(std::string_view body);

}  // namespace th::ai
