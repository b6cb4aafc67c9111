// The IP addresses of this computer's network interfaces, as the system lists them
// (getifaddrs): one entry per interface address of the IPv4 or IPv6 family, loopback
// included. Callers pick what they show. Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace th::platform {

struct InterfaceAddress {
  std::string iface;  // the interface's name ("eth0")
  // The address in network byte order: 4 bytes for IPv4, 16 for IPv6.
  std::string bytes;
};

// Every IPv4 and IPv6 interface address in the system's order; the system error when
// the list cannot be read.
Result<std::vector<InterfaceAddress>> InterfaceAddresses();

}  // namespace th::platform
