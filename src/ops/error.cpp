/*
 * Wrap gives an error or a failed status a new code while keeping its message and cause; CodeOf
 * reads a code of 0 as 400.
 */
#include "ops/error.h"

namespace th::ops {

Error Wrap(int code, const Error& err) { return Error::Wrap(err.message(), err, code); }

Status Wrap(int code, const Status& s) {
  if (s.ok()) return s;
  return Wrap(code, s.error());
}

int CodeOf(const Error& err) {
  int c = err.code();
  return c == 0 ? 400 : c;
}

}  // namespace th::ops
