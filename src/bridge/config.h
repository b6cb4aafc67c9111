// The voice-bridge mod's configuration file, "config/tarnhold/duravuravad.properties" in
// a server folder: the mod listens on 127.0.0.1 at its port for the program's music
// link and expects its token. Reading it (the link reads it before every attempt, other
// links read its port so that no two mods of one server share one), judging it, making
// it ready for a link (a free port, a fresh token), the list of players who get no
// music, and the token maker other links share.
//
// The file holds the token, so it is written 0600 and the token never leaves `Config`
// for a view or a log. Every edit holds the file's util::FileLock from reading to
// writing, so edits from several threads never lose each other's change.
//
// Stateless; every function is safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace th::bridge {

// The port the mod listens on when the file names none.
inline constexpr int kDefaultPort = 24470;

struct Config {
  bool Enabled = false;     // the mod opens its music port
  int Port = kDefaultPort;  // -1 when the value is not a number
  std::string Token;
  std::string Exclude;  // players who don't get the music, separated by commas
  bool Selftest = false;
  bool Bypass = true;  // players in isolated voice-chat groups hear the music too

  // Empty when a link can use it, else the first of: not enabled, a port outside 1024
  // to 65535, a token under 16 bytes.
  std::string Problem() const;
};

// The number a mod's "port" value names: `fallback` when it is blank, -1 when it is not a
// whole number that fits an int (the range is the reader's to check).
int PortValue(std::string_view value, int fallback);
// The page's view: "enabled", "port", "exclude", "selftest", "bypassGroupIsolation"; the
// token never leaves the file.
OrderedJson ToJson(const Config& c);

// The shortest token the mod accepts.
inline constexpr size_t kMinToken = 16;

// <dir>/config/tarnhold/duravuravad.properties
std::filesystem::path ConfigPath(const std::filesystem::path& server_dir);

// Reads the file of a server folder. A read failure (a missing file included, with the
// cause util::ErrNotExist) is returned unchanged; the content never fails: unusable
// values fall back to their defaults.
Result<Config> ReadConfig(const std::filesystem::path& server_dir);

// A test of a port number: whether another server already uses it, or whether it can
// be bound right now.
using PortTest = std::function<bool(int port)>;

struct Ensured {
  Config config;         // as the file now reads
  bool changed = false;  // the file was created or rewritten
};

// Makes the file ready for a link, keeping every other line: `enabled` true, the port
// kept when it is within 1024 to 65535 and `in_use` does not name it (else pickPort's
// choice), a token of at least 16 bytes (else a new one), `exclude` set when given. A
// missing file is created with four comment lines and the six keys, CR LF ends. Nothing
// is written when nothing changed. `can_bind` defaults to canBindLocal.
Result<Ensured> EnsureConfig(const std::filesystem::path& server_dir,
                             const std::optional<std::string>& exclude = std::nullopt,
                             const PortTest& in_use = nullptr, const PortTest& can_bind = nullptr);
// Sets `exclude` (already normalised) in an existing file; a missing file is the read
// error util::ErrNotExist. Whether the file changed.
Result<bool> SetExclude(const std::filesystem::path& server_dir, std::string_view exclude);

// The names of an exclusion text: split at ",", ";", "，", "；" and white space, empty
// pieces dropped.
std::vector<std::string> ExcludeNames(std::string_view text);
// What the user typed made into the text to store: names joined by "," with later
// duplicates (in any letter case) dropped. Fails on a name over 36 characters, on a
// character the file or the mod cannot take ("\\ = # ! :" and control characters) and
// on a result over 512 bytes.
Result<std::string> NormalizeExclude(std::string_view typed);

// The first of the 100 ports from `first` that `in_use` does not name and `can_bind`
// (default canBindLocal) accepts; else one the system picks; else `first`.
int PickLocalPort(int first, const PortTest& in_use, const PortTest& can_bind);
// PickLocalPort from 24470, the mod's default port.
int pickPort(const PortTest& in_use, const PortTest& can_bind);
// Whether a listener on 127.0.0.1 at `port` can be opened now (closed again at once).
bool canBindLocal(int port);

// 16 bytes from the system's cryptographic random source as 32 lower-case hex digits.
// A failing random source ends the process: no safe token can be made without one.
std::string RandomToken();

}  // namespace th::bridge
