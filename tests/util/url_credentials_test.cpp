#include "util/url_credentials.h"

#include <gtest/gtest.h>

namespace th::util {
namespace {

// Every way libcurl and our own errors quote a URL or a proxy setting loses its user
// and password, whatever the setting's mistake; text around it stays as it was.
TEST(URLCredentials, UserAndPasswordLeaveEveryURLOfTheText) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"Unsupported proxy scheme for 'xyz://alice:S3cretPw@127.0.0.1:9'",
       "Unsupported proxy scheme for 'xyz://***@127.0.0.1:9'"},
      {"Unsupported proxy syntax in 'http://alice:S3cretPw@127.0.0.1:99999'",
       "Unsupported proxy syntax in 'http://***@127.0.0.1:99999'"},
      // A blank in the password: the quoted text is one URL.
      {"Unsupported proxy syntax in 'http://alice:S3cret Pw@127.0.0.1:9'",
       "Unsupported proxy syntax in 'http://***@127.0.0.1:9'"},
      // No scheme, an "@" too many.
      {"Unsupported proxy syntax in 'alice:S3cretPw@127.0.0.1:9x'",
       "Unsupported proxy syntax in '***@127.0.0.1:9x'"},
      {"Unsupported proxy syntax in 'http://alice:S3cretPw@@127.0.0.1:9'",
       "Unsupported proxy syntax in 'http://***@127.0.0.1:9'"},
      {"Get \"https://alice:S3cretPw@files.example/a?b=c@d\": HTTP 500",
       "Get \"https://***@files.example/a?b=c@d\": HTTP 500"},
      // A mirror in front of a URL, both with a user part; a bare word too.
      {"https://u:p@mirror.example/https://v:q@github.com/x.zip and w:r@host:1",
       "https://***@mirror.example/https://***@github.com/x.zip and ***@host:1"},
      // An unmatched quote and a line feed end a word; Chinese text around stays.
      {"代理 'http://alice:pw@h:1\n失败（http://bob@h:2/）",
       "代理 'http://***@h:1\n失败（http://***@h:2/）"},
      // Nothing to hide: no user part, an "@" in a path, an empty user part.
      {"Could not resolve proxy: proxy.nohost.invalid",
       "Could not resolve proxy: proxy.nohost.invalid"},
      {"https://registry.example/@scope/pkg @jar", "https://registry.example/@scope/pkg @jar"},
      {"http://@host/", "http://@host/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HideURLCredentials(c.text), c.want);
    EXPECT_EQ(HideURLCredentials(c.want), c.want);
  }
}

// A setting that does not parse as a URL (a "/" or a quote in its password) is masked
// whole wherever the text quotes it.
TEST(URLCredentials, AWrittenSettingIsMaskedUpToItsLastAt) {
  struct Case {
    std::string written;
    std::string text;
    std::string want;
  } cases[] = {
      {"http://alice:S3/cret@127.0.0.1:9",
       "Unsupported proxy syntax in 'http://alice:S3/cret@127.0.0.1:9'",
       "Unsupported proxy syntax in 'http://***@127.0.0.1:9'"},
      {"alice:it's@127.0.0.1:9", "in 'alice:it's@127.0.0.1:9' and again alice:it's@127.0.0.1:9",
       "in '***@127.0.0.1:9' and again ***@127.0.0.1:9"},
      // A setting without a user part changes nothing.
      {"http://127.0.0.1:9", "in 'http://127.0.0.1:9'", "in 'http://127.0.0.1:9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(HideURLCredentials(c.text, c.written), c.want);
  }
}

}  // namespace
}  // namespace th::util
