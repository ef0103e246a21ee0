// The hub client against the stand-in hub over real loopback sockets: what each route sends, how
// replies and failures read, and the credentials file on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "qeltclient/client.h"
#include "qeltclient/http.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/hub_stand_in.h"
#include "support/temp_vault.h"

namespace qelt::qeltclient {
namespace {

using testsupport::Base64Encode;
using testsupport::HubRequest;
using testsupport::PermOf;
using testsupport::ReadAll;
using testsupport::StandInHub;
using testsupport::TempVault;

// Compared in full with the error ClientForVault gives for a vault without a credentials file, so
// a change of wording there must be made here too.
const char kNotJoined[] = "not joined to a hub (no .qelt/credentials); run: qelt join <hub-url> <invite>";

TEST(Credentials, ExactBytesAndPrivateModes) {
  TempVault v;
  // The fresh vault has no .qelt folder yet, so this call must create it as well as the file; both
  // modes are checked below.
  ASSERT_TRUE(writeCredentials(v.root(), {"http://hub.example", "t<>&", "v1"}));
  EXPECT_EQ(ReadAll(v.Path(".qelt/credentials")),
            "{\n  \"hub_url\": \"http://hub.example\",\n  \"token\": \"t\\u003c\\u003e\\u0026\",\n  \"vault_id\": \"v1\"\n}");
  EXPECT_EQ(PermOf(v.Path(".qelt/credentials")), 0600u);
  EXPECT_EQ(PermOf(v.qelt()), 0700u);

  // Over a file of another mode the mode is forced; an empty vault id is left out.
  chmod(v.Path(".qelt/credentials").c_str(), 0644);
  ASSERT_TRUE(writeCredentials(v.root(), {"http://h", "t", ""}));
  EXPECT_EQ(ReadAll(v.Path(".qelt/credentials")), "{\n  \"hub_url\": \"http://h\",\n  \"token\": \"t\"\n}");
  EXPECT_EQ(PermOf(v.Path(".qelt/credentials")), 0600u);

  // The file now lacks vault_id, so this also shows that reading accepts credentials without one.
  auto c = readCredentials(v.root());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hub_url, "http://h");
  EXPECT_EQ(c->token, "t");
}

TEST(Credentials, MissingOrBrokenFile) {
  TempVault v;
  auto c = ClientForVault(v.root());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), kNotJoined);
  // An empty file differs from a missing one: it exists, so the reader reports a JSON decoding
  // error instead of the not-joined text.
  v.Write(".qelt/credentials", "");
  auto bad = readCredentials(v.root());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unexpected end of JSON input");
  v.Write(".qelt/credentials", R"({"HUB_URL":"http://h//","token":"t","extra":1})");
  auto ok = ClientForVault(v.root());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->HubURL, "http://h");
  EXPECT_EQ(ok->Token, "t");
}

TEST(Client, JoinSendsNoAuthorisationAndAnEscapedBody) {
  StandInHub hub;
  hub.AddInvite("a<b>&c", "tok-1", "alice");
  // The token given here must not travel, since joining is what obtains one. The extra slashes
  // must be trimmed too, or the target checked below would not be exactly "/v1/join".
  auto r = New(hub.URL() + "///", "ignored").Join("a<b>&c");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ClientToken, "tok-1");
  EXPECT_EQ(r->User, "alice");
  EXPECT_EQ(r->VaultID, "vault-1");
  auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/join");
  EXPECT_FALSE(reqs[0].Header("Authorization"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Qelt-Proto"), "1");
  EXPECT_EQ(reqs[0].body, "{\"invite\":\"a\\u003cb\\u003e\\u0026c\"}\n");
}

TEST(Client, AuthorisedRoutesAndHeaders) {
  StandInHub hub;
  hub.AddToken("", "anonymous");  // an empty token still travels as "Bearer "
  Client c = New(hub.URL() + "/", "");
  ASSERT_TRUE(c.Vault());
  syncproto::SyncRequest req;
  // A value the client must overwrite: the body recorded for this request, checked at the end of
  // the test, carries "proto":1.
  req.proto = 7;
  ASSERT_TRUE(c.Sync(req));
  // An empty cursor and a zero limit are both left out, so the target has no query string at all.
  ASSERT_TRUE(c.CurationActivityPage("", 0));
  // The stand-in's cursors are numbers; this one only shows the query's encoding and order.
  EXPECT_EQ(c.CurationActivityPage("c 1/x", CurationActivityPageSize).error().Message(),
            "hub 400 Bad Request: bad cursor or limit");
  ASSERT_TRUE(c.CurationActivityPage("", 5));

  auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // In call order; the page refused with a 400 is recorded as well, which makes five. In the query
  // a blank becomes "+", a slash becomes "%2F", and cursor precedes limit.
  const char* targets[] = {"/v1/vault", "/v1/sync", "/v1/curation/activity",
                           "/v1/curation/activity?cursor=c+1%2Fx&limit=200", "/v1/curation/activity?limit=5"};
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(reqs[i].target);
    EXPECT_EQ(reqs[i].target, targets[i]);
    auto auth = reqs[i].Header("Authorization");
    ASSERT_TRUE(auth);
    EXPECT_TRUE(*auth == "Bearer " || *auth == "Bearer") << *auth;  // the server may trim the blank
    EXPECT_EQ(reqs[i].Header("X-Qelt-Proto"), "1");
    // Content-Type accompanies a body, so only the POST to /v1/sync has it and the four GET
    // requests must not.
    EXPECT_EQ(reqs[i].Header("Content-Type").has_value(), reqs[i].method == "POST");
  }
  // An outbox with no entries is sent as null, not as an empty list, and base_sha is present even
  // when empty.
  EXPECT_EQ(reqs[1].body, "{\"base_sha\":\"\",\"outbox\":null,\"proto\":1}\n");
}

