#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = th::main::Run(args);
  // Threads still serving (HTTP connections, background work) end with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}
