/*
 * Helpers for the web tests: reading a reply as JSON, finding a LAN address, and filling in route
 * patterns. It also starts the server with a spy under every operation name the route table runs.
 * It learns those names by probing each route against an empty registry, then restarts with those
 * spies registered.
 */
#include "web/web_fixture.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <re2/re2.h>

#include <set>

#include "web/server.h"

namespace th::web::testing {

Json Body(const httplib::Result& r) {
  EXPECT_TRUE(r);
  if (!r) return Json();
  // Parsing without exceptions yields a discarded value for a body that is not JSON, and the body
  // is printed with the failure.
  auto j = Json::parse(r->body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r->body;
  return j;
}

std::string LANAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    found = buf;
  }
  freeifaddrs(list);
  return found;
}

std::string PathOf(std::string_view path, std::string_view value) {
  std::string out(path);
  // For example "/api/{id}/files/" with "s" becomes "/api/s/files/" and then "/api/s/files/x".
  RE2::GlobalReplace(&out, R"(\{[^/}]+\})", std::string(value));
  if (out.ends_with("/")) out += "x";
  return out;
}

void WebTest::StartWithEveryOperation() {
  StartServer({});
  patterns_ = server_->RoutePatterns();
  std::set<std::string> names;
  for (const auto& [word, op] : playerActionOps()) names.emplace(op);
  for (const std::string& p : patterns_) {
    auto [method, path] = Split(p);
    if (path.find("/console") != std::string::npos || path.ends_with("/events")) continue;
    auto r = Send(method, PathOf(path, "s"), "{}");
    // Only a 404 carries a name; a failed request or any other status is passed over.
    if (!r || r->status != 404) continue;
    std::string name;
    if (RE2::PartialMatch(r->body, R"re("未知操作：([a-z.]+)")re", &name)) names.insert(name);
  }
  StopServer();
  // The set removes duplicate names before the restart registers one spy per name.
  StartServer(std::vector<std::string>(names.begin(), names.end()));
  AddInstance("s");
}

}  // namespace th::web::testing
