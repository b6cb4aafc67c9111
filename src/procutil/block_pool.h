// The shared form of an appended batch, whose storage goes back to the pool behind
// NewBlock once its last reader lets go of it.
#pragma once

#include <memory>

#include "procutil/console.h"

namespace th::procutil {

std::shared_ptr<const LineBlock> ShareBlock(LineBlock block);

}  // namespace th::procutil
