// The one error type of the project.
//
// An Error carries a complete Simplified Chinese sentence for the user, an optional
// numeric code in the range of HTTP statuses (0 = none), an optional hint, and an
// optional cause. Wrapping keeps the cause so that callers can ask whether a chain
// holds one of the few fixed error values (compared by identity, see Is()).
//
// Errors are plain values; they are cheap to copy (the cause is shared).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace th {

// Structured data that an error carries for the code that made it (for example the
// list of every failed download attempt). Readers look it up with DetailOf<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  // A fixed error value: an Error that other errors are compared against with Is().
  // Two fixed errors with the same text are still different values.
  static Error Fixed(std::string message, int code = 0);

  // A new error whose text is `message` (usually already containing the cause's
  // text, as "%w" formatting would) and whose cause is `cause`.
  static Error Wrap(std::string message, const Error& cause, int code = 0);

  const std::string& message() const { return message_; }
  // The code of this error, else of the first coded error in the chain, else 0.
  int code() const;
  // The first non-empty hint in the chain.
  std::string hint() const;
  const Error* cause() const { return cause_.get(); }

  Error& WithCode(int code) {
    code_ = code;
    return *this;
  }
  Error& WithHint(std::string hint) {
    hint_ = std::move(hint);
    return *this;
  }

  Error& WithDetail(std::shared_ptr<const ErrorDetail> detail) {
    detail_ = std::move(detail);
    return *this;
  }
  // The first detail of type T in the chain, or nullptr.
  template <typename T>
  const T* DetailOf() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

  // True when this error or one of its causes is the fixed value `target`.
  bool Is(const Error& target) const;

 private:
  std::string message_;
  int code_ = 0;
  std::string hint_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const int> identity_;  // set only on fixed values
};

// The error of work stopped through its stop token.
extern const Error ErrCanceled;

// fmt-style construction: Errorf("没有这个服务器: {}", name).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace th

template <>
struct fmt::formatter<th::Error> : fmt::formatter<std::string_view> {
  auto format(const th::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
