#include "util/library_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace th::util {
namespace {

struct StringTable {
  decltype(&::strlen) strlen = nullptr;
  void (*missing)() = nullptr;
};

TEST(LibraryTable, BindsTheFunctionsOfALibrary) {
  auto loaded = LoadTable<StringTable>("libc.so.6", "测试功能", [](void* handle, StringTable& t) {
    return BindSymbol(handle, "strlen", t.strlen) ? nullptr : "strlen";
  });
  auto table = loaded.Get();
  ASSERT_TRUE(table.ok()) << table.error().message();
  EXPECT_EQ((*table)->strlen("四个字节"), std::strlen("四个字节"));
}

TEST(LibraryTable, AMissingLibraryOrFunctionIsAnErrorNamingIt) {
  auto absent = LoadTable<StringTable>("libth-absent.so.0", "测试功能",
                                       [](void*, StringTable&) { return nullptr; });
  ASSERT_FALSE(absent.Get().ok());
  EXPECT_NE(absent.Get().error().message().find("测试功能需要的库 libth-absent.so.0 不可用："),
            std::string::npos)
      << absent.Get().error().message();

  auto incomplete =
      LoadTable<StringTable>("libc.so.6", "测试功能", [](void* handle, StringTable& t) {
        return BindSymbol(handle, "th_no_such_function", t.missing) ? nullptr
                                                                    : "th_no_such_function";
      });
  ASSERT_FALSE(incomplete.Get().ok());
  EXPECT_EQ(incomplete.Get().error().message(),
            "测试功能需要的库 libc.so.6 缺少函数 th_no_such_function");
}

}  // namespace
}  // namespace th::util
