// The troubleshooting and file-tool routes: reads whose arguments come from the query,
// writes with a body, the restart, and the port check.

#include <vector>

#include "web/call.h"
#include "web/envelope.h"
#include "web/exchange.h"
#include "web/query.h"
#include "web/server.h"

namespace th::web {

void Server::troubleshootRoutes() {
  // A read that takes {inst} and the given query keys, typed.
  auto read = [this](std::string_view op, std::initializer_list<std::string_view> keys) {
    return [this, op = std::string(op),
            keys = std::vector<std::string_view>(keys)](Exchange& ex) {
      Do(ex, op, [&ex, &keys]() -> Result<std::string> {
        return RequestArgs(typedQueryArgs(ex, keys));
      });
    };
  };
  Handle("GET /api/instances/{name}/diag", read("instance.diag", {}));
  Handle("GET /api/instances/{name}/console/tail",
         read("instance.console.tail", {"lines", "level", "q", "since"}));
  Handle("GET /api/instances/{name}/logs", read("instance.logs.read", {"file", "lines", "q"}));
  Handle("GET /api/instances/{name}/crash-reports", read("instance.crashes", {"file", "full"}));
  Handle("GET /api/instances/{name}/mods", read("instance.mods.list", {"q", "detail"}));
  Handle("GET /api/instances/{name}/config",
         read("instance.config.read", {"path", "start", "lines"}));
  Handle("PUT /api/instances/{name}/config", instBodyRoute("instance.config.write"));
  Handle("POST /api/instances/{name}/mods/toggle", instBodyRoute("instance.mods.toggle"));
  Handle("PUT /api/instances/{name}/java", instBodyRoute("instance.java.set"));
  Handle("POST /api/instances/{name}/restart", instRoute("instance.restart"));
  Handle("GET /api/ports/{port}", [this](Exchange& ex) {
    // The path value is checked before anything else, also before the access check.
    Result<int64_t> port = PortValue(ex);
    if (!port) return writeErrCoded(ex.res, port.error());
    Do(ex, "port.check", args(OrderedJson{{"port", *port}, {"proto", ex.Query("proto")}}));
  });
}

}  // namespace th::web
