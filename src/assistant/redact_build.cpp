// The redactor of the running system: its folders and names, its addresses, and the
// secrets it keeps, read afresh at every redaction.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "app/cfkey.h"
#include "app/config.h"
#include "app/paths.h"
#include "assistant/redact.h"
#include "secret/store.h"

namespace th::assistant {

namespace {

// Guards the extra secrets function: SetExtraSecrets replaces it under this lock, and each Secrets
// call copies it under the lock and then calls the copy unlocked, so a slow extra function never
// holds the lock.
std::mutex extraMu;
SecretsFunc& extraSecrets() {
  // Allocated once and never deleted, so the object outlives static destruction at exit.
  static SecretsFunc* f = new SecretsFunc();
  return *f;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The account entry's field, "" when there is none.
std::string account(bool home) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A nonzero return (for example ERANGE when the entry does not fit in 4096 bytes), or no entry
  // for the user id, yields the empty string.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return "";
  const char* v = home ? pw.pw_dir : pw.pw_name;
  return v ? std::string(v) : std::string();
}

std::string hostName() {
  char buf[256] = {};
  // One byte short of the buffer, so the zeroed last byte still ends the string if the name is
  // cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

void SetExtraSecrets(SecretsFunc extra) {
  std::lock_guard lock(extraMu);
  extraSecrets() = std::move(extra);
}

std::vector<std::string> allIPs() {
  std::vector<std::string> out;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // After ntohl the top byte is the first octet; every 127.x.x.x address is loopback.
      if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
      if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) == nullptr) continue;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) continue;
      if (inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) == nullptr) continue;
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

std::shared_ptr<const Redactor> NewRedactor(const std::string& token) {
  auto r = std::make_shared<Redactor>();
  r->Base = app::DataDir();
  r->Home = env("HOME");
  if (r->Home.empty()) r->Home = account(true);
  r->User = env("USER");
  if (r->User.empty()) r->User = account(false);
  r->Computer = hostName();
  r->IPs = allIPs();
  std::string secretsPath = app::Secrets().path();
  // Captures the token and the store path by value. The CurseForge key, the password hash, the
  // store entries and the extras are read on each call, so a secret changed after construction is
  // still masked. Store entries that are missing are skipped.
  r->Secrets = [token, secretsPath] {
    std::vector<std::string> out{token, app::CFKey(), app::GetConfig().accessPasswordHash};
    secret::Store store = secret::NewStore(secretsPath);
    for (const char* name : {"ai.key", "mcp.token"}) {
      if (auto v = store.Get(name)) out.push_back(*v);
    }
    SecretsFunc extra;
    {
      std::lock_guard lock(extraMu);
      extra = extraSecrets();
    }
    if (extra) {
      for (std::string& s : extra()) out.push_back(std::move(s));
    }
    return out;
  };
  return r;
}

}  // namespace th::assistant
