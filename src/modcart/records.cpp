/*
 * Turns the cart's records into their JSON forms and holds the package's error helpers: a 404 test
 * over a cause chain, the removal of file paths from file-system error messages, and a file's
 * SHA-1. The to_json functions write their keys in a fixed order and pass the optional ones
 * through PutText.
 */
#include "modcart/records.h"

#include <re2/re2.h>

#include "modcart/json_fields.h"
#include "util/crypto.h"
#include "util/files.h"

namespace th::modcart {

namespace {

std::string timeText(util::SysTime t) { return util::FormatRFC3339NanoAt(t, 0); }

}  // namespace

void to_json(OrderedJson& j, const Item& item) {
  j = OrderedJson::object();
  j["projectId"] = item.ProjectID;
  j["slug"] = item.Slug;
  j["title"] = item.Title;
  PutText(j, "icon", item.Icon);
  j["kind"] = item.Kind;
  PutText(j, "license", item.License);
  j["addedAt"] = timeText(item.AddedAt);
}

void to_json(OrderedJson& j, const LocalFile& file) {
  j = OrderedJson::object();
  j["sha1"] = file.SHA1;
  j["fileName"] = file.FileName;
  j["size"] = file.Size;
  j["title"] = file.Title;
  PutText(j, "modId", file.ModID);
  PutText(j, "version", file.Version);
  j["loader"] = file.Loader;
  j["addedAt"] = timeText(file.AddedAt);
}

void to_json(OrderedJson& j, const Skipped& skipped) {
  j = OrderedJson::object();
  j["projectId"] = skipped.ProjectID;
  PutText(j, "title", skipped.Title);
  j["reason"] = skipped.Reason;
}

bool IsNotFound(const Error& err) {
  // Walks the whole cause chain, so a 404 wrapped by wrapf under another code still counts.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() == 404) return true;
  }
  return false;
}

std::string orID(const std::string& title, const std::string& id) {
  return title.empty() ? id : title;
}

Error noPath(const Error& err) {
  // "<op> <path>: <reason>": the reason is what follows the last ": " (system error
  // texts hold none, paths may).
  static const RE2 kPathError(R"(^(?:open|read|write|close|sync|chmod|rename|link|remove|)"
                              R"(mkdir|stat|lstat|create|copy|list) .+: ([^:]+)$)");
  // util's file errors: "没能读取 <path>：<reason>", "没能保存 <path>：<reason>".
  static const RE2 kFileError(R"(^没能(?:读取|保存) .+：([^：]+)$)");
  std::string reason;
  // The capture is the text after the last separator: "open /srv/x/cart.json: No such file or
  // directory" becomes "No such file or directory". A message matching neither pattern is returned
  // unchanged.
  if (RE2::FullMatch(err.message(), kPathError, &reason)) return Error(reason);
  if (RE2::FullMatch(err.message(), kFileError, &reason)) return Error(reason);
  return err;
}

Error pathError(std::string_view op, const std::string& path, int errnum) {
  // Writes the same "<op> <path>: <reason>" shape that kPathError matches, so noPath can later
  // strip the path.
  return Error(fmt::format("{} {}: {}", op, path, util::ErrnoText(errnum)));
}

Result<std::string> fileSHA1(const std::string& path) {
  return util::FileHashHex(util::Digest::kSHA1, path);
}

}  // namespace th::modcart
