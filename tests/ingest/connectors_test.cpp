// The five connectors against stand-ins of their services, in process: requests, paging, the
// page cap, reply mapping and the services' own failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "ingest/connectors.h"
#include "safehttp/client.h"
#include "support/connector_stand_ins.h"
#include "support/public_name_network.h"
#include "support/temp_vault.h"

namespace qelt::ingest {
namespace {

using nlohmann::json;
using testsupport::ConnectorStandIn;
using testsupport::GitHubStandIn;
using testsupport::JiraStandIn;
using testsupport::LinearStandIn;
using testsupport::NotionStandIn;
using testsupport::SlackStandIn;

// The guarded client, with the stand-in's own address and port let through.
safehttp::Client clientFor(const ConnectorStandIn& s) {
  return safehttp::NewClient(std::chrono::seconds(30)).AdmittingLoopback("127.0.0.1", std::to_string(s.port()));
}

template <class T, class S>
T connector(const S& stand) {
  T c;
  c.Base = stand.Base();
  c.Client = clientFor(stand);
  return c;
}

// The query is returned as it was sent, still percent-encoded, so the tests compare the escaping
// as well. A target without ? gives "".
std::string query(const testsupport::RecordedRequest& r) {
  const auto q = r.target.find('?');
  return q == std::string::npos ? "" : r.target.substr(q + 1);
}

const Time kSince = Time(std::chrono::seconds(1709633472));  // 2024-03-05T10:11:12Z

TEST(GitHubConnector, PagesUntilAShortPageAndStopsAtTheCap) {
  GitHubStandIn gh;
  json items = json::array();
  // Even numbers are pull requests, so the kinds alternate and docs[1] is o-r-pr-2. The count is
  // exactly one full page.
  for (int i = 1; i <= 100; ++i) items.push_back(GitHubStandIn::Issue(i, "t", "", "u", "2024-03-05T10:00:00Z", i % 2 == 0));
  gh.SetItems(items);
  auto c = connector<GitHub>(gh);
  c.Owner = "o";
  c.Repo = "r";
  auto p = c.Pull(Context::Background(), std::nullopt);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->docs.size(), 100u);
  EXPECT_FALSE(p->more);
  // A full page of 100 does not tell whether more follows, so a second request is needed; its
  // empty page ends the pull, and more stays false.
  ASSERT_EQ(gh.Requests().size(), 2u);
  EXPECT_EQ(gh.Requests()[1].target, "/repos/o/r/issues?state=all&per_page=100&page=2");
  EXPECT_EQ(gh.Requests()[0].headers.count("authorization"), 0u);
  EXPECT_EQ(p->docs[0].ExternalID, "o-r-issue-1");
  EXPECT_EQ(p->docs[0].Title, "[ISSUE #1] t");
  EXPECT_EQ(p->docs[1].ExternalID, "o-r-pr-2");
  EXPECT_EQ(p->docs[1].Title, "[PR #2] t");
  EXPECT_EQ(p->docs[1].CreatedAt, "2024-03-05");

  // With a cap of one page the same full page can no longer be followed up, so more has to be true
  // even though nothing is in fact left.
  c.MaxPages = 1;
  p = c.Pull(Context::Background(), kSince);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->more);
  // Two requests from the first pull and one from this one.
  EXPECT_EQ(gh.Requests().size(), 3u);
  EXPECT_EQ(gh.Requests()[2].target, "/repos/o/r/issues?state=all&per_page=100&page=1&since=2024-03-05T10:11:12Z");

  // It has neither an address nor a client set by the helper: the missing owner is reported before
  // either is needed.
  GitHub bare;
  EXPECT_EQ(bare.Pull(Context::Background(), std::nullopt).error().Message(), "github: owner and repo are required");
}

