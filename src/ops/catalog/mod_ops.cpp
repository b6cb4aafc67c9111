// modListOps: instance.mods.list and instance.mods.toggle.
#include "ops/catalog/cat.h"

namespace th::ops::catalog {

void cat::modListOps() {}

}  // namespace th::ops::catalog
