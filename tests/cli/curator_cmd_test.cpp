// qelt curator log|show|accept: the built binary against the stand-in hub's curation record.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "merge/merge.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/hub_stand_in.h"
#include "support/temp_vault.h"
#include "syncproto/syncproto.h"

namespace qelt::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::Base64Encode;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::RunResult;
using testsupport::StandInHub;
using testsupport::TempVault;
using testsupport::WriteAll;

constexpr int64_t k20260307_1405 = 1772892300;  // 2026-03-07 14:05 UTC

// The two times differ by ten minutes on purpose: the log is expected to print 14:05, so for a
// merged job the value must come from resolved_at and not from created_at, which would print
// 13:55. The hashes have distinct first eight digits because the output shortens them to those, as
// in "0123abcd -> 89abcdef".
syncproto::CurationJob Merged(int64_t id, std::string path = "notes/a.md") {
  syncproto::CurationJob j;
  j.id = id;
  j.path = std::move(path);
  j.base_sha = "0123abcd0123abcd0123abcd0123abcd0123abcd";
  j.user = "alice";
  j.status = "resolved";
  j.created_at = k20260307_1405 - 600;
  j.resolved_at = k20260307_1405;
  j.resolved_head = "89abcdef89abcdef89abcdef89abcdef89abcdef";
  // This is the losing side that show decodes and diffs against the live note, hence the "-loser"
  // line expected later.
  j.incoming_b64 = Base64Encode("loser\n");
  return j;
}

// Leaves resolved_at, resolved_head and base_sha unset, so the 14:05 that the log prints for a
// failed job has to come from created_at.
syncproto::CurationJob Failed(int64_t id, std::string path = "notes/b.md") {
  syncproto::CurationJob j;
  j.id = id;
  j.path = std::move(path);
  j.user = "bob";
  j.status = "failed";
  j.last_error = "merge failed";
  j.created_at = k20260307_1405;
  // The explicit length is needed because the text holds a NUL, at which a plain C string
  // conversion would stop after "raw". Nine bytes run up to and including the carriage return. The
  // tests that read this back with --loser build their expected value with the same literal and
  // length, so the three must change together.
  j.incoming_b64 = Base64Encode(std::string("raw\0\x1b[2J\r\n", 9));
  return j;
}

// A vault joined to the stand-in hub as alice (token tok-1).
struct Joined {
  StandInHub hub;
  TempVault dir;
  // Initialised from dir, so dir has to stay declared above it; members are built in declaration
  // order.
  std::string v = dir.Path("v");
  Joined() {
    hub.AddInvite("inv-1", "tok-1", "alice");
    // The invite has to be registered before the join that redeems it. The check is an EXPECT
    // because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor.
    auto r = Run({"join", hub.URL(), "inv-1", v});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Forgets the traffic of the join itself, so that later request checks see just what the
    // command under test sent.
    hub.ClearRequests();
  }
  RunResult Run(std::vector<std::string> args) const {
    // TZ fixes the printed times to UTC; without it the expected 14:05 would depend on the zone of
    // the machine.
    return RunQelt(RunOptions{.args = std::move(args),
                              .env = {{"TZ", "UTC"}, {"NO_COLOR", "1"}, {"QELT_EMBED_MODEL", std::nullopt},
                                      {"QELT_EMBED_DIM", std::nullopt}}});
  }
  // Puts the subcommand first and the vault path last: {"log", "--limit", "0"} becomes curator log
  // --limit 0 <vault>. A test that needs another vault has to call Run instead.
  RunResult Curator(std::vector<std::string> args) const {
    args.insert(args.begin(), "curator");
    args.push_back(v);
    return Run(std::move(args));
  }
  // The limit parameter of each activity request.
  std::vector<std::string> PageSizes() const {
    std::vector<std::string> out;
    for (const auto& r : hub.RequestsTo("/v1/curation/activity")) {
      auto at = r.target.find("limit=");
      // Takes everything after "limit=" to the end of the target, so a value compares equal to a
      // bare number such as "200" just when limit is the last parameter. A request without a limit
      // gives "", which keeps the list at one entry per request.
      out.push_back(at == std::string::npos ? "" : r.target.substr(at + 6));
    }
    return out;
  }
};

