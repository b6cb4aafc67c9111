// portOps: port.check.
#include "ops/catalog/cat.h"

namespace th::ops::catalog {

void cat::portOps() {}

}  // namespace th::ops::catalog
