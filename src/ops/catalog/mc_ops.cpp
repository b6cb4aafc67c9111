// mcOps: server software and Java operations.
#include "ops/catalog/cat.h"

namespace th::ops::catalog {

void cat::mcOps() {}

}  // namespace th::ops::catalog
