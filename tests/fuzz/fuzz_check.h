// What every fuzz target shares: the check that stops the run with a message when an
// invariant does not hold (libFuzzer keeps the input that got there), and a view of the
// input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                     \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", __FILE__, __LINE__, \
                   what, #cond);                                                   \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

namespace th::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace th::fuzz
