// The argument binder of every catalog operation and the small argument records that
// several operation groups share.
//
// Operations receive their arguments as one JSON object already checked against their
// schema; `bind` turns it into the operation's record with the registry's binding rules
// (ops/args.h: exact key matching, unknown members ignored, null and missing members
// leave the zero value). Any failure is an operation error with code 400 wrapping the
// decoder's message, and the caller returns it at once. Stateless; any thread.
#pragma once

#include <string>

#include "ops/args.h"
#include "ops/error.h"
#include "util/result.h"

namespace th::ops::catalog {

// Decodes `args` into a fresh T (T needs a FromArgs, see ops/args.h). Empty arguments
// give the zero record.
template <typename T>
Result<T> bind(const ops::Args& args) {
  T out{};
  if (Status s = args.Bind(&out); !s) return ops::Wrap(400, s.error());
  return out;
}

// {inst}: start, stop, kill, restart and the other single-server operations.
struct instArgs {
  std::string inst;
};
inline void FromArgs(ops::ArgReader& in, instArgs* out) { in.Get("inst", &out->inst); }

}  // namespace th::ops::catalog
