/*
 * Decodes the version manifest and a single version file from JSON into plain structs inside
 * DecodeDoc. It also answers order questions from a map of id to list position, where a lower
 * position means newer. staticJavaFor builds on newerOrEqualIdx to choose a Java major when a
 * version file names none.
 */
#include "mcsrc/manifest.h"

#include "mcsrc/decode.h"

namespace th::mcsrc {

using internal::DecodeDoc;
using internal::List;
using internal::MemberJson;
using internal::Str;

Result<Manifest> DecodeManifest(std::string_view bytes) {
  auto doc = util::ParseJSON(bytes);
  if (!doc) return doc.error();
  return DecodeDoc([&] {
    Manifest m;
    const Json& latest = MemberJson(*doc, "latest");
    m.Latest.Release = Str(latest, "release");
    m.Latest.Snapshot = Str(latest, "snapshot");
    for (const Json& v : List(*doc, "versions")) {
      m.Versions.push_back({.ID = Str(v, "id"),
                            .Type = Str(v, "type"),
                            .URL = Str(v, "url"),
                            .SHA1 = Str(v, "sha1"),
                            .ReleaseTime = Str(v, "releaseTime")});
    }
    return m;
  });
}

VersionIndex IndexManifest(const Manifest& m) {
  VersionIndex index;
  index.reserve(m.Versions.size());
  // A later duplicate id overwrites the earlier entry's position.
  for (size_t i = 0; i < m.Versions.size(); ++i) index[m.Versions[i].ID] = i;
  return index;
}

bool newerOrEqualIdx(const VersionIndex& index, std::string_view a, std::string_view b) {
  auto ia = index.find(std::string(a));
  auto ib = index.find(std::string(b));
  if (ia == index.end() || ib == index.end()) return false;
  // For example, "1.20.4" at position 3 and "1.20.1" at position 10 give 3 <= 10, which is true.
  // The same id compared with itself is also true.
  return ia->second <= ib->second;
}

int staticJavaFor(const VersionIndex& index, std::string_view id) {
  // Rows run from the newest threshold to the oldest, so the first match gives the highest major.
  // "1.19" fails "26.1" and "1.20.5" but passes "1.18", which gives 17.
  static constexpr struct {
    std::string_view threshold;
    int major;
  } kRows[] = {{"26.1", 25}, {"1.20.5", 21}, {"1.18", 17}, {"1.17", 16}};
  for (const auto& row : kRows) {
    if (newerOrEqualIdx(index, id, row.threshold)) return row.major;
  }
  return 8;
}

Result<VersionFile> ParseVersionFile(const Json& doc) {
  return DecodeDoc([&] {
    VersionFile f;
    f.JavaMajor = internal::Int(MemberJson(doc, "javaVersion"), "majorVersion");
    const Json& server = MemberJson(MemberJson(doc, "downloads"), "server");
    f.ServerURL = Str(server, "url");
    f.ServerSHA1 = Str(server, "sha1");
    return f;
  });
}

}  // namespace th::mcsrc
