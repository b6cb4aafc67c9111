/*
 * Decodes the project services' JSON documents into plain records, one Parse function per kind of
 * document. Each Parse function does its reading inside DecodeDoc. A DecodeFailure thrown by the
 * member helpers, or by the checks here, therefore becomes one error for the whole document, and
 * nothing partial is returned. The unnamed helpers Strings, ReadFillBuild and ReadFabricList are
 * shared by several parsers and throw instead of returning errors. They must only run inside a
 * DecodeDoc lambda.
 */
#include "mcsrc/documents.h"

#include "mcsrc/decode.h"
#include "util/clock.h"

namespace th::mcsrc {

using internal::Bool;
using internal::DecodeDoc;
using internal::DecodeFailure;
using internal::Int;
using internal::List;
using internal::MemberJson;
using internal::Str;

namespace {

// Null items become empty strings, so positions stay aligned; ["1.20", null] gives {"1.20", ""}.
// Any other non-string item fails the document.
std::vector<std::string> Strings(const Json& list) {
  std::vector<std::string> out;
  for (const Json& v : list) {
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!v.is_string()) throw DecodeFailure("列表项应为字符串");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A missing or null downloads member gives an empty map, with entries keyed by member name. A
// missing checksums object gives an empty SHA256, because MemberJson returns null and Str reads
// null as "".
fillBuild ReadFillBuild(const Json& b) {
  fillBuild out;
  out.ID = Int(b, "id");
  out.Channel = Str(b, "channel");
  const Json& downloads = MemberJson(b, "downloads");
  if (!downloads.is_null()) {
    if (!downloads.is_object()) throw DecodeFailure("downloads 应为对象");
    for (const auto& [name, d] : downloads.items()) {
      // A download entry that is neither an object nor null throws through MemberJson inside Str.
      out.Downloads[name] = {.Name = Str(d, "name"),
                             .URL = Str(d, "url"),
                             .Size = Int(d, "size"),
                             .SHA256 = Str(MemberJson(d, "checksums"), "sha256")};
    }
  }
  return out;
}

// With nested set, each entry's loader object is read. An entry without one yields Version "" and
// Stable false rather than an error.
std::vector<fabricVersion> ReadFabricList(const Json& list, bool nested) {
  std::vector<fabricVersion> out;
  for (const Json& e : list) {
    const Json& v = nested ? MemberJson(e, "loader") : e;
    out.push_back({.Version = Str(v, "version"), .Stable = Bool(v, "stable")});
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> ParseFillVersions(const Json& doc) {
  return DecodeDoc([&] {
    std::vector<std::string> ids;
    // An entry lacking a version object contributes an empty id rather than failing.
    for (const Json& v : List(doc, "versions")) ids.push_back(Str(MemberJson(v, "version"), "id"));
    return ids;
  });
}

Result<fillBuild> ParseFillBuild(const Json& doc) {
  return DecodeDoc([&] { return ReadFillBuild(doc); });
}

Result<std::vector<fillBuild>> ParseFillBuilds(const Json& doc) {
  return DecodeDoc([&] {
    std::vector<fillBuild> out;
    // With no key, List takes the document itself, so a null document reads as an empty build
    // list.
    for (const Json& b : List(doc)) out.push_back(ReadFillBuild(b));
    return out;
  });
}

Result<std::vector<std::string>> ParseProjectVersions(const Json& doc) {
  return DecodeDoc([&] { return Strings(List(doc, "versions")); });
}

Result<purpurVersion> ParsePurpurVersion(const Json& doc) {
  return DecodeDoc([&] {
    const Json& builds = MemberJson(doc, "builds");
    return purpurVersion{.Latest = Str(builds, "latest"), .All = Strings(List(builds, "all"))};
  });
}

Result<std::string> ParsePurpurMD5(const Json& doc) {
  return DecodeDoc([&] { return Str(doc, "md5"); });
}

Result<std::vector<leavesBuild>> ParseLeavesBuilds(const Json& doc) {
  return DecodeDoc([&] {
    std::vector<leavesBuild> out;
    for (const Json& b : List(doc, "builds")) {
      const Json& app = MemberJson(MemberJson(b, "downloads"), "application");
      out.push_back({.Build = Int(b, "build"),
                     .Channel = Str(b, "channel"),
                     .AppName = Str(app, "name"),
                     .AppSHA256 = Str(app, "sha256")});
    }
    return out;
  });
}

Result<std::vector<fabricVersion>> ParseFabricVersions(const Json& doc) {
  return DecodeDoc([&] { return ReadFabricList(List(doc), false); });
}

Result<std::vector<fabricVersion>> ParseFabricLoaders(const Json& doc) {
  return DecodeDoc([&] { return ReadFabricList(List(doc), true); });
}

Result<std::map<std::string, std::string>> ParseForgePromos(const Json& doc) {
  return DecodeDoc([&] {
    std::map<std::string, std::string> promos;
    const Json& p = MemberJson(doc, "promos");
    // Null or absent promos gives an empty map; a single non-string value fails the whole
    // document.
    if (p.is_null()) return promos;
    if (!p.is_object()) throw DecodeFailure("promos 应为对象");
    for (const auto& [key, value] : p.items()) {
      if (!value.is_string()) throw DecodeFailure("promos 的值应为字符串");
      promos[key] = value.get<std::string>();
    }
    return promos;
  });
}

Result<std::vector<forgeBuild>> ParseForgeBuilds(const Json& doc) {
  return DecodeDoc([&] {
    std::vector<forgeBuild> out;
    for (const Json& b : List(doc)) {
      forgeBuild fb{
          .Build = Int(b, "build"), .Version = Str(b, "version"), .McVersion = Str(b, "mcversion")};
      // A build with no files member gets an empty Files list.
      for (const Json& f : List(b, "files")) {
        fb.Files.push_back(
            {.Format = Str(f, "format"), .Category = Str(f, "category"), .Hash = Str(f, "hash")});
      }
      out.push_back(std::move(fb));
    }
    return out;
  });
}

Result<std::vector<std::string>> ParseStringList(const Json& doc) {
  return DecodeDoc([&] { return Strings(List(doc)); });
}

Result<std::vector<neoEntry>> ParseNeoEntries(const Json& doc) {
  return DecodeDoc([&] {
    std::vector<neoEntry> out;
    for (const Json& e : List(doc)) {
      out.push_back({.Version = Str(e, "version"),
                     .RawVersion = Str(e, "rawVersion"),
                     .McVersion = Str(e, "mcversion"),
                     .InstallerPath = Str(e, "installerPath")});
    }
    return out;
  });
}

Result<std::vector<std::string>> ParseMohistVersions(const Json& doc) {
  return DecodeDoc([&] {
    std::vector<std::string> out;
    for (const Json& v : List(doc)) out.push_back(Str(v, "name"));
    return out;
  });
}

Result<std::vector<mohistBuild>> ParseMohistBuilds(const Json& doc) {
  return DecodeDoc([&] {
    std::vector<mohistBuild> out;
    for (const Json& b : List(doc)) {
      mohistBuild mb{.ID = Int(b, "id"),
                     .FileSHA256 = Str(b, "file_sha256"),
                     .BuildDate = Str(b, "build_date")};
      // An empty build_date is accepted; a non-empty one must parse, and one bad date fails the
      // entire list, not just that build.
      if (!mb.BuildDate.empty() && !util::ParseRFC3339(mb.BuildDate).ok()) {
        throw DecodeFailure("build_date 不是 RFC 3339 时间: " + mb.BuildDate);
      }
      out.push_back(std::move(mb));
    }
    return out;
  });
}

}  // namespace th::mcsrc
