// The assistant's session routes and the proposal routes: what the HTTP layer needs of
// the in-app assistant, and the route group that serves it.
//
// The session routes do not run registry operations: they classify the caller and call
// the assistant, which checks the caller itself. The proposal routes call the registry's
// proposal methods after canDecide. Handlers keep no state.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "ops/level.h"
#include "ops/plan.h"
#include "util/json.h"
#include "util/result.h"
#include "web/server.h"

namespace th::web {

// The assistant as the HTTP layer calls it; every method takes the request's caller.
// Errors carry their HTTP status as their code (403, 404, 409, 429, ...).
class AssistantAPI : public AssistantEvents {
 public:
  virtual OrderedJson Status(const ops::Caller& caller) = 0;
  virtual Result<OrderedJson> List(const ops::Caller& caller) = 0;
  virtual Result<OrderedJson> Create(const ops::Caller& caller, std::string_view inst) = 0;
  virtual Result<int> Clear(const ops::Caller& caller) = 0;
  virtual Result<OrderedJson> Get(const ops::Caller& caller, std::string_view id) = 0;
  virtual th::Status Delete(const ops::Caller& caller, std::string_view id) = 0;
  virtual th::Status Send(const ops::Caller& caller, bool attach, std::string_view id, std::string_view text) = 0;
  virtual Result<OrderedJson> Context(std::stop_token stop, std::string_view id, const ops::Caller& caller) = 0;
  virtual th::Status Stop(const ops::Caller& caller, std::string_view id) = 0;
  virtual th::Status Continue(const ops::Caller& caller, std::string_view id) = 0;
  virtual Result<std::string> Sent(const ops::Caller& caller, std::string_view id, std::string_view item,
                                   std::string_view tool) = 0;
  // Whether this person may decide a proposal of an assistant session.
  virtual th::Status CanDecide(const ops::Caller& caller, const ops::Proposal& p) = 0;
};

// Whether `caller` may confirm or reject `p`: the assistant's rule, then the MCP rule
// (a proposal of an outside AI tool is decided only on this computer).
th::Status canDecide(AssistantAPI* assistant, const ops::Caller& caller, const ops::Proposal& p);

// The sixteen assistant and proposal routes, as the assistant group of RouteGroups.
// Without an assistant the session routes answer 404 and proposals follow the MCP rule.
std::function<void(Server&)> AssistantRoutes(std::shared_ptr<AssistantAPI> assistant);

}  // namespace th::web
