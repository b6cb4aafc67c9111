// The MCP service as the HTTP server meets it: the handler of /mcp, the check of its
// token that the front counts as a credential, its answer to a request that must come
// back later, and the waiting list with its change feed for GET /api/mcp/events.
#pragma once

#include <chrono>
#include <memory>

#include "mcp/endpoint.h"
#include "web/server.h"

namespace th::mcp {

class Service;

// Mounts the service on the HTTP server's options. Each body of the endpoint must arrive
// whole within `body_time` from when the endpoint asks for it.
void Mount(web::Options& options, std::shared_ptr<Service> svc,
           std::chrono::milliseconds body_time = kBodyTime);

}  // namespace th::mcp
