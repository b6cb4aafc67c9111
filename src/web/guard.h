// The request guard's pieces: the API token, the Host and peer tests, and the
// comparison of secrets.
//
// The guard itself (Server::secure) runs for every request before its handler: while
// LAN mode is off it refuses any request whose Host value is not a local name or whose
// peer is not this computer (a defence against DNS rebinding and LAN access), and on
// every route that needs the login (and every /api/ path other than /api/login) it
// demands the API token (header X-Token, else the query parameter token) or a valid
// session cookie. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace th::web {

struct Request;

// A new API token: 16 random bytes as 32 lower-case hexadecimal digits.
std::string NewAPIToken();

// Host and port of "host:port" ("[v6]:port" gives the address without brackets); a text
// without a port gives the whole text with every leading and trailing bracket removed and
// an empty port. Never fails.
std::pair<std::string, std::string> splitHostPort(std::string_view text);

// Whether a peer address (the connection's remote IP, optionally with a port) is this
// computer: an IPv4 address in 127.0.0.0/8 (also IPv4-mapped), ::1, or the text
// "localhost" when it is no address at all.
bool isLoopbackAddr(std::string_view remote);
bool isLoopbackReq(const Request& req);

// The key under which a peer address counts against per-peer limits: the address
// itself, an IPv4-mapped IPv6 address as IPv4, any other IPv6 address as its /64
// network ("2001:db8:1:2::/64"), which one host may fill with addresses.
std::string PeerKey(std::string_view peer);

// Whether a Host value (port removed) is one of the four local names.
bool LocalHostName(std::string_view host);

// Whether a raw Host header value may be looked at all: only the characters of a host
// name or an address (letters, digits, ".", "-", "_", ":", "[", "]"; so no "@", no '%'
// of an encoded or zoned name, no control character), and a port of digits only.
bool CleanHostValue(std::string_view value);

// In LAN mode, whether a Host value (port removed) names this computer as a browser on
// the LAN reaches it: an IP address, "localhost" or the machine's own name (letter case
// ignored). Any other name may be a rebinding attack's.
bool LANHostName(std::string_view host, std::string_view machine_name);

// This computer's host name ("" when the system has none).
std::string MachineName();

// Whether a request let through by the session cookie may go on: GET and HEAD always;
// every other method only when it comes from the page's own origin: an Origin header
// equal to "http://" + the Host value, or without Origin, "Sec-Fetch-Site: same-origin",
// or neither header and a JSON Content-Type (which a foreign page cannot send without
// the browser asking first).
bool SameOriginWrite(const Request& req);

// Whether the request has one Content-Type, and it is application/json (any parameters):
// a type that no other site's page can send without the browser asking this server
// first, which it never allows.
bool JSONContentType(const Request& req);

// Equality in time independent of where the values differ; values of different lengths
// never match.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The value of the first cookie of that name in the request's Cookie headers, if any.
bool FirstCookie(const Request& req, std::string_view name, std::string* value);

}  // namespace th::web