TEST(Connectors, RefusedStatusNamesTheSourceAndCutsTheBody) {
  const std::string page = "<html>" + std::string(300, 'x') + "</html>";
  // The page has 6 + 300 + 7 = 313 bytes; the first 200 are the opening tag and 194 of the x's.
  const std::string cut = page.substr(0, 200);
  GitHubStandIn gh;
  SlackStandIn slack;
  LinearStandIn linear;
  JiraStandIn jira;
  NotionStandIn notion;
  for (ConnectorStandIn* s : std::initializer_list<ConnectorStandIn*>{&gh, &slack, &linear, &jira, &notion}) {
    s->SetFailure(401, page);
  }
  auto g = connector<GitHub>(gh);
  g.Owner = "o", g.Repo = "r";
  auto sl = connector<Slack>(slack);
  sl.Channel = "C1";
  auto li = connector<Linear>(linear);
  auto ji = connector<Jira>(jira);
  ji.Site = "https://jira.example";
  auto no = connector<Notion>(notion);
  const std::vector<std::pair<const Connector*, std::string>> cases = {
      {&g, "github"}, {&sl, "slack"}, {&li, "linear"}, {&ji, "jira"}, {&no, "notion"}};
  for (const auto& [c, name] : cases) {
    auto p = c->Pull(Context::Background(), std::nullopt);
    ASSERT_FALSE(p) << name;
    // The connector reports only its name, the status and the cut body. The advice about tokens
    // that a user sees is not part of this text.
    EXPECT_EQ(p.error().Message(), name + ": http 401: " + cut);
  }
}

TEST(Connectors, AReplyOverTheLimitFailsToDecode) {
  GitHubStandIn gh;
  // The issue's body alone is as long as the limit, so with the JSON around it the reply is sure
  // to exceed it.
  gh.SetItems(json::array({GitHubStandIn::Issue(1, "big", std::string(maxResponseBytes, 'b'), "u", "2024-03-05T10:00:00Z")}));
  auto c = connector<GitHub>(gh);
  c.Owner = "o", c.Repo = "r";
  auto p = c.Pull(Context::Background(), std::nullopt);
  ASSERT_FALSE(p);
  // The error is that of JSON that stops too early: the surplus is cut off, and the remainder must
  // not pass for a complete reply. Taking 100 characters keeps the output of a failing test short
  // and still covers the whole expected message.
  EXPECT_EQ(p.error().Message().substr(0, 100), "unexpected end of JSON input");
}

