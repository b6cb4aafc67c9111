#include "ops/args.h"

#include <cstdio>
#include <cstdlib>

#include "ops/raw_json.h"

namespace th::ops {

Status Args::Parse(Json* out) const {
  try {
    *out = Json::parse(text_);
  } catch (const std::exception& e) {
    // The plain reader refuses a whole document for a number beyond a double even where
    // a later member of the same name replaces it; read as the argument reader does
    // (the last member counts), such a text binds like its normal form.
    RawValue raw;
    if (!ParseRaw(text_, &raw, nullptr)) return Error(e.what());
    Json normal = Json::parse(EncodeRaw(raw), nullptr, false);
    if (normal.is_discarded()) return Error(e.what());
    *out = std::move(normal);
  }
  if (!out->is_object()) return Error("参数应为 JSON 对象");
  return Ok();
}

void to_json(OrderedJson& j, const Args& a) {
  RawValue v;
  j = ParseRaw(a.JSON(), &v, nullptr) ? ToJSON(v) : OrderedJson::object();
}

Args ArgsOf(const OrderedJson& value) {
  Result<std::string> text = util::DumpStrict(value);
  if (!text) bind_detail::AbortArgsOf(text.error().message());
  return Args(std::move(*text));
}

namespace bind_detail {

std::string MemberPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return parent + "." + std::string(key);
}

std::string ElementPath(const std::string& parent, size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

static std::string Name(const std::string& path) {
  return path.empty() ? "参数" : "参数 " + path + " ";
}

Error WrongKind(const std::string& path, std::string_view kind) {
  return Error(Name(path) + "应为" + std::string(kind));
}

Error OutOfRange(const std::string& path) { return Error(Name(path) + "超出范围"); }

void AbortArgsOf(const std::string& reason) {
  std::fprintf(stderr, "ops.ArgsOf: %s\n", reason.c_str());
  std::abort();
}

}  // namespace bind_detail
}  // namespace th::ops
