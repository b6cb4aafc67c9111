// Data protection for the current user: the stand-in for the per-user protect and
// unprotect calls of the system this program was first made for.
//
// Bytes are protected with AES-256-GCM under a random 32-byte key kept in a per-user
// key file ($XDG_CONFIG_HOME/tarnhold/seal.key, else ~/.config/tarnhold/seal.key, mode
// 0600, folder 0700), made on first protect. The caller's fixed `aad` text is
// authenticated with the data, never used as a key. A protected blob is
// nonce (12 bytes) | ciphertext | tag (16 bytes). A blob protected under another key
// file, with another `aad`, or changed in any byte fails to open.
//
// Thread-safe; two processes making the key file at once end up with the same key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::platform {

// Protects `plain` under the key in `key_file`, making the key file when missing.
Result<std::string> Protect(const std::filesystem::path& key_file, std::string_view plain,
                            std::string_view aad);
// Opens a blob made by Protect. Never makes a key file.
Result<std::string> Unprotect(const std::filesystem::path& key_file, std::string_view blob,
                              std::string_view aad);

// For a short process whose only use of the cipher library is to open a blob (the -mcp
// bridge, which opens the MCP token before its first answer): has the library, when it
// is loaded, set itself up without the system's OpenSSL configuration file and without
// the tables of every algorithm name, which together cost more than the opening itself.
// Call before any other use of the library in the process; it then applies to the
// whole process.
void SetUpForOpeningOnly();

// The key file of the current user (see above), or the one set for tests.
std::filesystem::path UserSealKeyFile();
// Tests point the process at their own key file; an empty path restores the default.
void SetUserSealKeyFile(std::filesystem::path key_file);

}  // namespace th::platform
