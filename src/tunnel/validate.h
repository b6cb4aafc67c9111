// The checks of a tunnel record before it is stored, and of an frps address.
//
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace th::tunnel {

struct Tunnel;

// Normalises `t` in place and returns the first problem, in this order: name and
// credential trimmed; the name required; the purpose ("" becomes "game"; "game" or
// "voice"); the protocol (custom: "" becomes "tcp", "tcp" or "udp"; others: cleared);
// then per provider: custom needs an frps address (normServerAddr form, checkServerAddr),
// server, public and local ports in 1..65535, and a local port other than `own_port`
// (this program's HTTP port, which a tunnel would publish to the internet; 0 = none);
// openfrp and natfrp need a credential and a provider tunnel id, neither beginning with
// "-" (they become frpc arguments), and have their four custom fields cleared.
th::Status validate(Tunnel& t, int own_port = 0);

// Trims white space, then strips "[" and "]" from both ends.
std::string normServerAddr(std::string_view addr);

// An IPv4 or IPv6 address (brackets allowed), or a host name of at most 253 characters
// made of letters, marks, digits, "_" and "-" in dot-separated labels (a final dot
// allowed). Failure: the host message.
th::Status checkServerAddr(std::string_view addr);

// Whether `host` is an IPv4 or IPv6 address text (no brackets, no zone).
bool IsIPText(std::string_view host);

}  // namespace th::tunnel
