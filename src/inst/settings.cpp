/*
 * Reads and writes an instance's settings record as ordered JSON. SettingsJSON builds the object
 * in a fixed key order, and EncodeSettings turns it into the file's bytes. SettingsFromJSON walks
 * a decoded object with a Binder, which matches keys without regard to letter case, skips nulls
 * and keeps only the first type or time error while the other members are still bound.
 * readSettingsFile chains these steps: read the file, drop a byte-order mark, parse, bind, then
 * require a non-empty name. CreatedAt passes through FormatCreatedAt and ParseCreatedAt, which map
 * the zero clock value to and from a year-one text.
 */
#include "inst/settings.h"

#include <fmt/format.h>

#include <cerrno>
#include <functional>

#include "util/files.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// Text written for a zero CreatedAt; ParseCreatedAt reads it back as the zero value because year 1
// lies outside the years it accepts.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Names the JSON type of a mismatched value for the error text; every type not listed here, null
// included, is reported as "number".
std::string TypeName(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::string:
      return "string";
    case OrderedJson::value_t::boolean:
      return "bool";
    case OrderedJson::value_t::array:
      return "array";
    case OrderedJson::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Binds JSON members into fields the way the settings file has always been read: keys
// matched without regard to letter case, later members overwrite earlier ones, null
// leaves a field alone, and the first type mismatch is remembered while binding goes on.
class Binder {
 public:
  // Only the first mismatch is kept, so the error names the earliest bad member in object order
  // while later members are still bound.
  void Mismatch(const OrderedJson& v, std::string_view field, std::string_view type) {
    if (err_.ok()) {
      err_ = Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(v),
                               field, type));
    }
  }

  void String(const OrderedJson& v, std::string_view field, std::string* out) {
    if (v.is_null()) return;
    if (!v.is_string()) return Mismatch(v, field, "string");
    *out = v.get<std::string>();
  }
  void Int(const OrderedJson& v, std::string_view field, int64_t* out) {
    if (v.is_null()) return;
    // Only integers pass: 3.5 is a mismatch, and an unsigned value above INT64_MAX such as
    // 9223372036854775808 is refused so that get<int64_t> cannot wrap it to a negative number.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      *out = v.get<int64_t>();
      return;
    }
    Mismatch(v, field, "int64");
  }
  void Bool(const OrderedJson& v, std::string_view field, bool* out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return Mismatch(v, field, "bool");
    *out = v.get<bool>();
  }
  void Strings(const OrderedJson& v, std::string_view field, std::vector<std::string>* out) {
    // Unlike the scalar binders, null empties the list instead of leaving it.
    if (v.is_null()) {
      out->clear();
      return;
    }
    if (!v.is_array()) return Mismatch(v, field, "[]string");
    out->clear();
    for (const auto& e : v) {
      std::string s;
      // A non-string element records a mismatch but still appends an empty string, so the list
      // keeps the array's length.
      String(e, field, &s);
      out->push_back(std::move(s));
    }
  }
  void Time(const OrderedJson& v, std::string_view field, util::SysTime* out) {
    if (v.is_null()) return;
    if (!v.is_string()) return Mismatch(v, field, "time");
    auto t = ParseCreatedAt(v.get<std::string>());
    // A malformed time shares the single error slot with type mismatches; whichever comes first is
    // reported, and the field keeps its old value.
    if (!t) {
      if (err_.ok()) err_ = t.error();
      return;
    }
    *out = *t;
  }
  // Calls `bind(key, value)` for each member; a non-object is a mismatch.
  void Object(const OrderedJson& v, std::string_view field, std::string_view type,
              const std::function<void(std::string_view, const OrderedJson&)>& bind) {
    if (v.is_null()) return;
    if (!v.is_object()) return Mismatch(v, field, type);
    // Members reach `bind` in object order, so when two keys differ only in letter case the later
    // one overwrites the earlier.
    for (const auto& [k, member] : v.items()) bind(k, member);
  }

  Status Take() { return err_; }

 private:
  Status err_;
};

// "XmxMB" and "xmxMb" bind the same field because ASCII letter case is ignored.
bool Is(std::string_view key, std::string_view name) { return util::EqualFoldASCII(key, name); }

void BindSchedule(Binder& b, const OrderedJson& v, Schedule* s) {
  b.Object(v, "policies.schedules", "Schedule", [&](std::string_view k, const OrderedJson& m) {
    if (Is(k, "type")) b.String(m, "policies.schedules.type", &s->Type);
    if (Is(k, "at")) b.String(m, "policies.schedules.at", &s->At);
    if (Is(k, "args")) b.String(m, "policies.schedules.args", &s->Args);
  });
}

void BindPolicies(Binder& b, const OrderedJson& v, Policies* p) {
  b.Object(v, "policies", "Policies", [&](std::string_view k, const OrderedJson& m) {
    if (Is(k, "crashRestart")) b.Bool(m, "policies.crashRestart", &p->CrashRestart);
    // Schedules follow the same rules as Strings: null clears the list, a non-array records a
    // mismatch and leaves the list, and an array replaces it whole.
    if (!Is(k, "schedules")) return;
    if (m.is_null()) {
      p->Schedules.clear();
      return;
    }
    if (!m.is_array()) return b.Mismatch(m, "policies.schedules", "[]Schedule");
    p->Schedules.clear();
    for (const auto& e : m) {
      Schedule s;
      // A non-object element still appends an empty Schedule, so positions match the array.
      BindSchedule(b, e, &s);
      p->Schedules.push_back(std::move(s));
    }
  });
}

}  // namespace

const Error& ErrSettingsNotExist() {
  static const Error kErr = Error::Fixed("instance.json 不存在");
  return kErr;
}

