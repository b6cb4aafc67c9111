// The -mcp mode: the process runs only the stdio bridge to the program already running
// from the same folder, and ends with the bridge. It opens no window, serves nothing
// and makes no folder or setting.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace th::main {

// Runs the bridge on standard input, output and error; the process exit code.
int runMCPBridge();

// What the desktop toolkit of another system needs before a windowless process counts
// as idle; nothing on this platform.
void bridgeIdle();

// Reads the MCP token from the secret store on "secrets.json" in `data_root`, anew at
// every call.
Result<std::string> bridgeToken(const std::filesystem::path& data_root);

}  // namespace th::main
