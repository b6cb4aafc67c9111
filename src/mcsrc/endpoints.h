// The outside services the server-core sources read: the program's one Endpoints
// record (app/endpoints.h), of which the sources use the game maker's hosts, the
// download mirror, the project services and the loader services.
#pragma once

#include "app/endpoints.h"

namespace th::mcsrc {

using Endpoints = app::Endpoints;

}  // namespace th::mcsrc
