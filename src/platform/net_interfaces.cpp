/*
 * Walks the getifaddrs list once, copying each IPv4 or IPv6 entry's raw address bytes along with
 * its interface name. The list is then freed.
 */
#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>

#include "util/files.h"

namespace th::platform {

Result<std::vector<InterfaceAddress>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error("无法读取网络接口: " + util::ErrnoText(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Some entries carry no address; they are skipped rather than dereferenced.
    if (a->ifa_addr == nullptr) continue;
    std::string name = a->ifa_name != nullptr ? a->ifa_name : "";
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      out.push_back({name, std::string(reinterpret_cast<const char*>(&in->sin_addr), 4)});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      out.push_back({name, std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16)});
    }
  }
  ::freeifaddrs(list);
  // On failure, getifaddrs leaves nothing to free, so only the success path calls freeifaddrs.
  return out;
}

}  // namespace th::platform
