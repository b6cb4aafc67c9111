// javaSetOp: instance.java.set.
#include "ops/catalog/cat.h"

namespace th::ops::catalog {

void cat::javaSetOp() {}

}  // namespace th::ops::catalog
