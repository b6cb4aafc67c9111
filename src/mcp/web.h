// The MCP service as the HTTP server meets it: the handler of /mcp and the waiting list
// with its change feed for GET /api/mcp/events.
#pragma once

#include <memory>

#include "web/server.h"

namespace th::mcp {

class Service;

web::Handler EndpointHandler(std::shared_ptr<Service> svc);
std::shared_ptr<web::MCPPending> PendingFeed(std::shared_ptr<Service> svc);

}  // namespace th::mcp
