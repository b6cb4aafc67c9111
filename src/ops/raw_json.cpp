#include "ops/raw_json.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/text.h"

namespace th::ops {
namespace {

// Floats are read as long double so that a number such as 1e400, which does not fit a
// double, still reaches the schema check (which refuses it with its own message) instead
// of failing the whole document.
using WideJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                      std::uint64_t, long double>;

// Builds the tree while the library's reader walks the text. The reader keeps its own
// state on the heap, and the depth check here stops it before the tree grows deeper
// than the limit, so no nesting in the input can exhaust the stack.
class Builder : public nlohmann::json_sax<WideJson> {
 public:
  Builder(RawParseError* err, const RawLimits& limits) : err_(err), limits_(limits) {}

  RawValue TakeRoot() { return std::move(root_); }

  bool null() override { return PutLeaf(RawValue{}); }
  bool boolean(bool b) override { return PutLeaf(RawValue::Bool(b)); }
  bool number_integer(number_integer_t v) override {
    // The reader reports "-0" as a signed zero integer; every other integer text is
    // the plain decimal form of its value (JSON allows no "+" and no leading zeros).
    return PutNumber(v == 0 ? std::string("-0") : std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return PutNumber(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return PutNumber(s); }
  bool string(string_t& s) override { return PutLeaf(RawValue::String(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (!Counted() || !Deeper()) return false;
    stack_.push_back(Frame{RawValue::Object(), {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    SortMembers(&stack_.back().value.members);
    return Close();
  }
  bool start_array(std::size_t) override {
    if (!Counted() || !Deeper()) return false;
    RawValue v;
    v.kind = RawValue::Kind::kArray;
    stack_.push_back(Frame{std::move(v), {}});
    return true;
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg[0] == '[') {
      size_t end = msg.find("] ");
      if (end != std::string::npos) msg.erase(0, end + 2);
    }
    err_->kind = done_ ? RawParseError::Kind::kTrailing : RawParseError::Kind::kSyntax;
    err_->message = std::move(msg);
    return false;
  }

 private:
  struct Frame {
    RawValue value;
    std::string key;
  };

  bool Deeper() {
    if (static_cast<int>(stack_.size()) < limits_.max_depth) return true;
    err_->kind = RawParseError::Kind::kTooDeep;
    err_->message = "JSON 嵌套太深";
    return false;
  }

  // Members are collected in the order written and sorted once when the object closes:
  // inserting each into its sorted place would cost time quadratic in their number. A
  // repeated name keeps its last value.
  static void SortMembers(std::vector<std::pair<std::string, RawValue>>* members) {
    std::stable_sort(members->begin(), members->end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto kept = members->begin();
    for (auto it = members->begin(); it != members->end(); ++it) {
      auto next = std::next(it);
      if (next != members->end() && next->first == it->first) continue;
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    members->erase(kept, members->end());
  }

  // Counts a value that is about to start, refusing one past the limits. An array or
  // object counts when it opens, so a refused document never holds more than the limits.
  bool Counted() {
    if (stack_.size() == 1 && stack_.back().value.kind == RawValue::Kind::kArray &&
        stack_.back().value.items.size() >= limits_.max_root_items) {
      err_->kind = RawParseError::Kind::kTooManyItems;
      err_->message = "JSON 数组太长";
      return false;
    }
    if (values_ < limits_.max_values) {
      ++values_;
      return true;
    }
    err_->kind = RawParseError::Kind::kTooManyValues;
    err_->message = "JSON 里的值太多";
    return false;
  }

  bool PutNumber(std::string text) {
    RawValue v;
    v.kind = RawValue::Kind::kNumber;
    v.text = std::move(text);
    return PutLeaf(std::move(v));
  }

  bool PutLeaf(RawValue v) { return Counted() && Put(std::move(v)); }

  bool Put(RawValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind == RawValue::Kind::kArray) {
      top.value.items.push_back(std::move(v));
    } else {
      top.value.members.emplace_back(std::move(top.key), std::move(v));
    }
    return true;
  }

  bool Close() {
    RawValue v = std::move(stack_.back().value);
    stack_.pop_back();
    return Put(std::move(v));
  }

  RawParseError* err_;
  const RawLimits& limits_;
  size_t values_ = 0;
  std::vector<Frame> stack_;
  RawValue root_;
  bool done_ = false;
};

void Encode(const RawValue& v, std::string* out) {
  switch (v.kind) {
    case RawValue::Kind::kNull:
      *out += "null";
      return;
    case RawValue::Kind::kBool:
      *out += v.boolean ? "true" : "false";
      return;
    case RawValue::Kind::kNumber:
      *out += v.text;
      return;
    case RawValue::Kind::kString:
      *out += QuoteJSON(v.text);
      return;
    case RawValue::Kind::kArray: {
      out->push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out->push_back(',');
        Encode(v.items[i], out);
      }
      out->push_back(']');
      return;
    }
    case RawValue::Kind::kObject: {
      out->push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out->push_back(',');
        *out += QuoteJSON(v.members[i].first);
        out->push_back(':');
        Encode(v.members[i].second, out);
      }
      out->push_back('}');
      return;
    }
  }
}

template <typename Members>
auto Lower(Members& members, std::string_view name) {
  return std::lower_bound(members.begin(), members.end(), name,
                          [](const auto& m, std::string_view n) { return m.first < n; });
}

}  // namespace

const RawValue* RawValue::Find(std::string_view name) const {
  auto it = Lower(members, name);
  if (it == members.end() || it->first != name) return nullptr;
  return &it->second;
}

void RawValue::Set(std::string name, RawValue value) {
  auto it = Lower(members, name);
  if (it != members.end() && it->first == name) {
    it->second = std::move(value);
    return;
  }
  members.insert(it, {std::move(name), std::move(value)});
}

bool RawValue::Erase(std::string_view name) {
  auto it = Lower(members, name);
  if (it == members.end() || it->first != name) return false;
  members.erase(it);
  return true;
}

bool ParseRaw(std::string_view text, RawValue* out, RawParseError* err, int max_depth) {
  return ParseRaw(text, out, err, RawLimits{.max_depth = max_depth});
}

bool ParseRaw(std::string_view text, RawValue* out, RawParseError* err, const RawLimits& limits) {
  RawParseError local;
  if (err == nullptr) err = &local;
  // JSON text is UTF-8 as a whole; checking it first gives one clear answer for bytes
  // that are broken inside or outside strings.
  if (!util::ValidUTF8(text)) {
    err->kind = RawParseError::Kind::kBadUTF8;
    err->message = "无效的 UTF-8 字符";
    return false;
  }
  Builder b(err, limits);
  bool ok = false;
  try {
    ok = WideJson::sax_parse(text, &b, WideJson::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    err->kind = RawParseError::Kind::kSyntax;
    err->message = e.what();
    return false;
  }
  if (!ok) return false;
  *out = b.TakeRoot();
  return true;
}

std::string EncodeRaw(const RawValue& v) {
  std::string out;
  Encode(v, &out);
  return out;
}

std::string QuoteJSON(std::string_view s) {
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

OrderedJson ToJSON(const RawValue& v) {
  switch (v.kind) {
    case RawValue::Kind::kNull:
      return nullptr;
    case RawValue::Kind::kBool:
      return v.boolean;
    case RawValue::Kind::kString:
      return v.text;
    case RawValue::Kind::kNumber: {
      // A number the reader's own value writes back to the same text stays a number;
      // anything else keeps its text as a raw leaf.
      OrderedJson n = OrderedJson::parse(v.text, nullptr, false);
      if (!n.is_discarded() && n.dump() == v.text) return n;
      return util::RawJSON(v.text);
    }
    case RawValue::Kind::kArray: {
      OrderedJson out = OrderedJson::array();
      for (const RawValue& item : v.items) out.push_back(ToJSON(item));
      return out;
    }
    case RawValue::Kind::kObject: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [name, member] : v.members) out[name] = ToJSON(member);
      return out;
    }
  }
  return nullptr;
}

}  // namespace th::ops
