// The records of the mod cart: a project in a cart (Item), an uploaded jar (LocalFile),
// a project Add left out (Skipped), the limits, and the package's error helpers.
//
// Errors of this package are th::Error values with an HTTP-like code (400, 404, 409,
// 413, 500 or 502); the operations pass the code on. Messages never show a file path of
// the service: file-system causes are quoted through noPath.
//
// Plain values and pure functions; safe on any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::modcart {

// The most entries of one owner, projects and uploaded files counted together.
inline constexpr int kMaxEntries = 50;
// The most project ids one Add takes.
inline constexpr int kMaxAddIDs = 50;

// One Modrinth project in a cart.
struct Item {
  std::string ProjectID;  // unique within a cart
  std::string Slug;
  std::string Title;
  std::string Icon;     // icon URL; may be empty
  std::string Kind;     // Modrinth project type, "mod" or "plugin"
  std::string License;  // Modrinth licence id; may be empty
  util::SysTime AddedAt;

  bool operator==(const Item&) const = default;
};

// One uploaded jar, staged under its SHA-1 until it is installed (see staged.cpp).
struct LocalFile {
  std::string SHA1;      // 40 lower-case hex digits; unique within an owner's list
  std::string FileName;  // the name the jar gets in the server
  int64_t Size = 0;
  std::string Title;
  std::string ModID;    // may be empty
  std::string Version;  // may be empty
  std::string Loader;   // "unknown" when the jar names none
  util::SysTime AddedAt;
  // The owner key; set on the copies the service hands out, never stored.
  std::string inst;

  bool operator==(const LocalFile&) const = default;
};

// A project Add did not put into the cart, and why.
struct Skipped {
  std::string ProjectID;  // the project id, or the text as given when Modrinth has none
  std::string Title;      // may be empty
  std::string Reason;

  bool operator==(const Skipped&) const = default;
};

// JSON forms: Item {projectId, slug, title, icon?, kind, license?, addedAt}; LocalFile
// {sha1, fileName, size, title, modId?, version?, loader, addedAt} (keys marked ? are left
// out when empty, `inst` never appears); Skipped {projectId, title?, reason}. Times are
// UTC RFC 3339 with as many fractional digits as needed.
void to_json(OrderedJson& j, const Item& item);
void to_json(OrderedJson& j, const LocalFile& file);
void to_json(OrderedJson& j, const Skipped& skipped);

// An error with that code whose message is the formatted text.
template <typename... A>
Error errorf(int code, fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...), code);
}

// The same with `cause` kept as the cause (callers can still test for it).
template <typename... A>
Error wrapf(int code, const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<A>(args)...), cause, code);
}

// True when `err` is, or wraps, an error with code 404.
bool IsNotFound(const Error& err);

// `title`, or `id` when the title is empty.
std::string orID(const std::string& title, const std::string& id);

// The part of a file-system error worth showing: for an error written as
// "<op> <path>: <reason>" (this package's file errors) or "没能读取 <path>：<reason>" and
// "没能保存 <path>：<reason>" (util's) the reason alone, else the error itself. So
// messages never show the service's paths.
Error noPath(const Error& err);

// A file-system error in the form noPath understands: "<op> <path>: <strerror(errnum)>".
Error pathError(std::string_view op, const std::string& path, int errnum);

// The lower-case hex SHA-1 of the file's content, or the error of opening or reading it.
Result<std::string> fileSHA1(const std::string& path);

}  // namespace th::modcart
