// appOps: the application and host operations.
#include "ops/catalog/cat.h"

namespace th::ops::catalog {

void cat::appOps() {}

}  // namespace th::ops::catalog
