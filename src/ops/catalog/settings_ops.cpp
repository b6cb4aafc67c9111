// settingsOps: instance.settings.set, instance.props.get/set, instance.policies.get/set.
#include "ops/catalog/cat.h"

namespace th::ops::catalog {

void cat::settingsOps() {}

}  // namespace th::ops::catalog