std::string FormatCreatedAt(util::SysTime t, std::optional<int> offset) {
  // The zero value is written as the fixed year-one text, whatever the offset.
  if (t == util::SysTime{}) return std::string(kZeroTime);
  return offset ? util::FormatRFC3339NanoAt(t, *offset) : util::FormatRFC3339Nano(t);
}

Result<util::SysTime> ParseCreatedAt(std::string_view text) {
  // The clock cannot hold years far from 1970; the zero time (year 1) and other such
  // values read as the zero value.
  if (text.size() >= 4) {
    int year = 0;
    bool digits = true;
    for (size_t i = 0; i < 4; ++i) {
      if (text[i] < '0' || text[i] > '9') digits = false;
      year = year * 10 + (text[i] - '0');
    }
    // For a four-digit year outside 1678 to 2261, the rest of the text is checked by parsing it
    // with 1970 put in front: "0001-01-01T00:00:00Z" is checked as "1970-01-01T00:00:00Z" and
    // gives the zero value, while a malformed tail still fails.
    if (digits && (year < 1678 || year > 2261)) {
      auto check = util::ParseRFC3339(fmt::format("1970{}", text.substr(4)));
      if (!check) return check.error();
      return util::SysTime{};
    }
  }
  return util::ParseRFC3339(text);
}

OrderedJson SettingsJSON(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  j["name"] = s.Name;
  j["core"] = s.Core;
  j["mc"] = s.MC;
  j["build"] = s.Build;
  j["javaMajor"] = s.JavaMajor;
  j["javaPath"] = s.JavaPath;
  j["xmxMb"] = s.XmxMB;
  j["xmsMb"] = s.XmsMB;
  j["launchTarget"] = s.LaunchTarget;
  // Only these optional keys are left out when empty; every other key is written even when it is
  // zero or empty.
  if (!s.ExtraJVM.empty()) j["extraJvm"] = s.ExtraJVM;
  if (!s.ConsoleEncoding.empty()) j["consoleEncoding"] = s.ConsoleEncoding;
  OrderedJson pol = OrderedJson::object();
  pol["crashRestart"] = s.Policies.CrashRestart;
  if (!s.Policies.Schedules.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& sc : s.Policies.Schedules) {
      OrderedJson e = OrderedJson::object();
      e["type"] = sc.Type;
      e["at"] = sc.At;
      if (!sc.Args.empty()) e["args"] = sc.Args;
      list.push_back(std::move(e));
    }
    pol["schedules"] = std::move(list);
  }
  j["policies"] = std::move(pol);
  // Uses the offset the time was read with, so a file keeps its zone when it is written again.
  j["createdAt"] = FormatCreatedAt(s.CreatedAt, s.CreatedAtOffset);
  if (s.Adopted) j["adopted"] = true;
  return j;
}

std::string EncodeSettings(const Settings& s) {
  return util::EscapeHTML(util::DumpIndented(SettingsJSON(s)));
}

Status SettingsFromJSON(const OrderedJson& j, Settings* out) {
  // A JSON null leaves the settings as they are and is not an error.
  if (j.is_null()) return Ok();
  Binder b;
  b.Object(j, "", "Settings", [&](std::string_view k, const OrderedJson& v) {
    if (Is(k, "name")) b.String(v, "name", &out->Name);
    if (Is(k, "core")) b.String(v, "core", &out->Core);
    if (Is(k, "mc")) b.String(v, "mc", &out->MC);
    if (Is(k, "build")) b.String(v, "build", &out->Build);
    if (Is(k, "javaMajor")) b.Int(v, "javaMajor", &out->JavaMajor);
    if (Is(k, "javaPath")) b.String(v, "javaPath", &out->JavaPath);
    if (Is(k, "xmxMb")) b.Int(v, "xmxMb", &out->XmxMB);
    if (Is(k, "xmsMb")) b.Int(v, "xmsMb", &out->XmsMB);
    if (Is(k, "launchTarget")) b.String(v, "launchTarget", &out->LaunchTarget);
    if (Is(k, "extraJvm")) b.Strings(v, "extraJvm", &out->ExtraJVM);
    if (Is(k, "consoleEncoding")) b.String(v, "consoleEncoding", &out->ConsoleEncoding);
    if (Is(k, "policies")) BindPolicies(b, v, &out->Policies);
    if (Is(k, "createdAt")) {
      b.Time(v, "createdAt", &out->CreatedAt);
      // The offset is taken from the raw text even when Time refused it; when no offset can be
      // read, the earlier CreatedAtOffset stays.
      if (v.is_string()) {
        auto offset = util::RFC3339Offset(v.get<std::string>());
        if (offset) out->CreatedAtOffset = *offset;
      }
    }
    if (Is(k, "adopted")) b.Bool(v, "adopted", &out->Adopted);
  });
  return b.Take();
}

Status readSettingsFile(const fs::path& file, Settings* out) {
  auto data = util::ReadFile(file);
  if (!data) {
    std::error_code ec;
    // Only a file confirmed absent (exists is false and reports no error) is wrapped with
    // ErrSettingsNotExist; a permission or other read failure is returned as it is.
    if (!fs::exists(file, ec) && !ec)
      return Error::Wrap(data.error().message(), ErrSettingsNotExist());
    return data.error();
  }
  std::string_view text = *data;
  if (text.size() > 2) text = util::StripBOM(text);
  auto j = util::ParseOrderedJSON(text);
  if (!j) return j.error();
  if (Status s = SettingsFromJSON(*j, out); !s) return s;
  // The name is checked after binding, so on this error `out` already holds every decoded field.
  if (out->Name.empty()) return Error("没有 name");
  return Ok();
}

Status readSettings(const fs::path& dir, Settings* out) {
  return readSettingsFile(dir / "instance.json", out);
}

}  // namespace th::inst
