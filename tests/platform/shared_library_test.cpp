/*
 * Tests BindLibrary, which loads a shared library by file name and fills a table of function
 * pointers through a callback. The callback binds each symbol with SharedLibrary::Bind and returns
 * the name of the first missing one, or nullptr when all are bound. Failures come back as errors
 * that carry the display name given by the caller.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <cmath>

namespace th::platform {
namespace {

// A table of two functions of the C maths library, bound by name as the program
// binds its table of libarchive.
struct MathTable {
  // Both pointers start as nullptr so that a failed bind leaves them null.
  double (*cos)(double) = nullptr;
  double (*sqrt)(double) = nullptr;
};

// second chooses the symbol bound into t.sqrt, so a name that does not exist makes the bind fail.
Result<MathTable> BindMath(const char* second) {
  // The second argument is the display name that opens every error message.
  return BindLibrary<MathTable>("libm.so.6", "数学库",
                                [second](const SharedLibrary& so, MathTable& t) -> const char* {
                                  if (!so.Bind(t.cos, "cos")) return "cos";
                                  if (!so.Bind(t.sqrt, second)) return second;
                                  return nullptr;
                                });
}

TEST(BindLibrary, FillsTheTableFromTheLibrary) {
  Result<MathTable> math = BindMath("sqrt");
  ASSERT_TRUE(math.ok()) << math.error().message();
  ASSERT_NE(math->cos, nullptr);
  ASSERT_NE(math->sqrt, nullptr);
  // cos(0) and sqrt(9) are exact, so equality is safe to test.
  EXPECT_EQ(math->cos(0.0), 1.0);
  EXPECT_EQ(math->sqrt(9.0), 3.0);
}

TEST(BindLibrary, NamesTheFirstMissingFunction) {
  Result<MathTable> math = BindMath("th_no_such_function");
  ASSERT_FALSE(math.ok());
  // The message holds the display name, the library file and the first missing function, in that
  // order.
  EXPECT_EQ(math.error().message(), "数学库 libm.so.6 缺少函数 th_no_such_function");
}

TEST(BindLibrary, SaysWhenTheLibraryCannotBeLoaded) {
  Result<MathTable> none = BindLibrary<MathTable>(
      "libth-no-such-library.so.0", "数学库",
      [](const SharedLibrary&, MathTable&) -> const char* { return nullptr; });
  ASSERT_FALSE(none.ok());
  // Only the prefix is compared, since the loader's own reason follows the colon.
  EXPECT_TRUE(none.error().message().starts_with("数学库不可用：无法加载 libth-no-such-library.so.0："))
      << none.error().message();
}

}  // namespace
}  // namespace th::platform
