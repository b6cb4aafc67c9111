// configOps: instance.config.read and instance.config.write.
#include "ops/catalog/cat.h"

namespace th::ops::catalog {

void cat::configOps() {}

}  // namespace th::ops::catalog
