// Putting the companion mod and its two server-side mods (PlayerEngine, Architectury
// API) into a server's mods folder, and how far a folder is from a working install.
//
// The view (InstallView) reads the folder afresh each time and never fails; the plan
// (Service::PreviewInstall) lists what an install would write, download and delete; the
// install (Service::Install) does it. The companion jar comes from the program (jar.h);
// each dependency is downloaded from Modrinth: the pinned tested file first, a release
// matching the manifest's rules only when the pinned file is gone (404/410). Only
// verified bytes reach the folder: the embedded jar's size and SHA-256, a download's
// size and SHA-512 (from the Modrinth CDN host over https, also after redirects), the
// downloaded jar's own mod id and version, and a read-back of every written file.
// Disabled files (".disabled") are never touched. The service serialises installs and
// settings changes of one server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "companion/jar.h"
#include "modinfo/modinfo.h"
#include "util/json.h"
#include "util/result.h"

namespace th::companion {

struct ModFile {
  std::string File, Version;
  bool Disabled = false;
  bool Keep = false;  // an install leaves the file alone
};

struct ModStatus {
  std::string ID, Name;
  std::string Kind;   // "companion" or "dependency"
  std::string State;  // "missing", "outdated", "inrange" (dependencies) or "ok"
  std::string Version, Want, Range, File;
  int64_t Size = 0;
  std::vector<ModFile> Files;
  std::string License, Page;
};

struct InstallView {
  bool Supported = false;
  // False when this build embeds no companion jar at all (jar::ErrNotInBuild).
  bool InBuild = true;
  std::string Reason, Loader, MC, LoaderWarn;
  int Java = 0;
  std::vector<ModStatus> Mods;
  bool Ready = false, Needed = false;
  int64_t Download = 0;
};

struct ClientMod {
  std::string ID, Name, Version, File;
  bool Required = false;
  std::string Page, License;
};

struct InstallPlan {
  std::string Inst;
  std::vector<std::string> Write, Download, Remove;
  int64_t Bytes = 0;
  bool Running = false, Noop = false;
  // Not shown: the run state, every mod file found ("、"-joined, "无" for none), the view.
  std::string Status, Files;
  InstallView View;
};

struct InstallResult {
  std::vector<std::string> Installed, Removed, Fallback;
  bool Restart = false;
  InstallView Install;
};

OrderedJson ToJson(const ModFile& f);
OrderedJson ToJson(const ModStatus& m);
OrderedJson ToJson(const InstallView& v);
OrderedJson ToJson(const ClientMod& c);
OrderedJson ToJson(const InstallPlan& p);
OrderedJson ToJson(const InstallResult& r);

// The pinned file is gone (404 or 410); compared by identity.
extern const Error errGone;
extern const Error errRunningReplace;

// Where installation reaches Modrinth: the API base, the CDN base and the web site.
struct ModrinthBases {
  std::string API, CDN, Web;
};

// The jar for that core and game version, or the reason text why there is none.
struct Target {
  const jar::Jar* Jar = nullptr;
  std::string Reason;
};
Target supported(const jar::Manifest& m, const std::string& core, const std::string& mc);
// The mod entries of `mods` for `j`: the companion first, then each dependency.
Result<std::vector<ModStatus>> inspect(const jar::Manifest& m, const std::string& mods,
                                       const jar::Jar& j, const std::string& web);
std::vector<ClientMod> clientMods(const jar::Manifest& m, const jar::Jar& j,
                                  const std::string& web);

bool isOurs(const std::string& modID, const modinfo::Mod& mod);
bool contains(const std::vector<std::string>& list, const std::string& s);
std::string loaderOf(const std::string& core);
std::string loaderName(const std::string& id);
std::string modrinthPage(const std::string& web, const jar::Dependency& d);
jar::Dependency depByID(const jar::Jar& j, const std::string& modID);
bool hasEnabled(const std::vector<ModFile>& files);
bool overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::string sha512Hex(std::string_view bytes);

// A check of the temporary file before it takes its name.
using JarCheck = std::function<Status(const std::string& tempPath)>;
// Writes `bytes` as mods/<name> through ".<name>.part", read back and checked first.
Status placeJar(const std::string& mods, const std::string& name, std::string_view bytes,
                const JarCheck& check = nullptr);
// The downloaded jar must declare the dependency's mod id and a version that `accept`
// takes; `want` names the wanted version in the refusal.
JarCheck checkModsToml(const jar::Dependency& d, std::function<bool(const std::string&)> accept,
                       const std::string& want);

// The URL of `raw` is https on the host of `base` (ports ignored).
bool onHost(const std::string& raw, const std::string& base);

}  // namespace th::companion