TEST(Client, CurationPagesAndJobs) {
  StandInHub hub;
  hub.AddToken("tok", "bob");
  for (int64_t id = 1; id <= 3; ++id) {
    syncproto::CurationJob j;
    j.id = id;
    j.path = "notes/n" + std::to_string(id) + ".md";
    j.status = "resolved";
    hub.AddCurationJob(j);
  }
  Client c = New(hub.URL(), "tok");
  // Jobs come newest first: with ids 1 to 3 and a limit of 2, this page starts at 3 and the next
  // holds the one job left. An empty NextCursor marks the end.
  auto p1 = c.CurationActivityPage("", 2);
  ASSERT_TRUE(p1) << p1.error().Message();
  ASSERT_EQ(p1->Jobs.size(), 2u);
  EXPECT_EQ(p1->Jobs[0].id, 3);
  EXPECT_EQ(p1->NextCursor, "2");  // sent with blanks around it
  auto p2 = c.CurationActivityPage(p1->NextCursor, 2);
  ASSERT_TRUE(p2);
  ASSERT_EQ(p2->Jobs.size(), 1u);
  EXPECT_EQ(p2->NextCursor, "");

  auto j = c.CurationJob(2);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->path, "notes/n2.md");
  auto missing = c.CurationJob(99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "hub 404 Not Found: no such job");
  EXPECT_EQ(hub.Requests().back().target, "/v1/curation/jobs/99");
}

TEST(Client, FailuresReadAsTheyShould) {
  StandInHub hub;
  hub.AddToken("tok", "bob");
  Client c = New(hub.URL(), "tok");

  // A 200 without a body is a decoding failure, not an empty record.
  hub.SetSyncReply("");
  auto empty = c.Sync({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "unexpected end of JSON input");

  // A short clean body is quoted as it is; a long hostile one only in part and terminal-safe.
  hub.ForceStatus(503, "  down for maintenance\n");
  // The blanks before the text and the newline after it are trimmed before the body is quoted.
  auto down = c.Vault();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "hub 503 Service Unavailable: down for maintenance");
  std::string hostile = "\x1b]0;pwned\x07" + std::string(2000, 'y');
  hub.ForceStatus(500, hostile);
  auto bad = c.Vault();
  ASSERT_FALSE(bad);
  const std::string R = "\xEF\xBF\xBD";
  // The quote is cut at 1024 bytes of the raw body. ESC, the eight characters "]0;pwned" and BEL
  // take 10, leaving 1014 for "y". Each control byte then shows as U+FFFD, whose three bytes do
  // not count against the limit.
  EXPECT_EQ(bad.error().Message(), "hub 500 Internal Server Error: " + R + "]0;pwned" + R + std::string(1024 - 10, 'y'));
  // A cut never splits a character.
  hub.ForceStatus(500, std::string(1023, 'a') + "\xC3\xA9");
  // The body is 1025 bytes long. A cut at 1024 would keep only the first byte of the two-byte
  // character, so that byte is dropped too and 1023 remain.
  EXPECT_EQ(c.Vault().error().Message(), "hub 500 Internal Server Error: " + std::string(1023, 'a'));

  // Redirects are not followed: the token stays with the hub it was given to.
  hub.ClearRequests();
  hub.ForceStatus(302, "moved", "/v1/vault", hub.URL() + "/v1/elsewhere");
  auto moved = c.Vault();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), "hub 302 Found: moved");
  // The record was cleared just before, so a second entry could only come from following the
  // Location.
  EXPECT_EQ(hub.Requests().size(), 1u);
  // Without this the forced 302 would still answer /v1/vault and hide the 401 expected below.
  hub.ClearForcedStatus();

  // A revoked token.
  hub.RevokeToken("tok");
  EXPECT_EQ(c.Vault().error().Message(), "hub 401 Unauthorized: unauthorized");
}

TEST(Client, TransportFailuresAndTheTimeLimit) {
  int port = testsupport::FreePort();
  auto refused = New("http://127.0.0.1:" + std::to_string(port), "t").Vault();
  ASSERT_FALSE(refused);
  // Only the prefix is compared, because the text after it depends on how the system reports the
  // refused connection.
  EXPECT_TRUE(refused.error().Message().starts_with("Get \"http://127.0.0.1:" + std::to_string(port) + "/v1/vault\": "))
      << refused.error().Message();

  StandInHub hub;
  hub.AddToken("tok", "bob");
  hub.SetDelay(std::chrono::milliseconds(3000));
  Client c = New(hub.URL(), "tok");
  // Far below the hub's 3000 ms delay, so the call has to end by its own limit and not by a reply.
  c.HTTP.Timeout = std::chrono::milliseconds(200);
  auto slow = c.Sync({});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Message().starts_with("Post \"" + hub.URL() + "/v1/sync\": ")) << slow.error().Message();
}

