/*
 * Reads nothing on this platform and always answers with an empty list.
 */
#include "platform/java_registry.h"

namespace th::platform {

std::vector<std::string> RegisteredJavaHomes() { return {}; }

}  // namespace th::platform
