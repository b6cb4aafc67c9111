/*
 * Each of code, hint and Is follows cause_ from this error outward and takes the first match.
 */
#include "util/error.h"

namespace th {

const Error ErrCanceled = Error::Fixed("操作已取消");

Error Error::Fixed(std::string message, int code) {
  Error e(std::move(message), code);
  // Each fixed value gets its own new allocation as its identity; copies share it, so a copy still
  // matches with Is.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

Error Error::Wrap(std::string message, const Error& cause, int code) {
  Error e(std::move(message), code);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

int Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

std::string Error::hint() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (!e->hint_.empty()) return e->hint_;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  // An error that is not a fixed value matches nothing, not even itself.
  if (!target.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

}  // namespace th
