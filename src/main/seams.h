// What the process entry may be handed instead of the real outside world: the bases of
// the outside services, the client of Modrinth file downloads and a change to the
// companion service's dependencies (a ready manifest and its jars).
//
// The shipped program always runs on a default Seams (the public services, each
// service's own guarded download client, the embedded companion jars); the test host
// under tests/ui/testhost runs the same entry on local fakes. Nothing here is read from
// the environment or the command line of the program.
#pragma once

#include <functional>
#include <memory>

#include "app/endpoints.h"

namespace th::dl {
class Client;
}
namespace th::companion {
struct Deps;
}

namespace th::main {

struct Seams {
  app::Endpoints endpoints;
  // The client of Modrinth downloads (mod cart files, Simple Voice Chat, the companion's
  // dependencies); null: each service's client that dials public addresses only.
  std::shared_ptr<dl::Client> modrinthFiles;
  // Changes the companion service's dependencies before it is made; none in the program.
  std::function<void(companion::Deps&)> companion;
};

}  // namespace th::main