TEST(SlackConnector, MessagesTitlesAndErrors) {
  SlackStandIn slack;
  const std::string hundred(100, 'a');
  const std::string accented = std::string(69, 'x') + "é and more";  // the 70-byte cut falls inside é
  // The rows are a message of two lines, one of nothing but white space, one too long for a title,
  // and one whose ts does not begin with a number.
  slack.SetItems(json::array({SlackStandIn::Message("1709633472.000100", "U1", "first line\nsecond"),
                              SlackStandIn::Message("1709633473.1", "U2", "   \n\t "),
                              SlackStandIn::Message("1709633474.2", "U3", hundred),
                              SlackStandIn::Message("abc.1", "U4", accented)}));
  auto c = connector<Slack>(slack);
  c.Channel = "C1";
  c.Token = "xoxb";
  c.Limit = 2;
  auto p = c.Pull(Context::Background(), kSince);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->docs.size(), 3u);  // the blank message is skipped
  EXPECT_EQ(p->docs[0].ExternalID, "C1-1709633472.000100");
  // The title takes the first line only; the body checked below keeps both.
  EXPECT_EQ(p->docs[0].Title, "[slack] first line");
  EXPECT_EQ(p->docs[0].Body, "first line\nsecond");
  EXPECT_EQ(p->docs[0].Author, "U1");
  EXPECT_EQ(p->docs[0].SourceURL, "slack://C1/1709633472.000100");
  EXPECT_EQ(p->docs[0].CreatedAt, "2024-03-05");
  EXPECT_EQ(p->docs[1].Title, "[slack] " + hundred.substr(0, 70) + "...");
  // Cutting at 70 bytes would leave half of the two-byte é, so the title goes back to the 69 whole
  // characters before it and stays valid UTF-8.
  EXPECT_EQ(p->docs[2].Title, "[slack] " + std::string(69, 'x') + "...");
  // A ts without a usable number leaves the day empty but does not cost the message its place.
  EXPECT_EQ(p->docs[2].CreatedAt, "");
  auto reqs = slack.Requests();
  // Four messages at two a page. The blank one is dropped after it was fetched, so it still counts
  // towards the paging.
  ASSERT_EQ(reqs.size(), 2u);
  // The parameters come in alphabetical order, so cursor slips in between channel and limit on the
  // second page. oldest is repeated there with its six decimals.
  EXPECT_EQ(query(reqs[0]), "channel=C1&limit=2&oldest=1709633472.000000");
  EXPECT_EQ(query(reqs[1]), "channel=C1&cursor=2&limit=2&oldest=1709633472.000000");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer xoxb");

  // Here the service itself reports an error by name, and the connector passes that name on behind
  // its own.
  slack.SetError("channel_not_found");
  EXPECT_EQ(c.Pull(Context::Background(), std::nullopt).error().Message(), "slack: channel_not_found");
  Slack bare;
  EXPECT_EQ(bare.Pull(Context::Background(), std::nullopt).error().Message(), "slack: channel is required");

  // The part before the dot is the time in seconds, and the fraction is dropped, not rounded.
  // Anything but digits there, or nothing at all, gives 0.
  EXPECT_EQ(tsToUnix("1709633472.5"), 1709633472);
  EXPECT_EQ(tsToUnix(".5"), 0);
  EXPECT_EQ(tsToUnix("17x"), 0);
  EXPECT_EQ(tsToUnix("42"), 42);
}

TEST(LinearConnector, QueryVariablesAndErrors) {
  LinearStandIn linear;
  linear.SetItems(json::array({LinearStandIn::Issue("ENG-1", "One", "d1", "2024-03-05T23:00:00-05:00", "Ada"),
                               LinearStandIn::Issue("ENG-2", "Two", "", "2024-03-06T01:00:00Z", "")}));
  auto c = connector<Linear>(linear);
  c.Limit = 1;
  auto p = c.Pull(Context::Background(), std::nullopt);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->docs.size(), 2u);
  EXPECT_EQ(p->docs[0].ExternalID, "ENG-1");
  EXPECT_EQ(p->docs[0].Title, "[ENG-1] One");
  // 23:00 at -05:00 is already 04:00 on 6 March in UTC. The expected day is the one written in the
  // timestamp, not the UTC day.
  EXPECT_EQ(p->docs[0].CreatedAt, "2024-03-05");
  EXPECT_EQ(p->docs[0].Author, "Ada");
  EXPECT_EQ(p->docs[0].SourceURL, "https://linear.example/issue/ENG-1");
  auto reqs = linear.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  auto body = json::parse(reqs[0].body);
  // The whole object is compared, so the first request may not carry an after or a since, not even
  // an empty one.
  EXPECT_EQ(body["variables"], json({{"n", 1}}));
  // rfind with position 0 can match only at the start, so this asks whether the query begins with
  // the text.
  EXPECT_EQ(body["query"].get<std::string>().rfind("query($n: Int!, $after: String){ issues(first: $n, after: $after, orderBy: updatedAt){", 0), 0u);
  EXPECT_EQ(json::parse(reqs[1].body)["variables"], json({{"n", 1}, {"after", "1"}}));

  c.Token = "lin_api_x";
  // A since time changes the query itself as well as its variables: it declares $since and adds
  // the filter.
  ASSERT_TRUE(c.Pull(Context::Background(), kSince));
  reqs = linear.Requests();
  // Index 2 is the first request of the second pull, after the two of the first. The key is sent
  // as it is, without the word Bearer that GitHub, Slack and Notion put before theirs.
  EXPECT_EQ(reqs[2].headers["authorization"], "lin_api_x");
  body = json::parse(reqs[2].body);
  EXPECT_EQ(body["variables"]["since"], "2024-03-05T10:11:12Z");
  EXPECT_NE(body["query"].get<std::string>().find("$since: DateTimeOrDuration){ issues(first: $n, after: $after, "
                                                  "filter: {updatedAt: {gt: $since}}, orderBy: updatedAt)"),
            std::string::npos);

  linear.SetErrors({"Authentication required", "second"});
  // When a reply lists several errors, only the first is passed on.
  EXPECT_EQ(c.Pull(Context::Background(), std::nullopt).error().Message(), "linear: Authentication required");
}

