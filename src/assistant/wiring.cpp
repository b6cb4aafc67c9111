/*
 * Makes the assistant service reachable from the HTTP layer and builds it for this run.
 * NewAssistant creates the Service with its session folder under the data root and a redactor made
 * from the API token. WebAPI wraps that service in API, which passes each AssistantAPI call on to
 * the shared Service. In most calls only the argument order changes; Subscribe also turns the
 * service's subscription into the web layer's event feed.
 */
#include "assistant/wiring.h"

#include "app/paths.h"
#include "web/assistant.h"

namespace th::assistant {

namespace {

// Owns a share of the Service, so the service stays alive as long as any API object handed to the
// web layer.
class API : public web::AssistantAPI {
 public:
  explicit API(std::shared_ptr<Service> s) : s_(std::move(s)) {}

  Result<std::pair<OrderedJson, web::EventFeed>> Subscribe(const ops::Caller& caller,
                                                           std::string_view id) override {
    auto sub = s_->Subscribe(caller, id);
    // On failure the error is returned with no view and no feed.
    if (!sub) return sub.error();
    web::EventFeed feed;
    std::shared_ptr<EventQueue> q = sub->queue;
    // The lambdas hold their own share of the queue, so the feed keeps working after `sub` goes
    // out of scope at return.
    feed.next = [q](std::chrono::milliseconds d) { return q->Next(d); };
    feed.closed = [q] { return q->Closed(); };
    feed.cancel = sub->cancel;
    return std::make_pair(std::move(sub->view), std::move(feed));
  }
  OrderedJson Status(const ops::Caller& c) override { return s_->Status(c); }
  Result<OrderedJson> List(const ops::Caller& c) override { return s_->List(c); }
  Result<OrderedJson> Create(const ops::Caller& c, std::string_view inst) override { return s_->Create(c, inst); }
  Result<int> Clear(const ops::Caller& c) override { return s_->Clear(c); }
  Result<OrderedJson> Get(const ops::Caller& c, std::string_view id) override { return s_->Get(c, id); }
  th::Status Delete(const ops::Caller& c, std::string_view id) override { return s_->Delete(c, id); }
  th::Status Send(const ops::Caller& c, bool attach, std::string_view id, std::string_view text) override {
    // The web interface passes `attach` first, and the service takes it last.
    return s_->Send(c, id, text, attach);
  }
  Result<OrderedJson> Context(std::stop_token stop, std::string_view id, const ops::Caller& c) override {
    // The stop token comes first here, and the service takes it before the caller and the id.
    return s_->Context(stop, c, id);
  }
  th::Status Stop(const ops::Caller& c, std::string_view id) override { return s_->Stop(c, id); }
  th::Status Continue(const ops::Caller& c, std::string_view id) override { return s_->Continue(c, id); }
  Result<std::string> Sent(const ops::Caller& c, std::string_view id, std::string_view item,
                           std::string_view tool) override {
    return s_->Sent(c, id, item, tool);
  }
  th::Status CanDecide(const ops::Caller& c, const ops::Proposal& p) override { return s_->CanDecide(c, p); }

 private:
  std::shared_ptr<Service> s_;
};

}  // namespace

std::shared_ptr<Service> NewAssistant(ops::Registry& reg, std::shared_ptr<ai::Service> ai,
                                      const std::string& token) {
  return Service::New(Options{.reg = &reg,
                              .ai = std::move(ai),
                              .dir = std::filesystem::path(app::DataDir()) / "data" / "ai" / "sessions",
                              .redact = NewRedactor(token)});
}

std::shared_ptr<web::AssistantAPI> WebAPI(std::shared_ptr<Service> svc) {
  return std::make_shared<API>(std::move(svc));
}

}  // namespace th::assistant
