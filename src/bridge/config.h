// The voice-bridge mod's configuration file, "config/tarnhold/duravuravad.properties" in
// a server folder: the mod listens on 127.0.0.1 at its port for the program's music
// link and expects its token. This is the reading side (other links read the port so
// that no two mods of one server share it), and the token maker those links share.
//
// Stateless; every function is safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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
};

// The number a mod's "port" value names: `fallback` when it is blank, -1 when it is not a
// whole number that fits an int (the range is the reader's to check).
int PortValue(std::string_view value, int fallback);

// <dir>/config/tarnhold/duravuravad.properties
std::filesystem::path ConfigPath(const std::filesystem::path& server_dir);

// Reads the file of a server folder. A read failure (a missing file included, with the
// cause util::ErrNotExist) is returned unchanged; the content never fails: unusable
// values fall back to their defaults.
Result<Config> ReadConfig(const std::filesystem::path& server_dir);

// 16 bytes from the system's cryptographic random source as 32 lower-case hex digits.
// A failing random source ends the process: no safe token can be made without one.
std::string RandomToken();

}  // namespace th::bridge