TEST(JiraConnector, QueryAuthPagingAndDescriptions) {
  // A day before the since time: the site reads the literal in the user's own zone.
  EXPECT_EQ(jiraQuery("", std::nullopt), "order by created DESC");
  // A query of blanks counts as none, so the default order is added. The time has no seconds:
  // 10:11:12 becomes 10:11.
  EXPECT_EQ(jiraQuery("  ", kSince), "updated >= \"2024-03-04 10:11\" order by created DESC");
  // The parentheses keep the date bound over the whole of the user's query; without them an OR in
  // it would bring back issues of any age. The user's query gets no order added.
  EXPECT_EQ(jiraQuery("project = X", kSince), "updated >= \"2024-03-04 10:11\" AND (project = X)");
  EXPECT_EQ(jiraQuery("project = X", std::nullopt), "project = X");

  const json adf = {{"type", "doc"},
                    {"content",
                     {{{"type", "heading"}, {"content", {{{"type", "text"}, {"text", "Title"}}}}},
                      {{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "one"}}, "skipped"}}},
                      {{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "two"}}}}}}}};
  // Each block puts its text on a line of its own, and the bare string "skipped" among the
  // paragraph's children is passed over because it is not a node.
  EXPECT_EQ(adfText(adf.dump()), "Title\none\ntwo");
  EXPECT_EQ(adfText("null"), "");
  // Valid JSON that is not a document gives no text; neither does empty input, and neither is an
  // error.
  EXPECT_EQ(adfText("\"plain\""), "");
  EXPECT_EQ(adfText(""), "");

  JiraStandIn jira;
  // The three issues differ in their descriptions: a document, null and a plain string. Only the
  // first yields a body.
  jira.SetItems(json::array({JiraStandIn::Issue("X-1", "First", adf, "2024-03-05T10:11:12.000+0100", "Ada"),
                             JiraStandIn::Issue("X-2", "Second", nullptr, "2024", ""),
                             JiraStandIn::Issue("X-3", "Third", "just text", "2024-03-07T00:00:00.000+0000", "")}));
  auto c = connector<Jira>(jira);
  c.Site = "https://acme.example/";
  c.Email = "a@b.c";
  c.Token = "t0k";
  c.JQL = "project = X";
  c.Max = 2;
  auto p = c.Pull(Context::Background(), kSince);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->docs.size(), 3u);
  EXPECT_EQ(p->docs[0].ExternalID, "X-1");
  EXPECT_EQ(p->docs[0].Title, "[X-1] First");
  EXPECT_EQ(p->docs[0].Body, "Title\none\ntwo");
  EXPECT_EQ(p->docs[0].Author, "Ada");
  // The site was given with a trailing slash, and the link must not end up with two.
  EXPECT_EQ(p->docs[0].SourceURL, "https://acme.example/browse/X-1");
  EXPECT_EQ(p->docs[0].CreatedAt, "2024-03-05");
  // A created value too short to hold a day is kept as it stands. For GitHub, Linear and Notion a
  // time that does not parse makes the item a bad one.
  EXPECT_EQ(p->docs[1].CreatedAt, "2024");
  EXPECT_EQ(p->docs[1].Body, "");
  EXPECT_EQ(p->docs[2].Body, "");
  auto reqs = jira.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/rest/api/3/search/jql");
  // The target is compared in its escaped form, with the parameters in alphabetical order: spaces
  // become +, and the comma, quotes and parentheses are percent-encoded. Unescaped, jql is the
  // text that jiraQuery gives for the same query and time.
  EXPECT_EQ(query(reqs[0]),
            "fields=summary%2Cdescription%2Ccreated%2Ccreator&jql=updated+%3E%3D+%222024-03-04+10%3A11%22+AND+%28project+"
            "%3D+X%29&maxResults=2");
  EXPECT_NE(query(reqs[1]).find("&nextPageToken=2"), std::string::npos) << query(reqs[1]);
  // Basic authentication joins the email and the token with a colon before encoding them.
  EXPECT_EQ(reqs[0].headers["authorization"], "Basic YUBiLmM6dDBr");
  EXPECT_EQ(reqs[0].headers["accept"], "application/json");
  // The key keeps the slash exactly as configured, so the same site written with and without it
  // has two separate marks.
  EXPECT_EQ(c.Key(), "jira:https://acme.example/");

  Jira bare;
  EXPECT_EQ(bare.Pull(Context::Background(), std::nullopt).error().Message(), "jira: site is required");
}

