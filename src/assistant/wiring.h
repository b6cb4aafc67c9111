// The assistant as the rest of the program meets it: made once at start-up on the
// operation registry, and offered to the HTTP layer.
#pragma once

#include <memory>
#include <string>

#include "assistant/service.h"

namespace th::web {
class AssistantAPI;
}

namespace th::assistant {

// The assistant of this run: sessions in "data/ai/sessions" under the data root, a
// redactor of its own (NewRedactor with the API token) and the wall clock.
std::shared_ptr<Service> NewAssistant(ops::Registry& reg, std::shared_ptr<ai::Service> ai,
                                      const std::string& token);

// The service as the HTTP layer's assistant (session routes, event stream, card rule).
std::shared_ptr<web::AssistantAPI> WebAPI(std::shared_ptr<Service> svc);

}  // namespace th::assistant
