// instance.config.write: edit, replace, reset or undo one configuration file of a
// server, with a backup of the old bytes first and the file's encoding, byte-order mark
// and line ends kept. Part of configOps; the operation holds `self` for its lifetime.
#pragma once

#include <memory>
#include <string>

#include "ops/op.h"
#include "ops/schema.h"

namespace th::ops::catalog {

struct cat;

// A string argument of the configuration operations bounded only by its most characters.
ops::Schema configString(std::string description, int most);

// The operation record, ready for Registry::Register.
ops::Op configWriteOp(std::shared_ptr<const cat> self);

}  // namespace th::ops::catalog
