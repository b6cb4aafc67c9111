// Reading Java version texts: the major version of a version text, and the version
// text in what `java -version` prints. Stateless; any thread may call these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace th::java {

// The Java major in a version text, 0 when none: the first number, or the second one
// for the old "1.x" numbering. "1.8.0_401" gives 8, "17.0.2+8" gives 17, "25-ea"
// gives 25, "abc" gives 0.
int runtimeMajor(std::string_view text);

// The text between the quotes of the first `version "..."` in a `-version` banner,
// or nullopt when the banner holds none.
std::optional<std::string> BannerVersion(std::string_view output);

}  // namespace th::java