TEST(NotionConnector, TitlesAndTheSinceCutOff) {
  NotionStandIn notion;
  // The pages are listed by last edit, newest first, the order that the connector asks for; the
  // stop on the second page further down depends on it.
  notion.SetItems(json::array({NotionStandIn::Page("p1", "  Roadmap ", "2024-03-01T00:00:00Z", "2024-03-09T00:00:00Z"),
                               NotionStandIn::Page("p2", "", "2024-03-02T00:00:00.000Z", "2024-03-08T00:00:00Z"),
                               NotionStandIn::Page("p3", "Old", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"),
                               NotionStandIn::Page("p4", "Older", "2023-01-01T00:00:00Z", "2023-01-02T00:00:00Z"),
                               NotionStandIn::Page("p5", "Oldest", "2022-01-01T00:00:00Z", "2022-01-02T00:00:00Z")}));
  auto c = connector<Notion>(notion);
  c.Limit = 2;
  c.Token = "secret_x";
  auto p = c.Pull(Context::Background(), std::nullopt);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->docs.size(), 5u);
  EXPECT_EQ(p->docs[0].ExternalID, "p1");
  // The blanks around the title are trimmed, and a page without one gets a fixed text. That title
  // also serves as the body.
  EXPECT_EQ(p->docs[0].Title, "[notion] Roadmap");
  EXPECT_EQ(p->docs[0].Body, "Roadmap");
  EXPECT_EQ(p->docs[0].SourceURL, "https://notion.example/p1");
  EXPECT_EQ(p->docs[0].CreatedAt, "2024-03-01");
  EXPECT_EQ(p->docs[1].Title, "[notion] Untitled Notion page");
  EXPECT_EQ(p->docs[1].Body, "Untitled Notion page");
  auto reqs = notion.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers["notion-version"], "2022-06-28");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer secret_x");
  // Both sides are parsed before they are compared, so neither the order of the keys nor the
  // spacing matters.
  EXPECT_EQ(json::parse(reqs[0].body), json::parse(R"({"filter":{"property":"object","value":"page"},"page_size":2,
      "sort":{"direction":"descending","timestamp":"last_edited_time"}})"));
  EXPECT_EQ(json::parse(reqs[1].body)["start_cursor"], "2");

  // With a since time: the second page is all older, so the third is never asked for.
  p = c.Pull(Context::Background(), Time(std::chrono::seconds(1709251200)));  // 2024-03-01
  ASSERT_TRUE(p);
  ASSERT_EQ(p->docs.size(), 2u);
  // Three requests from the first pull and two from this one. What counts is the last edit: p1 and
  // p2 were edited on 9 and 8 March, p3 and p4 before the cut-off, so with newest first nothing
  // after them can qualify.
  EXPECT_EQ(notion.Requests().size(), 5u);
}

