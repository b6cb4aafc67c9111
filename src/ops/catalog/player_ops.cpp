// playerOps: instance.players.get and the seven player writes.
#include "ops/catalog/cat.h"

namespace th::ops::catalog {

void cat::playerOps() {}

}  // namespace th::ops::catalog
