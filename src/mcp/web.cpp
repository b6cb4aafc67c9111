/*
 * Connects one mcp::Service to the HTTP server's options, and every hook Mount installs shares
 * that service. These hooks are the MCP switch, a pending-list feed, the endpoint handler, a token
 * check and a busy answer. The handler bounds how long the body may take, adapts the exchange into
 * an HttpIn for Serve, and copies the HttpOut back through Respond. The feed's events carry no
 * data; each is only a wake-up raised when the service's queue signals a change.
 */
#include "mcp/web.h"

#include "mcp/endpoint.h"
#include "mcp/service.h"
#include "web/exchange.h"

namespace th::mcp {

namespace {

class pendingFeed : public web::MCPPending {
 public:
  explicit pendingFeed(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}

  OrderedJson Pending() override {
    OrderedJson items = OrderedJson::array();
    for (const PendingItem& p : svc_->Pending()) items.push_back(p);
    return items;
  }

  web::EventFeed Subscribe() override {
    auto [queue, cancel] = svc_->Subscribe();
    return web::EventFeed{
        .next = [queue = queue](std::chrono::milliseconds step) -> std::optional<std::string> {
          // An empty string marks that something changed and the reader should fetch Pending
          // again; nullopt means the step passed with no change.
          if (queue->Wait(step)) return std::string();
          return std::nullopt;
        },
        .closed = [] { return false; },
        .cancel = cancel,
    };
  }

 private:
  std::shared_ptr<Service> svc_;
};

// Moves the headers and body out of `out`, so each HttpOut can be sent only once.
void Respond(HttpOut out, web::Response& res) {
  res.status = out.status;
  for (auto& [name, value] : out.headers) res.SetHeader(name, std::move(value));
  res.body = std::move(out.body);
}

web::Handler EndpointHandler(std::shared_ptr<Service> svc, std::chrono::milliseconds body_time) {
  return [svc, body_time](web::Exchange& ex) {
    // The endpoint's checks read nothing of the body; from here on the body has its
    // time, however its pace goes.
    if (ex.req.body != nullptr) ex.req.body->Within(body_time);
    HttpIn in{.method = ex.Method(),
              .peer = ex.RemoteIP(),
              .header = [&ex](std::string_view name) { return ex.Header(name); },
              .read = [&ex](char* dst, size_t n) { return ex.ReadBodySome(dst, n); },
              .stop = ex.stop()};
    Respond(Serve(*svc, in), ex.res);
  };
}

}  // namespace

void Mount(web::Options& options, std::shared_ptr<Service> svc,
           std::chrono::milliseconds body_time) {
  options.withMCP = true;
  options.mcp = std::make_shared<pendingFeed>(svc);
  options.mcpEndpoint = EndpointHandler(svc, body_time);
  options.mcpToken = [svc](std::string_view authorization) {
    // A token is accepted only while the service is enabled, so turning the service off rejects
    // tokens that auth would still accept.
    return svc->Enabled() && svc->auth(authorization) == Verdict::kAccepted;
  };
  options.mcpBusy = [](web::Response& res) { Respond(Busy(), res); };
}

}  // namespace th::mcp