TEST(JiraConnector, OverTLSWithAnInjectedClient) {
  testsupport::TempVault dir;
  const auto cert = testsupport::MakeTestCertificate(dir.root(), "jira.test");
  JiraStandIn jira(cert.certFile, cert.keyFile);
  jira.SetItems(json::array({JiraStandIn::Issue("SEC-1", "Over TLS", nullptr, "2024-03-05T00:00:00.000+0000", "Ada")}));
  testsupport::PublicNameNetwork net("jira.test");
  Jira c;
  c.Site = "https://jira.test:" + std::to_string(jira.port());
  c.Token = "t";
  c.Client = safehttp::NewClient(std::chrono::seconds(30)).WithCAFile(cert.caFile);
  auto p = c.Pull(Context::Background(), std::nullopt);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->docs.size(), 1u);
  EXPECT_EQ(p->docs[0].Title, "[SEC-1] Over TLS");
  EXPECT_EQ(p->docs[0].SourceURL, c.Site + "/browse/SEC-1");
  // No email is set, so the credentials begin with the colon, and the token still goes out.
  EXPECT_EQ(jira.Requests().at(0).headers["authorization"], "Basic OnQ=");

  // The certificate is checked: without its authority the exchange fails and nothing is asked.
  c.Client = safehttp::NewClient(std::chrono::seconds(30));
  EXPECT_FALSE(c.Pull(Context::Background(), std::nullopt));
  // Still the one request of the pull that succeeded: the exchange breaks off in the TLS
  // handshake, before the token could be sent.
  EXPECT_EQ(jira.Requests().size(), 1u);

  // And the guard still refuses the site by its loopback address, TLS or not.
  c.Client = safehttp::NewClient(std::chrono::seconds(30)).WithCAFile(cert.caFile);
  // The client knows the authority again, so the address is the only thing left to object to, and
  // the message names it.
  c.Site = "https://127.0.0.1:" + std::to_string(jira.port());
  auto refused = c.Pull(Context::Background(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("refusing to connect to non-public address 127.0.0.1 (SSRF guard)"),
            std::string::npos);
}

}  // namespace
}  // namespace qelt::ingest

