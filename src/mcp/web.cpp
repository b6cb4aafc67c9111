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

}  // namespace

web::Handler EndpointHandler(std::shared_ptr<Service> svc) {
  return [svc](web::Exchange& ex) {
    HttpIn in{.method = ex.Method(),
              .peer = ex.RemoteIP(),
              .header = [&ex](std::string_view name) { return ex.Header(name); },
              .read = [&ex](char* dst, size_t n) { return ex.ReadBodySome(dst, n); },
              .stop = ex.stop()};
    HttpOut out = Serve(*svc, in);
    ex.res.status = out.status;
    for (auto& [name, value] : out.headers) ex.res.SetHeader(name, std::move(value));
    ex.res.body = std::move(out.body);
  };
}

std::shared_ptr<web::MCPPending> PendingFeed(std::shared_ptr<Service> svc) {
  return std::make_shared<pendingFeed>(std::move(svc));
}

}  // namespace th::mcp
