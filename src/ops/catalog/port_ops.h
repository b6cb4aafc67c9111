// The state of a local port for port.check: whether it is free and which processes
// hold it (their program, the server instance they run, whether it is this program).
//
// Stateless; any thread. The /proc root is a parameter so that tests can hide every
// owner and reach the bind test that answers then.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/port_owners.h"
#include "util/json.h"

namespace th::ops::catalog {

// One process holding the port.
struct portOwner {
  int pid = 0;
  std::string process;    // program file name; "" when unknown
  std::string instance;   // the instance whose server process this is; "" when none
  bool Tarnhold = false;  // this program itself
};

// The port for one protocol.
struct portState {
  bool free = false;
  std::vector<portOwner> owners;
  std::string note;
};

// {"free", "owners" (left out when empty), "note" (left out when empty)}; an owner as
// {"pid", "process", "instance", "tarnhold"}, each of the last three left out when
// empty or false.
OrderedJson ToJson(const portState& s);

// The owners of the port for TCP (listeners) or UDP; without any, a plain bind test
// decides, and a failed one carries the note that the owner could not be seen.
// `instances` maps server process numbers to instance names.
portState portStateOf(
    int port, bool udp, const std::map<int, std::string>& instances,
    const std::filesystem::path& proc = std::filesystem::path(platform::kProcRoot));

}  // namespace th::ops::catalog