namespace qelt::ingest {
namespace {

// An entry that cannot be read as an item is reported (which, why) and the pull goes on; a reply
// of the wrong shape fails the pull instead of passing as nothing to import.
TEST(Connectors, BadEntriesAreReportedAndWrongShapesFail) {
  GitHubStandIn gh;
  // The bad entries stand between good ones: a date in words, then something that is not an
  // object. The second good issue shows that the pull went on past both.
  gh.SetItems(json::array({GitHubStandIn::Issue(1, "Good", "b", "ada", "2024-03-05T10:11:12Z"),
                           GitHubStandIn::Issue(2, "Bad date", "b", "ada", "March 5th"), json("not an issue"),
                           GitHubStandIn::Issue(4, "Good too", "b", "ada", "2024-03-05T10:11:12Z")}));
  LinearStandIn lin;
  lin.SetItems(json::array({LinearStandIn::Issue("ENG-1", "Good", "d", "2024-03-05T10:11:12Z", "Ada"),
                            LinearStandIn::Issue("ENG-2", "Bad", "d", "yesterday", "Ada"), json::object()}));
  JiraStandIn jira;
  jira.SetItems(json::array({JiraStandIn::Issue("X-1", "Good", nullptr, "2024-03-05T00:00:00.000+0000", "Ada"), json(7)}));
  NotionStandIn notion;
  notion.SetItems(json::array({NotionStandIn::Page("n-1", "Good", "2024-03-05T10:11:12Z", "2024-03-05T10:11:12Z"),
                               NotionStandIn::Page("n-2", "Bad", "soon", "2024-03-05T10:11:12Z"),
                               json{{"url", "https://n.test/x"}}}));
  SlackStandIn slack;
  // The second message has text but no ts, and without it there is no id to build.
  slack.SetItems(json::array({SlackStandIn::Message("1709633472.000100", "U1", "hello"),
                              json{{"type", "message"}, {"text", "no ts"}}}));

  auto gp = connector<GitHub>(gh);
  gp.Owner = "o";
  gp.Repo = "r";
  auto jp = connector<Jira>(jira);
  jp.Site = "https://jira.test";
  auto sp = connector<Slack>(slack);
  sp.Channel = "C1";
  const auto lp = connector<Linear>(lin);
  const auto np = connector<Notion>(notion);
  struct Case {
    // bad is compared in order, so the entries have to be reported in the order in which the
    // service sent them.
    const Connector* c;
    size_t docs;
    std::vector<ItemError> bad;
  } cases[] = {
      {&gp, 2,
       {{"o-r-issue-2", "created_at: parsing time \"March 5th\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
        {"page 1, entry 3", "not an issue with a number"}}},
      {&lp, 1,
       {{"ENG-2", "createdAt: parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
        {"page 1, entry 3", "not an issue with an identifier"}}},
      {&jp, 1, {{"page 1, entry 2", "not an issue with a key"}}},
      {&np, 1,
       {{"n-2", "created_time: parsing time \"soon\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
        {"page 1, entry 3", "not a page with an id"}}},
      {&sp, 1, {{"page 1, entry 2", "a message without its ts"}}},
  };
  for (const auto& k : cases) {
    auto p = k.c->Pull(Context::Background(), std::nullopt);
    // A pull with bad entries is still a success that carries its list of them; the command
    // decides what to make of it.
    ASSERT_TRUE(p) << k.c->Name() << ": " << p.error().Message();
    EXPECT_EQ(p->docs.size(), k.docs) << k.c->Name();
    // The sizes have to agree before the loop uses one index for both lists.
    ASSERT_EQ(p->bad.size(), k.bad.size()) << k.c->Name();
    for (size_t i = 0; i < k.bad.size(); ++i) {
      EXPECT_EQ(p->bad[i].Item, k.bad[i].Item) << k.c->Name();
      EXPECT_EQ(p->bad[i].Why, k.bad[i].Why) << k.c->Name();
    }
  }

  // A 200 reply of another shape (a login page's JSON, another API) fails the pull.
  gh.SetFailure(200, R"({"message":"welcome"})");
  // SetFailure serves here to send a fixed body with status 200. The status check lets it pass, so
  // only the look at its shape can tell it from an empty list.
  lin.SetFailure(200, R"({"data":{}})");
  jira.SetFailure(200, R"({"values":[]})");
  notion.SetFailure(200, "[]");
  // ok is true, so the reply gets past Slack's own error report and fails for its missing list.
  slack.SetFailure(200, R"({"ok":true})");
  const std::pair<const Connector*, std::string> shapes[] = {
      {&gp, "github: unexpected reply: not a list of issues (is the address a github API?)"},
      {&lp, "linear: unexpected reply: no list of issues at data.issues.nodes (is the address a linear API?)"},
      {&jp, "jira: unexpected reply: no list of issues (is the address a jira API?)"},
      {&np, "notion: unexpected reply: no list of results (is the address a notion API?)"},
      {&sp, "slack: unexpected reply: no list of messages (is the address a slack API?)"},
  };
  for (const auto& [c, want] : shapes) {
    auto p = c->Pull(Context::Background(), std::nullopt);
    ASSERT_FALSE(p) << c->Name();
    // The message names the service whose API was expected, so that a wrong address can be
    // recognised as the cause.
    EXPECT_EQ(p.error().Message(), want);
  }
}

}  // namespace
}  // namespace qelt::ingest
