// The command line: the four options of the program and their parsing.
//
// A single or double leading hyphen is accepted; `-port` takes its value as the next
// argument or after "="; the switches accept an optional "=true" or "=false". Parsing
// stops at the first argument that is not an option, or after "--". An unknown option
// or a bad value gives exit code 2 with the problem and the usage; "-h" or "-help"
// gives exit code 0 with the usage. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace th::main {

inline constexpr int64_t kDefaultPort = 27333;

struct Flags {
  bool nogui = false;
  bool minimized = false;
  int64_t port = kDefaultPort;
  bool mcp = false;
  bool operator==(const Flags&) const = default;
};

struct ParsedFlags {
  bool run = false;  // true: start with `flags`; false: print `output`, exit `exit_code`
  Flags flags;
  int exit_code = 0;   // 0 after -h/-help, 2 after a bad command line
  std::string output;  // what goes to standard error when not running
};

// `args` are the arguments after the program's own name.
ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The options with which an updated program starts in place of this run: -nogui when
// it was given, and -port with the port this run actually got, so that the page open
// at its address works again (the usual fallback applies when the port is taken by
// then). -minimized is left out: whoever applied the update was just using the page,
// and the window comes back instead of hiding in the tray.
std::vector<std::string> RestartArgs(const Flags& flags, int actual_port);

// The usage text with the four help texts.
std::string UsageText();

}  // namespace th::main
