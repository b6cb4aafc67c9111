// The secret store: named secrets sealed for the current user in one JSON file
// ("secrets.json" in the data root; app::Secrets() gives that store).
//
// A Store holds only its file's path; it caches nothing, so every call reads the file
// again and two Stores on one path are interchangeable. One lock shared by all Stores
// serialises the file work; sealing and opening happen outside it. Safe from any
// thread. The file is one JSON object, keys sorted, values sealed texts, indented by
// two spaces, no trailing newline, mode 0600, replaced atomically.
//
// Names in use: "cf.key" (CurseForge API key), "ai.key" (AI provider key),
// "mcp.token" (MCP access token).
#pragma once

#include <string>

#include "util/result.h"

namespace th::secret {

struct KeyState {
  bool set = false;
  bool broken = false;
  bool operator==(const KeyState&) const = default;
};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // The opened value; "" when the name is absent or empty. A malformed file gives an
  // error wrapping ErrMalformed(); a value that cannot be opened gives Unseal's error.
  Result<std::string> Get(const std::string& name) const;
  // (false, true) unreadable or malformed file; (false, false) absent or empty;
  // (true, false) readable; (false, true) sealed but not readable here.
  KeyState State(const std::string& name) const;
  // Seals and stores a non-empty value; an empty value deletes the name (nothing is
  // written when it was absent). A malformed file is logged, moved aside to
  // "<file>.bad" and replaced by a new file holding only this entry.
  Status Set(const std::string& name, const std::string& value) const;

 private:
  std::string path_;
};

inline Store NewStore(std::string path) { return Store(std::move(path)); }

}  // namespace th::secret
