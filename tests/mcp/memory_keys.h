// A key store in memory for the MCP tests: `broken` makes every read fail, `full` every
// write.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "ai/service.h"

namespace th::mcp::testing {

// Get returns an empty string for a missing name rather than an error. A successful Set clears
// broken, so writing a key repairs a store whose reads failed.
class MemoryKeys : public ai::KeyStore {
 public:
  Result<std::string> Get(const std::string& name) const override {
    std::lock_guard lock(mu);
    if (broken) return Error("钥匙串打不开");
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
  ai::KeyState State(const std::string& name) const override {
    std::lock_guard lock(mu);
    return {.set = values.count(name) > 0, .broken = broken};
  }
  th::Status Set(const std::string& name, const std::string& value) const override {
    std::lock_guard lock(mu);
    if (full) return Error("磁盘满了");
    values[name] = value;
    broken = false;
    return Ok();
  }
  // Value skips the broken check, so tests can see the stored token even while Get fails.
  std::string Value(const std::string& name) const {
    std::lock_guard lock(mu);
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }

  // The fields are mutable because the KeyStore overrides are const, and tests set them directly.
  mutable std::mutex mu;
  mutable std::map<std::string, std::string> values;
  mutable bool broken = false;
  bool full = false;
};

}  // namespace th::mcp::testing
