// Coded errors of the operation layer.
//
// Errors that cross the operation layer carry an HTTP status number. They are th::Error
// values (the project's one error type): the code lives on the error, the cause stays
// reachable (so Is() tests and hints pass through), and the message of a wrapping error
// is its cause's message. An error without any code counts as 400.
//
// Codes used here: 400 bad arguments or missing acknowledgement, 403 access refused,
// 404 unknown operation or proposal, 409 proposal invalidated, 410 proposal expired.
#pragma once

#include <fmt/format.h>

#include <string>

#include "util/error.h"
#include "util/result.h"

namespace th::ops {

using Error = th::Error;

// An error with that code and a formatted message: Errorf(404, "未知操作：{}", name).
template <typename... A>
Error Errorf(int code, fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...), code);
}

// The "%w" form: a formatted message with `cause` kept as the cause.
template <typename... A>
Error Wrapf(int code, const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<A>(args)...), cause, code);
}

// `err` with that code; the message stays the cause's message.
Error Wrap(int code, const Error& err);
// The same for a status: success stays success.
Status Wrap(int code, const Status& s);

// The first code met from the outside in; 400 when there is none.
int CodeOf(const Error& err);

}  // namespace th::ops
