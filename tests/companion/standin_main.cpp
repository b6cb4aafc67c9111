// Writes the stand-in companion jars and their manifest, for a build with
// -DTH_COMPANION_JARS=<folder>:  companion_standin <folder> <deps folder> [CDN base]
#include <cstdio>
#include <string>

#include "standin.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: companion_standin <folder> <deps folder> [CDN base]\n");
    return 2;
  }
  const std::string cdn = argc > 3 ? argv[3] : "https://cdn.modrinth.com";
  th::companion::testing::WriteStandIn(th::companion::testing::MakeStandIn(cdn), argv[1], argv[2]);
  return 0;
}