TEST(Client, AReplyOverTheCapFailsNamingIt) {
  StandInHub hub;
  hub.AddToken("tok", "bob");
  http::Request req;
  req.method = "POST";
  req.url = hub.URL() + "/v1/sync";
  req.headers = {"Authorization: Bearer tok"};
  // Set on a bare request, since these checks go through http::Do directly and not through Client.
  req.maxBody = 1000;
  const std::string capped = "Post \"" + req.url + "\": reply body exceeds the 1000 bytes cap";
  // A declared length over the cap, and a chunked body that runs past it.
  hub.SetSyncReply(std::string(100000, ' ') + "{}");
  // The reply is 100002 bytes, 100000 blanks and "{}", far over the cap of 1000.
  auto declared = http::Do(req);
  ASSERT_FALSE(declared);
  EXPECT_TRUE(declared.error().Message().starts_with(capped)) << declared.error().Message();
  hub.ClearSyncReply();
  hub.SetLargeSyncReply(100000, false);
  auto chunked = http::Do(req);
  ASSERT_FALSE(chunked);
  EXPECT_TRUE(chunked.error().Message().starts_with(capped)) << chunked.error().Message();
  // Up to the cap is read whole.
  hub.SetLargeSyncReply(1000, false);
  // The cap is inclusive: a body of exactly 1000 bytes still succeeds.
  auto whole = http::Do(req);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->body.size(), 1000u);
  // 268435456 is 256 * 1024 * 1024 and 65536 is 64 * 1024; the cap of 1000 above is named in plain
  // bytes.
  EXPECT_EQ(http::capText(268435456), "256 MiB");
  EXPECT_EQ(http::capText(65536), "64 KiB");
}

TEST(StandInHub, SyncRoundTrip) {
  StandInHub hub;
  hub.AddToken("a", "alice");
  hub.AddToken("b", "bob");
  hub.Reject("private/x.md");
  Client alice = New(hub.URL(), "a");
  Client bob = New(hub.URL(), "b");

  // Alice's first round pulls everything there is.
  hub.TeammateEdit("notes/shared.md", "v1\n");
  // An empty request has no base to compare with, so the hub answers with a full reconcile and
  // sends the teammate's note as a delta.
  auto first = alice.Sync({});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->full_reconcile);
  ASSERT_EQ(first->deltas.size(), 1u);
  EXPECT_EQ(first->deltas[0].content_b64, Base64Encode("v1\n"));

  // Bob pushes from the same base; Alice then pushes an edit of the same note and loses.
  syncproto::SyncRequest push{first->head_sha, {{"notes/shared.md", "upsert", Base64Encode("bob\n")},
                                                {"private/x.md", "upsert", Base64Encode("p")}}};
  // The push names the current head, so no full reconcile is needed. The refused path is listed on
  // its own and does not stop the other note from being accepted.
  auto b = bob.Sync(push);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->full_reconcile);
  EXPECT_EQ(b->rejected, std::vector<std::string>{"private/x.md"});
  EXPECT_TRUE(b->conflicts.empty());
  // Alice still names the head from before Bob's push, so her edit is stale. The hub keeps Bob's
  // text, gives hers a sibling path with her name in it, and sends his version back as a delta.
  auto a = alice.Sync({first->head_sha, {{"notes/shared.md", "upsert", Base64Encode("alice\n")}}});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->conflicts.size(), 1u);
  EXPECT_EQ(a->conflicts[0].path, "notes/shared.md");
  EXPECT_TRUE(a->conflicts[0].sibling_path.starts_with("notes/shared.sync-conflict-")) << a->conflicts[0].sibling_path;
  EXPECT_TRUE(a->conflicts[0].sibling_path.find("-alice-") != std::string::npos);
  ASSERT_EQ(a->deltas.size(), 1u);
  EXPECT_EQ(a->deltas[0].content_b64, Base64Encode("bob\n"));
  EXPECT_EQ(hub.File("notes/shared.md"), "bob\n");

  // A teammate's delete arrives as a tombstone once.
  hub.TeammateDelete("notes/shared.md");
  // The third field is the tombstone position Alice has reached; the delete comes after it and is
  // therefore reported.
  auto t = alice.Sync({a->head_sha, {}, a->tombstone_seq});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tombstones, std::vector<std::string>{"notes/shared.md"});
  // Passing on both values from the last reply is what keeps the delete from arriving again.
  auto again = alice.Sync({t->head_sha, {}, t->tombstone_seq});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->tombstones.empty());
  EXPECT_TRUE(again->deltas.empty());
}

}  // namespace
}  // namespace qelt::qeltclient
