// Redactor: masks what must not leave this computer before text reaches an AI provider or
// an outside AI tool.
//
// It replaces the user's and the computer's names, the program and home folders, LAN and
// own IP addresses, token-like strings and the application's stored secrets with fixed
// placeholders, in plain text (Text) and inside JSON values (Value, JSON). The assistant,
// the MCP server and the in-game chat AI each hold one, made by NewRedactor.
//
// Read-only after construction and used from many threads at once; the secrets function
// is called on those threads. A null Redactor (the free functions below) masks less:
// text stays as it is and values get only the key-based masking.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ops/raw_json.h"
#include "util/json.h"

namespace th::assistant {

inline constexpr std::string_view kPhBase = "<程序目录>";
inline constexpr std::string_view kPhHome = "<用户目录>";
inline constexpr std::string_view kPhUser = "<用户名>";
inline constexpr std::string_view kPhComputer = "<计算机名>";
inline constexpr std::string_view kPhIP = "<局域网IP>";
inline constexpr std::string_view kPhSecret = "***";

using SecretsFunc = std::function<std::vector<std::string>()>;

struct Redactor {
  std::string Base;              // the program folder (the data root)
  std::string Home;              // the user's home folder
  std::string User;              // kept for reference; names are found by pattern
  std::string Computer;          // the computer name
  std::vector<std::string> IPs;  // the computer's own non-loopback addresses
  SecretsFunc Secrets;           // fetched anew at every Text / Value; may be empty

  // The masked text.
  std::string Text(std::string_view text) const;
  // The key-based masking of the operation log, then the text masking of every string
  // inside (object keys, numbers, booleans and null stay).
  ops::RawValue Value(const ops::RawValue& v) const;
  // The value encoded as compact JSON and masked as Value does.
  std::string JSON(const OrderedJson& v) const;

  // The text masking with the secrets already fetched.
  std::string mask(std::string_view text, const std::vector<std::string>& secrets) const;
  // Whether an address (zone allowed) is private, link-local, shared or one of IPs.
  bool privateIP(std::string_view addr) const;
};

// The same three, where a null redactor masks less (see the header comment).
std::string Text(const Redactor* r, std::string_view text);
ops::RawValue Value(const Redactor* r, const ops::RawValue& v);
std::string JSON(const Redactor* r, const OrderedJson& v);

// Replaces every occurrence of `old` in `text` by `repl`, ignoring ASCII letter case;
// the rest of the text keeps its case. An empty `old` changes nothing.
std::string replaceFold(std::string_view text, std::string_view old, std::string_view repl);

// Extra secret strings to mask, asked at every redaction (for example the tunnels'
// credentials once they are opened). Set once at start-up, before any redactor is used.
void SetExtraSecrets(SecretsFunc extra);

// The redactor of this running system: the data root, the home folder, $USER (or the
// account name), the host name, allIPs(), and as secrets the API token, the CurseForge
// key, the access-password hash, the stored AI key and MCP token, then the extra secrets.
std::shared_ptr<const Redactor> NewRedactor(const std::string& token);

// The text form of every non-loopback address of the computer's interfaces that carries
// a network mask, in the system's order.
std::vector<std::string> allIPs();

}  // namespace th::assistant
