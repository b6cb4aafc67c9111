/*
 * Tests Policy, the host allow-list built from app::Endpoints, together with its URL helpers. A
 * host is normalised first: lower case, no trailing dot, and no port 443. It is then matched
 * exactly against the list or passed to an optional trust callback. AllowedURL and classifyURLs
 * apply this check to whole URLs and accept only https. HostIsPublic resolves names through a
 * lookup function that can be injected and has a time limit, and it judges address literals
 * directly.
 */
#include "modpack/policy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/endpoints.h"

namespace th::modpack {
namespace {

Policy DefaultPolicy() { return Policy(app::Endpoints{}); }

// Only exact listed names match. A subdomain of a listed host and the bare modrinth.com are
// refused, as is any port other than 443.
TEST(Policy, IsAllowedHostNormalisesCaseDotAndDefaultPort) {
  const Policy p = DefaultPolicy();
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"cdn.modrinth.com", true},
      {"CDN.Modrinth.COM", true},
      {"cdn.modrinth.com.", true},
      {"cdn.modrinth.com:443", true},
      {"cdn.modrinth.com:8443", false},
      {"evil.cdn.modrinth.com", false},
      {"github.com", true},
      {"raw.githubusercontent.com", true},
      {"objects.githubusercontent.com", true},
      {"gitlab.com", true},
      {"modrinth.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(p.IsAllowedHost(c.host, nullptr), c.allowed);
  }
}

TEST(Policy, TrustTestSeesNormalisedHost) {
  const Policy p = DefaultPolicy();
  std::string seen;
  // The callback receives the normalised name. Without a callback, a host that is not listed is
  // refused.
  TrustFn trust = [&](std::string_view h) {
    seen = std::string(h);
    return h == "files.example.org";
  };
  EXPECT_TRUE(p.IsAllowedHost("Files.Example.ORG.", trust));
  EXPECT_EQ(seen, "files.example.org");
  EXPECT_FALSE(p.IsAllowedHost("other.example.org", trust));
  EXPECT_FALSE(p.IsAllowedHost("files.example.org", nullptr));
}

// Unlike IsAllowedHost, AllowedURL ignores the port. The returned host is normalised and is empty
// when the URL is not https or has no host. Surrounding spaces and scheme case are tolerated.
TEST(Policy, AllowedURLJudgesHostAloneWhateverThePort) {
  const Policy p = DefaultPolicy();
  struct Case {
    std::string url;
    std::string host;
    bool allowed;
  } cases[] = {
      {"https://cdn.modrinth.com/data/a.jar", "cdn.modrinth.com", true},
      {"  https://CDN.MODRINTH.COM./x  ", "cdn.modrinth.com", true},
      {"https://cdn.modrinth.com:8443/x", "cdn.modrinth.com", true},
      {"HTTPS://github.com/x", "github.com", true},
      {"https://example.org/x", "example.org", false},
      {"http://cdn.modrinth.com/x", "", false},
      {"ftp://cdn.modrinth.com/x", "", false},
      {"https:///nohost", "", false},
      {"not a url", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto [host, ok] = p.AllowedURL(c.url, nullptr);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(ok, c.allowed);
  }
}

// URLs are trimmed. https URLs that are listed or trusted go to allowed and other https URLs go to
// other, with order kept. http URLs and garbage appear in neither list.
TEST(Policy, ClassifyURLsSplitsHttpsAndDropsTheRest) {
  const Policy p = DefaultPolicy();
  TrustFn trust = [](std::string_view h) { return h == "mirror.example.net"; };
  ClassifiedURLs got = p.classifyURLs(
      {" https://cdn.modrinth.com/a.jar ", "http://cdn.modrinth.com/a.jar",
       "https://mirror.example.net/a.jar", "https://other.example.org/a.jar", "garbage"},
      trust);
  EXPECT_EQ(got.allowed, (std::vector<std::string>{"https://cdn.modrinth.com/a.jar",
                                                   "https://mirror.example.net/a.jar"}));
  EXPECT_EQ(got.other, (std::vector<std::string>{"https://other.example.org/a.jar"}));
}

// IPv6 brackets are stripped. A name made only of dots, or one still ending in an empty label
// after a single trailing dot is dropped (as in a..), gives an empty host.
TEST(Policy, HttpsHostIsANormalisedNameOrNothing) {
  struct Case {
    std::string url, host;
  } cases[] = {
      {"https://Files.Example.ORG./a.jar", "files.example.org"},
      {"  https://cdn.example.com:8443/x ", "cdn.example.com"},
      {"https://[::1]/x", "::1"},
      {"http://files.example.org/a", ""},
      {"https:///x", ""},
      {"https://../x", ""},  // a name of dots is no host
      {"https://./x", ""},
      {"https://a../x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(httpsHost(c.url), c.host) << c.url;
}

TEST(Policy, HostOfListsDistinctHttpsHostsInOrder) {
  // Hosts keep first-seen order and repeats are dropped after normalisation, so A.example.org:8443
  // repeats a.example.org. http URLs contribute nothing.
  EXPECT_EQ(HostOf({"https://a.example.org/x", "https://A.example.org:8443/y", "http://b.example/z",
                    "https://c.example.org./w"}),
            (std::vector<std::string>{"a.example.org", "c.example.org"}));
}

// A name is public only if it resolves to at least one address and all its addresses are public.
// An error or an empty answer counts as not public, and one private address among public ones is
// enough to refuse.
TEST(Policy, HostIsPublicUsesTheResolverForNamesOnly) {
  std::atomic<int> lookups{0};
  LookupFn lookup = [&](std::stop_token,
                        const std::string& host) -> Result<std::vector<std::string>> {
    ++lookups;
    if (host == "public.example") return std::vector<std::string>{"93.184.216.34", "2606:4700::1"};
    if (host == "mixed.example") return std::vector<std::string>{"93.184.216.34", "10.0.0.7"};
    if (host == "localhost") return std::vector<std::string>{"127.0.0.1"};
    if (host == "empty.example") return std::vector<std::string>{};
    return Error("无法解析");
  };
  const Policy p(app::Endpoints{}, lookup);
  struct Case {
    std::string host;
    bool is_public;
  } cases[] = {
      {"public.example", true},
      {" Public.Example. ", true},
      {"mixed.example", false},
      {"localhost", false},
      {"nowhere.example", false},
      {"empty.example", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(p.HostIsPublic(c.host), c.is_public);
  }
  const int before = lookups;
  EXPECT_TRUE(p.HostIsPublic("8.8.8.8"));
  EXPECT_FALSE(p.HostIsPublic("10.1.2.3"));
  EXPECT_FALSE(p.HostIsPublic("::1"));
  EXPECT_EQ(lookups, before) << "address literals are judged without a lookup";
}

TEST(Policy, HostIsPublicGivesUpAfterItsLimit) {
  // This lookup only returns once its stop token fires, so with a 50 ms limit HostIsPublic must
  // end the wait itself and answer false.
  LookupFn slow = [](std::stop_token st, const std::string&) -> Result<std::vector<std::string>> {
    while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::vector<std::string>{"93.184.216.34"};
  };
  const Policy p(app::Endpoints{}, slow, std::chrono::milliseconds(50));
  EXPECT_FALSE(p.HostIsPublic("slow.example"));
}

}  // namespace
}  // namespace th::modpack
