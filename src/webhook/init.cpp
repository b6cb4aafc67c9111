// The one place that ties the webhook to the application settings, so that the
// sender itself can be tested without them.
#include "app/config.h"
#include "webhook/webhook.h"

namespace th::webhook {

void Init() {
  Subscribe(events::ProcessBus(), [] { return app::GetConfig().webhookUrl; });
}

}  // namespace th::webhook
