// The package's stateless checks: may a server take part in music sharing, is Simple
// Voice Chat (SVC, mod id "voicechat") inside a jar and which version, where SVC keeps
// its server configuration and what it says, which Modrinth version of SVC to install,
// and the voice address rules.
//
// Every function is safe from any thread. Nothing here writes a file except
// writeVoiceHost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/props.h"
#include "musicshare/records.h"
#include "util/result.h"

namespace th::musicshare {

// The text of the confirmation that whole-system capture needs; Start refuses with it
// (code 409) until ConfirmSystem. Compared by identity.
extern const Error ErrSystemNotConfirmed;

// Whether the core at that game version can load the bridge mod, else why not.
std::pair<bool, std::string> supportOf(const std::string& core, const std::string& mc);
// The leading numbers of a game version ("1.20.5-pre1" → 1, 20, 5).
std::vector<int64_t> versionParts(std::string_view v);
// Whether game version a is older than b (a missing position counts as 0).
bool versionLess(std::string_view a, std::string_view b);

// The version of the `[[mods]]` table whose modId is `id`, and whether one was found.
std::pair<std::string, bool> tomlModVersion(std::string_view data, std::string_view id);

struct svcScan {
  bool isSVC = false;
  std::string version;
  std::string loader;  // "neoforge", "forge" or "fabric"
};
// Looks inside a jar; anything unreadable counts as not SVC.
svcScan scanJarForSVC(const std::filesystem::path& jar);

// <server>/config/voicechat/voicechat-server.properties
std::filesystem::path svcConfigPath(const std::filesystem::path& server_dir);
// SVC's voice port and address; defaults when the file cannot be read.
VoiceConfig readVoiceConfig(const std::filesystem::path& server_dir);

// The version to install out of Modrinth's list: a release before a beta before an
// alpha, then the newest; the first of equals. Only versions for exactly that loader and
// game version that have a file count.
std::optional<mrVersion> pickSVC(const std::vector<mrVersion>& versions, const std::string& loader,
                                 const std::string& mc);

// The example in the message of an invalid voice address.
inline constexpr std::string_view kVoiceHostExample = "voice.example.com:12345";
// An empty text, or a host name or address with an optional port; else why not.
Status ValidVoiceHost(std::string_view text);
// Sets voice_host in `props` and replaces the file at `path`, keeping the file as it
// was in path + ".bak" first.
Status writeVoiceHost(const std::filesystem::path& path, bridge::Props props,
                      std::string_view value);

}  // namespace th::musicshare
