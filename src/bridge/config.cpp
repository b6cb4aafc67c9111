#include "bridge/config.h"

#include <climits>

#include "bridge/props.h"
#include "util/crypto.h"
#include "util/text.h"

namespace th::bridge {

namespace {

// A boolean word ("1", "true", "yes", "on" and their opposites, any case); `fallback`
// for anything else, an empty value and a missing key.
bool Word(const Props& p, std::string_view key, bool fallback) {
  auto v = p.Get(key);
  if (!v) return fallback;
  const std::string w = util::ToLowerASCII(util::TrimSpace(*v));
  if (w == "1" || w == "true" || w == "yes" || w == "on") return true;
  if (w == "0" || w == "false" || w == "no" || w == "off") return false;
  return fallback;
}

Config configFrom(const Props& p) {
  Config c;
  c.Enabled = Word(p, "enabled", false);
  if (auto port = p.Get("port")) c.Port = PortValue(*port, kDefaultPort);
  c.Token = std::string(util::TrimSpace(p.Get("token").value_or("")));
  c.Exclude = std::string(util::TrimSpace(p.Get("exclude").value_or("")));
  c.Selftest = Word(p, "selftest", false);
  c.Bypass = Word(p, "bypass_group_isolation", true);
  return c;
}

}  // namespace

int PortValue(std::string_view value, int fallback) {
  std::string_view v = util::TrimSpace(value);
  if (v.empty()) return fallback;
  auto n = util::ParseDecimal(v);
  return n && *n >= INT_MIN && *n <= INT_MAX ? int(*n) : -1;
}

std::filesystem::path ConfigPath(const std::filesystem::path& server_dir) {
  return server_dir / "config" / "tarnhold" / "duravuravad.properties";
}

Result<Config> ReadConfig(const std::filesystem::path& server_dir) {
  auto p = LoadProps(ConfigPath(server_dir));
  if (!p) return p.error();
  return configFrom(*p);
}

std::string RandomToken() { return util::RandomHex(16); }

}  // namespace th::bridge