// The jobs are added in id order 1, 2 and must come back as 2, 1. The unfiltered log needs one
// request, with the default limit of 50.
TEST(CuratorCmd, LogListsMergedAndFailedJobsNewestFirst) {
  Joined j;
  j.hub.AddCurationJob(Merged(1));
  j.hub.AddCurationJob(Failed(2));
  auto r = j.Curator({"log"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "2 curator job(s), newest first:\n"
                   "  [2] FAILED  notes/b.md  (conflict by bob, 2026-03-07 14:05)\n"
                   "        reason: merge failed\n"
                   "        needs manual merge: qelt curator show 2\n"
                   "  [1] merged  notes/a.md  (conflict by alice, 2026-03-07 14:05)\n"
                   "        0123abcd -> 89abcdef   review: qelt curator show 1\n");
  auto reqs = j.hub.RequestsTo("/v1/curation/activity");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/curation/activity?limit=50");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");

  // A limit of 0 is not read as "none" or "no limit": it shows one job, the newest.
  auto one = j.Curator({"log", "--limit", "0"});
  EXPECT_EQ(one.out, "1 curator job(s), newest first:\n"
                     "  [2] FAILED  notes/b.md  (conflict by bob, 2026-03-07 14:05)\n"
                     "        reason: merge failed\n"
                     "        needs manual merge: qelt curator show 2\n");

  // The status filter ignores case, so "Resolved" keeps job 1 and drops the failed job 2.
  auto js = j.Curator({"log", "--json", "--status", "Resolved"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  auto arr = nlohmann::json::parse(js.out);
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(arr[0]["id"], 1);
  EXPECT_EQ(arr[0]["resolved_head"], "89abcdef89abcdef89abcdef89abcdef89abcdef");
  // Pins the two-space indentation of the JSON: the eleven characters cover the bracket, the
  // opening brace and the first quote with their line breaks.
  EXPECT_EQ(js.out.substr(0, 11), "[\n  {\n    \"");
  EXPECT_EQ(js.err, "");

  // A second hub and vault with no jobs. The text form says so in words, while --json still prints
  // a valid empty array.
  Joined empty;
  EXPECT_EQ(empty.Curator({"log"}).out, "no curator activity yet.\n");
  EXPECT_EQ(empty.Curator({"log", "--json"}).out, "[]\n");
}

TEST(CuratorCmd, FilteredWalkPagesUpToItsCeiling) {
  Joined j;
  // One hundred more jobs than the 2000-row ceiling, and none of them failed, so the walk must
  // stop at the ceiling and not at the end of the history.
  for (int i = 1; i <= 2100; ++i) j.hub.AddCurationJob(Merged(i));
  auto r = j.Curator({"log", "--status", "failed"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "no curator job with status failed in the 2000 most recent job(s) scanned; that is not the same "
                   "as no such job.\n"
                   "  the scan stopped at its 2000-row ceiling, so older matching jobs may exist below it (raise it "
                   "with --max-scan).\n");
  // The first page asks for 50, nine more for 200 each, which makes 1850, and the last is cut to
  // 150 so that the total is exactly 2000.
  EXPECT_EQ(j.PageSizes(), (std::vector<std::string>{"50", "200", "200", "200", "200", "200", "200", "200", "200",
                                                     "200", "150"}));

  // The end of the history reached: said so, with both statuses named in order.
  Joined small;
  for (int i = 1; i <= 30; ++i) small.hub.AddCurationJob(Merged(i));
  // Blanks around a status, its case and an empty item after the last comma are all tolerated.
  // With both statuses accepted and a limit of 100, all 30 jobs match.
  auto none = small.Curator({"log", "--status", " FAILED ,resolved,", "--limit", "100"});
  EXPECT_EQ(none.out.substr(0, 50), "30 matching curator job(s) of 30 scanned, newest f");
  auto exhausted = small.Curator({"log", "--status", "failed"});
  EXPECT_EQ(exhausted.out,
            "no curator job with status failed: the walk reached the end of the hub's history (30 job(s) scanned).\n");
}

TEST(CuratorCmd, ARepeatedCursorEndsTheWalkAsCapped) {
  Joined j;
  for (int i = 1; i <= 300; ++i) j.hub.AddCurationJob(Merged(i));
  j.hub.AddCurationJob(Failed(301));
  // Makes the hub hand out a cursor it has given before. A walk that trusted it would fetch the
  // same rows again, so the command has to notice the repeat and stop.
  j.hub.RepeatCursors();
  auto r = j.Curator({"log", "--status", "resolved", "--limit", "1000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The two pages hold 50 + 200 = 250 rows. The newest is failed job 301, which leaves 249
  // resolved matches, far below the limit of 1000.
  EXPECT_TRUE(r.out.starts_with("249 matching curator job(s) of 250 scanned, newest first:\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("  the scan stopped at its 2000-row ceiling after 250 row(s), so older jobs may exist "
                              "below it (raise it with --max-scan).\n"))
      << r.out;
  EXPECT_EQ(j.PageSizes(), (std::vector<std::string>{"50", "200"}));
  // The limit reached on the first page: the walk was not cut short.
  auto js = j.Curator({"log", "--json", "--status", "failed", "--limit", "1"});
  EXPECT_EQ(nlohmann::json::parse(js.out).size(), 1u);
  EXPECT_EQ(js.err, "");
  // Same filter without --limit 1: one match does not fill the default limit, so the walk goes on
  // to the repeated cursor and counts as capped. The warning goes to stderr, which leaves stdout
  // parseable as JSON.
  auto capped = j.Curator({"log", "--json", "--status", "failed"});
  EXPECT_EQ(nlohmann::json::parse(capped.out).size(), 1u);
  EXPECT_EQ(capped.err, "warning: the scan stopped at its 2000-row ceiling after 250 row(s); older jobs may exist "
                        "below it (raise it with --max-scan).\n");
}

// Every case must exit with 1 and print exactly its message. The last row has a well-formed id, so
// its refusal is the hub's own 404 passed on to the user.
TEST(CuratorCmd, RefusesBadFlagsAndIds) {
  Joined j;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"log", "--max-scan", "0"}, "Error: --max-scan must be at least 1\n"},
      {{"log", "--status", "pending"},
       "Error: unknown --status \"pending\"; the activity log holds terminal jobs only (failed, resolved)\n"},
      {{"show", "abc"}, "Error: invalid job id \"abc\"\n"},
      {{"accept", "0"}, "Error: invalid job id \"0\"\n"},
      {{"show", "99"}, "Error: hub 404 Not Found: no such job\n"},
  };
  for (const auto& c : cases) {
    auto r = j.Curator(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  TempVault notJoined;
  // Uses Run because Curator would append the joined vault, and this message needs one without
  // credentials.
  auto r = j.Run({"curator", "log", notJoined.root()});
  EXPECT_EQ(r.err, "Error: not joined to a hub (no .qelt/credentials); run: qelt join <hub-url> <invite>\n");
}

TEST(CuratorCmd, ShowAndAcceptOneJob) {
  Joined j;
  j.hub.AddCurationJob(Merged(1));
  j.hub.AddCurationJob(Failed(2));
  j.hub.AddCurationJob(Merged(3, "notes/big.md"));
  j.hub.AddCurationJob(Merged(4, "../x.md"));
  j.hub.AddCurationJob(Merged(5, "notes/link.md"));
  j.hub.AddCurationJob(Merged(6, "notes/fifo.md"));
  fs::create_directories(j.v + "/notes");
  WriteAll(j.v + "/notes/a.md", "merged\n");
  // One byte over the note limit, the smallest size that must be refused a diff.
  WriteAll(j.v + "/notes/big.md", std::string(merge::MaxNoteBytes + 1, 'a'));
  WriteAll(j.dir.Path("outside.md"), "secret\n");
  fs::create_symlink(j.dir.Path("outside.md"), j.v + "/notes/link.md");
  // Nothing ever opens this pipe for writing, so an ordinary blocking open for reading would hang
  // the command and the test with it.
  ASSERT_EQ(::mkfifo((j.v + "/notes/fifo.md").c_str(), 0644), 0);

  // With --loser the stored bytes come out alone and unchanged, control characters included, so
  // that the output can be redirected into a file.
  auto loser = j.Curator({"show", "2", "--loser"});
  ASSERT_EQ(loser.exit_code, 0) << loser.err;
  EXPECT_EQ(loser.out, std::string("raw\0\x1b[2J\r\n", 9));

  auto merged = j.Curator({"show", "1"});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  EXPECT_EQ(merged.out, "job 1: curator merged notes/a.md (conflict by alice)\n"
                        "resolved at HEAD 89abcdef\n"
                        "--- mine (the losing version)\n"
                        "+++ merged (the current note; may have advanced past 89abcdef if edited since)\n"
                        "@@ -1 +1 @@\n-loser\n+merged\n");
  // The header is still printed for an oversized note; just the diff is replaced by a message, so
  // the test looks at the end of the output.
  auto big = j.Curator({"show", "3"});
  EXPECT_TRUE(big.out.ends_with("edited since)\n(cannot diff: one side is binary or oversize)\n")) << big.out;

  // No notes/b.md exists in the vault: a failed job is explained from the hub's record alone,
  // without a live note to read.
  auto failed = j.Curator({"show", "2"});
  EXPECT_EQ(failed.out, "job 2 FAILED on notes/b.md (conflict by bob).\n"
                        "reason: merge failed\n"
                        "no merge happened: the note at this path is the raw winning version, not a merge.\n"
                        "recover the losing version for a hand-merge: qelt curator show 2 --loser > recovered.md\n");

  auto unsafe = j.Curator({"show", "4"});
  EXPECT_EQ(unsafe.err, "Error: the hub returned an unsafe note path \"../x.md\"; refusing to read it\n");
  auto link = j.Curator({"show", "5"});
  EXPECT_EQ(link.err, "Error: read live note notes/link.md (run `qelt sync` first): hub-supplied path "
                      "\"notes/link.md\" escapes the vault via a symlink\n");
  // Not even the job header is printed, so the live note has to be read before any output starts.
  EXPECT_EQ(link.out, "");
  // Never blocks on a pipe: only a regular file is read.
  auto fifo = j.Curator({"show", "6"});
  EXPECT_EQ(fifo.err, "Error: read live note notes/fifo.md (run `qelt sync` first): " + j.v +
                          "/notes/fifo.md is not a regular file\n");

  auto ok = j.Curator({"accept", "1"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "job 1 merged notes/a.md; this merge is already in your vault (delivered by sync). Nothing to do.\n");
  auto no = j.Curator({"accept", "2"});
  EXPECT_EQ(no.err, "Error: job 2 failed; there is nothing to accept. See: qelt curator show 2\n");
}

// User, path and reason come from the hub and may carry terminal escapes. Each control character
// must be shown as one U+FFFD, the bytes ef bf bd. In these literals the character after \x1b must
// not be a hex digit, or the compiler would take it into the escape.
TEST(CuratorCmd, HubTextWithControlCharactersIsMadeSafe) {
  Joined j;
  auto bad = Failed(7, "notes/e\x1b[31m\rvil.md");
  bad.user = "m\x1bllory\r";
  bad.last_error = "boom\x1b]0;pwn\x07\r";
  j.hub.AddCurationJob(bad);
  auto merged = Merged(8, "notes/\x1bx.md");
  merged.user = "\x1b\r";
  j.hub.AddCurationJob(merged);
  fs::create_directories(j.v + "/notes");
  // The file name on disk holds the real escape byte. Show must open the note by the raw path and
  // replace characters only when it prints.
  WriteAll(j.v + "/notes/\x1bx.md", "now\n");
  // Accept is run on 8 and not on 7, because accepting a failed job is an error and the loop
  // expects exit code 0.
  for (auto args : std::vector<std::vector<std::string>>{{"log"}, {"show", "7"}, {"show", "8"}, {"accept", "8"}}) {
    auto r = j.Curator(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\xef\xbf\xbd"), std::string::npos) << r.out;
  }
  auto log = j.Curator({"log"});
  // Printable remains of a sequence stay: the escape, the bell and the carriage return in the
  // reason become three marks around "]0;pwn".
  EXPECT_NE(log.out.find("  [7] FAILED  notes/e\xef\xbf\xbd[31m\xef\xbf\xbdvil.md  (conflict by "
                         "m\xef\xbf\xbdllory\xef\xbf\xbd, 2026-03-07 14:05)\n        reason: boom\xef\xbf\xbd]0;pwn"
                         "\xef\xbf\xbd\xef\xbf\xbd\n"),
            std::string::npos)
      << log.out;
  // The replacement applies to text shown to the user, not to the recovered note, which must stay
  // byte for byte.
  auto loser = j.Curator({"show", "7", "--loser"});
  EXPECT_EQ(loser.out, std::string("raw\0\x1b[2J\r\n", 9));
}

}  // namespace
}  // namespace qelt::cmd
