// The server folder scanner: looks at a folder holding a Minecraft server that this
// program did not make and works out, without writing anything, every way it can be
// launched (ranked, best first), its core, game version and build, the Java major, heap
// and JVM options to carry over, its port, whether a world and an accepted EULA are
// there, whether the program managed it before, a suggested name and notes for the
// user. Adoption and the ready-made server import scan with it.
//
// Every read is bounded (see server_jar.h and start_scripts.h); a file that is missing
// or odd contributes nothing. Stateless; scans may run on any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inst/server_jar.h"
#include "inst/settings.h"
#include "util/json.h"
#include "util/result.h"

namespace th::inst {

// What a scan found. JSON keys (AdoptScanJSON) in the comments, in their order.
struct AdoptScan {
  std::string Dir;                    // "dir": the folder as passed in
  std::string Name;                   // "name": suggested server name
  std::string Core;                   // "core": of the chosen candidate; may be empty
  std::string MC;                     // "mc": may be empty
  std::string Build;                  // "build": may be empty
  std::string LaunchTarget;           // "launchTarget": of the chosen candidate
  std::vector<AdoptTarget> Targets;   // "targets": every candidate, best first
  int64_t JavaMajor = 0;              // "javaMajor": 0 when unknown
  int64_t XmxMB = 0;                  // "xmxMb": 0 when the folder names no heap
  std::vector<std::string> ExtraJVM;  // "extraJvm": JVM options to carry over
  int64_t Port = 0;                   // "port": server-port; 0 when absent or no number
  bool EULA = false;                  // "eula": eula.txt accepts the EULA
  bool HasWorld = false;              // "hasWorld": the level-name folder exists inside
  bool Managed = false;               // "managed": a readable instance.json(.bak)
  std::vector<std::string> Notes;     // "notes": remarks for the user

  // Not in JSON: the settings of the folder's "instance.json", else of
  // "instance.json.bak"; and the folder key an adoption reserved.
  std::optional<Settings> prev;
  std::string key;
};

OrderedJson AdoptScanJSON(const AdoptScan& s);

// Scans an absolute folder the caller has checked. The only error is noServerErr's,
// when the folder has no launch candidate.
Result<AdoptScan> scanServerDir(const std::string& dir);

// Why `dir` holds no server: names up to five sub-folders that look like servers, or
// says that neither a launchable jar nor the installers' libraries folder is there.
Error noServerErr(const std::string& dir);

// Whether the folder holds eula.txt, libraries, instance.json, velocity.toml,
// server.properties or a jar (names in any letter case).
bool looksLikeServer(const std::string& dir);

// The earlier settings' valid name, else the folder's last element without the
// characters names may not hold (at most 36 characters), else "我的服务器".
std::string suggestName(const AdoptScan& s, const std::string& dir);

// The game version "logs/latest.log" names (the server's start line, else Forge's
// launch arguments); empty when none.
std::string mcFromLogs(const std::string& dir);

// The newest game version of ".fabric/server/*-server.jar", else of the folders under
// "versions"; empty when none.
std::string mcFromLayout(const std::string& dir);

// A copy of `list` followed by each addition not yet in the result (exact text).
std::vector<std::string> mergeArgs(const std::vector<std::string>& list,
                                   const std::vector<std::string>& additions);

}  // namespace th::inst
