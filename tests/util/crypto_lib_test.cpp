/*
 * Checks that the crypto library is loaded once and that its functions can be called through the
 * loaded table. It uses CRYPTO_memcmp and a SHA-256 digest built step by step with the EVP calls.
 */
#include "util/crypto_lib.h"

#include <gtest/gtest.h>

#include <string>

namespace th::util {
namespace {

TEST(CryptoLib, LoadsOnceAndItsFunctionsWork) {
  auto first = LoadCrypto();
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto again = LoadCrypto();
  ASSERT_TRUE(again.ok());
  // Equal results from both calls show that the second call reuses the first load.
  EXPECT_EQ(*first, *again);

  const CryptoLib& lib = LoadedCrypto();
  const std::string a = "same bytes";
  std::string b = a;
  EXPECT_EQ(lib.CRYPTO_memcmp(a.data(), b.data(), a.size()), 0);
  b.back() = 'S';
  EXPECT_NE(lib.CRYPTO_memcmp(a.data(), b.data(), a.size()), 0);

  EVP_MD_CTX* ctx = lib.EVP_MD_CTX_new();
  ASSERT_NE(ctx, nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(lib.EVP_DigestInit_ex(ctx, lib.EVP_sha256(), nullptr), 1);
  EXPECT_EQ(lib.EVP_DigestUpdate(ctx, "abc", 3), 1);
  EXPECT_EQ(lib.EVP_DigestFinal_ex(ctx, digest, &size), 1);
  lib.EVP_MD_CTX_free(ctx);
  ASSERT_EQ(size, 32u);
  // 0xba and 0xad are the first and last bytes of SHA-256 of "abc", matching the hex checked in
  // crypto_test.
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

}  // namespace
}  // namespace th::util
