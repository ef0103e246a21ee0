// .qelt/ingest.json, building connectors from its entries, the loopback seam and --since.
#include <gtest/gtest.h>

#include "ingest/config.h"
#include "ingest/connectors.h"
#include "support/scoped_env.h"
#include "support/temp_vault.h"

namespace qelt::ingest {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempVault;

// Checks how entries of the config file become connectors: LoadConfig reads them in file order,
// InstanceKey names the one a saved mark belongs to, and Build turns an entry into a connector or
// an error. Build also reads the environment, for the token and for the seam that replaces the
// service's address, so those tests set variables through ScopedEnv first. No connector is asked
// to pull here.
TEST(IngestConfig, LoadsEntriesInFileOrder) {
  TempVault v;
  auto none = LoadConfig(v.root());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  v.Write(".qelt/ingest.json", R"({"connectors": [{"type": "github", "Owner": "o", "repo": "r", "token": "ignored"},
      {"type": "jira", "site": "https://acme.example", "email": "a@b.c", "jql": "project = X"}]})");
  auto got = LoadConfig(v.root());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Owner, "o");
  EXPECT_EQ(InstanceKey((*got)[0]), "github:o/r");
  EXPECT_EQ(InstanceKey((*got)[1]), "jira:https://acme.example");
  EXPECT_EQ(InstanceKey({.Type = "slack", .Channel = "C1"}), "slack:C1");
  EXPECT_EQ(InstanceKey({.Type = "trello"}), "trello");
  v.Write(".qelt/ingest.json", "{nope");
  auto bad = LoadConfig(v.root());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("ingest.json: ")) << bad.error().Message();
}

TEST(IngestConfig, BuildChecksEachType) {
  ScopedEnv api("QELT_INGEST_JIRA_API", nullptr);
  struct Case {
    ConnectorConfig cfg;
    std::string err;  // "" when it builds
  } cases[] = {
      {{.Type = "github", .Owner = "o"}, "github connector needs owner + repo"},
      {{.Type = "slack"}, "slack connector needs channel"},
      {{.Type = "jira"}, "jira connector needs site"},
      {{.Type = "jira", .Site = "http://acme.example"}, "jira site must be an https URL, e.g. https://your-team.atlassian.net"},
      {{.Type = "jira", .Site = "https://"}, "jira site must be an https URL, e.g. https://your-team.atlassian.net"},
      {{.Type = "Slack", .Channel = "C1"}, "unknown connector type \"Slack\""},
      {{.Type = "linear"}, ""},
      {{.Type = "notion"}, ""},
      {{.Type = "jira", .Site = "HTTPS://acme.example"}, ""},
  };
  for (const auto& c : cases) {
    auto b = Build(c.cfg);
    EXPECT_EQ(b ? "" : b.error().Message(), c.err) << c.cfg.Type;
  }
}

TEST(IngestConfig, TokensComeFromTheEnvironmentUnlessGiven) {
  ScopedEnv tok("QELT_INGEST_SLACK_TOKEN", "from-env");
  auto b = Build({.Type = "slack", .Channel = "C1"});
  ASSERT_TRUE(b);
  EXPECT_EQ(dynamic_cast<Slack&>(**b).Token, "from-env");
  // The variable is still set at this point, so this shows that a token passed in wins over the
  // environment.
  b = BuildWithToken({.Type = "slack", .Channel = "C1"}, "given");
  EXPECT_EQ(dynamic_cast<Slack&>(**b).Token, "given");
}

TEST(IngestConfig, TheSeamTakesOnlyALoopbackAddress) {
  for (const char* good : {"http://127.0.0.1:8080", "https://127.0.0.2:9", "http://[::1]:7/graphql"}) {
    // Declared inside the loop, so one row's value is gone before the next is set.
    ScopedEnv api("QELT_INGEST_LINEAR_API", good);
    auto b = Build({.Type = "linear"});
    ASSERT_TRUE(b) << good << ": " << b.error().Message();
    EXPECT_EQ(dynamic_cast<Linear&>(**b).Base, good);
    EXPECT_TRUE(dynamic_cast<Linear&>(**b).Client);
  }
  for (const char* bad : {"http://localhost:8080", "http://10.0.0.1", "http://example.com", "file:///etc/passwd",
                          "http://127.0.0.1.nip.io:80", "127.0.0.1:80"}) {
    ScopedEnv api("QELT_INGEST_LINEAR_API", bad);
    auto b = Build({.Type = "linear"});
    ASSERT_FALSE(b) << bad;
    EXPECT_TRUE(b.error().Message().starts_with("QELT_INGEST_LINEAR_API=")) << b.error().Message();
  }
  // Jira's seam replaces the request base only: the mark still names the configured site.
  ScopedEnv api("QELT_INGEST_JIRA_API", "http://127.0.0.1:9");
  auto j = Build({.Type = "jira", .Site = "https://acme.example"});
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)->Key(), "jira:https://acme.example");
  EXPECT_EQ(dynamic_cast<Jira&>(**j).Base, "http://127.0.0.1:9");
}

TEST(IngestConfig, SinceTakesADateOrRFC3339) {
  // The outer result says whether the text was accepted, the inner one whether there is a time:
  // empty text is no error and gives no time.
  EXPECT_FALSE(*parseSince(""));
  EXPECT_EQ(**parseSince("2024-05-01"), Time(std::chrono::seconds(1714521600)));
  // 02:00 at +02:00 is midnight UTC, the same second as the bare date above.
  EXPECT_EQ(**parseSince("2024-05-01T02:00:00+02:00"), Time(std::chrono::seconds(1714521600)));
  // 2024-02-30 has the right form but is no real day, so the calendar is checked as well.
  for (const char* bad : {"yesterday", "2024-02-30", "2024-5-1", "2024-05-01 00:00:00"}) {
    auto s = parseSince(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Message(), std::string("bad --since \"") + bad + "\" (use YYYY-MM-DD or RFC3339)");
  }
}

}  // namespace
}  // namespace qelt::ingest
