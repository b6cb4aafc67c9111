// The request target: the one form of it that reaches the guard, the router and every
// handler.
//
// A target is accepted only in origin form: a path that begins with "/", then an
// optional query ("*" is accepted for OPTIONS alone). Its path may not hide a second
// spelling of another path: no raw control byte or space, no empty segment ("//"), no "." or ".." segment, no
// percent-encoded "/", "\" or NUL, no malformed escape. Every other target (absolute
// form "http://host/...", a path without its leading "/", dot segments) is refused with
// 400 before any route is looked at, so the guard and the router always judge the same
// path. Pure functions; any thread.
#pragma once

#include <string_view>

namespace th::web {

// Whether `target` (path and query, as sent) is a request target this server accepts
// for `method`.
bool AcceptableTarget(std::string_view method, std::string_view target);

// The value of one hex digit of a percent escape, or -1.
int HexDigit(char c);

}  // namespace th::web
