// Java installations that the operating system records in its own registry of
// installed software (the JavaSoft keys on Windows), as their home folders.
//
// Linux keeps no such record: installed Javas are found through JAVA_HOME, PATH and
// /usr/lib/jvm instead, so the list is empty here. Stateless; any thread may call it.
#pragma once

#include <string>
#include <vector>

namespace th::platform {

// The "JavaHome" folders the system registry names, in the registry's order; keys or
// values that cannot be read are skipped.
std::vector<std::string> RegisteredJavaHomes();

}  // namespace th::platform
