// Takes user names and passwords out of the URLs in a text before the text is shown,
// logged or stored. The download client passes every text of libcurl and every URL it
// puts into an error through it, so that a proxy setting or a link written as
// "http://user:password@host/" never reaches the page, the task log or the operation log.
// Pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace th::util {

// What stands between a URL's "://" and the last "@" of its host part becomes "***":
// "Get \"http://alice:pw@h:8080/x\"" → "Get \"http://***@h:8080/x\"". A URL is a run of
// text up to a blank or a quote; between a pair of quotes on one line the whole quoted
// text counts (libcurl quotes a proxy setting as written, blanks in a password too). A
// word that begins with a user part without a scheme ("alice:pw@host") is masked the
// same way. The host part ends at "/", "?" or "#"; an "@" after it (a path's "@scope")
// is left alone.
//
// `written`, when it holds an "@", is a setting the text may quote as it was written (a
// proxy setting, even one that does not parse as a URL, a "/" in its password for
// example): every copy of it is masked up to its last "@" first.
//
// Masked once more without `written`, the result stays the same; valid UTF-8 stays
// valid UTF-8.
std::string HideURLCredentials(std::string_view text, std::string_view written = {});

}  // namespace th::util
