// Version text, page footer and the loopback test for listen addresses.
#include <gtest/gtest.h>

#include <string>

#include "buildinfo/buildinfo.h"
#include "netaddr/netaddr.h"
#include "support/scoped_env.h"

namespace qelt {
namespace {

using testsupport::ScopedEnv;

TEST(BuildInfo, VersionDecision) {
  using buildinfo::detail::ResolveVersion;
  // The first argument wins when it is not empty, then the second unless it is "dev", then the
  // third unless it is empty or "(devel)"; failing all three, the result is "dev".
  EXPECT_EQ(ResolveVersion("9.9.9", "1.0.0", "v2"), "9.9.9");
  EXPECT_EQ(ResolveVersion("", "1.0.0", "v2"), "1.0.0");
  EXPECT_EQ(ResolveVersion("", "dev", "v2"), "v2");
  EXPECT_EQ(ResolveVersion("", "dev", "(devel)"), "dev");
  EXPECT_EQ(ResolveVersion("", "dev", ""), "dev");

  {
    ScopedEnv v("QELT_VERSION", "3.1.4");
    EXPECT_EQ(buildinfo::Ver(), "3.1.4");
  }
  // Declared outside the blocks so that the result for an unset variable can be compared with the
  // one for an empty variable.
  std::string unset_value;
  {
    ScopedEnv v("QELT_VERSION", nullptr);
    unset_value = buildinfo::Ver();
    EXPECT_FALSE(unset_value.empty());
    // A Version of "dev" may give way to another source, so the exact value is checked only for
    // other versions.
    if (buildinfo::Version != "dev") { EXPECT_EQ(unset_value, buildinfo::Version); }
  }
  {
    ScopedEnv v("QELT_VERSION", "");  // set but empty counts as unset
    EXPECT_EQ(buildinfo::Ver(), unset_value);
  }
}

TEST(BuildInfo, Footer) {
  // Holds the five characters HTML escaping has to replace; the quotes come out as numeric
  // references.
  ScopedEnv v("QELT_VERSION", "1<2&\"'>");
  {
    ScopedEnv u("QELT_SOURCE_URL", nullptr);
    EXPECT_EQ(buildinfo::SourceURL(), "");
    EXPECT_EQ(buildinfo::FooterInline(), "Qelt 1&lt;2&amp;&#34;&#39;&gt;");
  }
  {
    ScopedEnv u("QELT_SOURCE_URL", "https://example.org/q?a=1&b=\"2\"");
    // The URL is escaped as well, so its own quotes do not end the href attribute.
    EXPECT_EQ(buildinfo::FooterInline(),
              "Qelt 1&lt;2&amp;&#34;&#39;&gt; &middot; <a href=\"https://example.org/q?a=1&amp;b=&#34;2&#34;\" "
              "target=\"_blank\" rel=\"noopener noreferrer\" style=\"color:inherit;text-decoration:underline\">Source "
              "code</a>");
  }
}

TEST(NetAddr, IsLoopback) {
  struct Case {
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true},
      {"[::1]:9000", true},
      {"localhost:7777", true},
      {"127.1.2.3", true},
      {"localhost", true},
      {"::1", true},                   // no port: the whole text is the host
      {"::ffff:127.0.0.1", true},      // IPv4-mapped
      {"[::ffff:127.9.9.9]:1", true},
      {"127.0.0.1:", true},            // an empty port still splits
      {"0.0.0.0:8080", false},
      {":8080", false},
      {"", false},
      {"LOCALHOST", false},
      {"[::1]", false},                // brackets without a port
      {"10.0.0.1:80", false},
      {"[::2]:80", false},
      {"example.com:80", false},
      {"127.0.0.1:80:90", false},
      {"[::1]:80]", false},
      {"127.1", false},                // not a full address literal
      {"128.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(netaddr::IsLoopback(c.addr), c.want) << c.addr;
}

}  // namespace
}  // namespace qelt
