// Outside links: the page of the desktop window hands every link to another site to the
// host, which checks the text again and opens it in the user's default browser.
//
// The check is strict on purpose: the text goes to another program, so only printable
// ASCII http and https addresses with a host name pass. The opener is started with an
// argument vector, never through a shell. Each accepted link is opened on a thread of
// its own that lives only for the opener; a failure there is logged and handed to the
// caller's callback on that thread. Safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::platform {

inline constexpr size_t kMaxOutsideURLBytes = 8192;

// The text itself when it may be opened; otherwise the reason, one of "地址是空的",
// "地址太长", "地址里有空格、引号或别的不该出现的字符", "地址的格式不对",
// "只能打开 http 或 https 开头的网址", "网址里没有主机名" (checked in that order).
Result<std::string> CheckExternalURL(std::string_view text);

// Writes every "%" that does not start a two-hex-digit escape as "%25", so that a URL
// parser accepts what a browser would: "100%" → "100%25", "%zz" → "%25zz", "%2F" stays.
std::string EscapeStrayPercent(std::string_view text);

// The page script that reports a late failure: calls window.__thOpenURLFailed with the
// message as a JSON string, only when the page defined that function.
std::string OpenURLFailedJS(std::string_view message);

// Runs `opener` (a program looked up in PATH, or a path) with `url` as its one argument
// and waits for it. Errors: it cannot be started, or it ends with another status than 0
// ("系统没能打开它（<opener> 退出码 N）").
Status RunOpener(const std::string& url, const std::string& opener);

// Checks `text`; a refused text is logged ("不打开页面交来的地址 "…"：<reason>") and
// its reason returned, and `on_fail` is not called. An accepted one is opened by
// RunOpener on a new thread and Ok is returned at once; a failure there is logged as
// "用默认浏览器打开 <url> 失败：<cause>" and, when `on_fail` is set, handed to it. When
// no thread can be started the same error is logged and returned, and `on_fail` is not
// called.
using OpenFailFunc = std::function<void(const Error&)>;
Status OpenExternalURL(std::string_view text, OpenFailFunc on_fail,
                       const std::string& opener = "xdg-open");

}  // namespace th::platform
