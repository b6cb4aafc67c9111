// backupOps: the world-backup operations.
#include "ops/catalog/cat.h"

namespace th::ops::catalog {

void cat::backupOps() {}

}  // namespace th::ops::catalog
