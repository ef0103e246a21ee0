// qelt extract --to-pending: the hand-off to the review queue, as the index's short-lived owner and
// beside a live owner (`qelt watch`), against the model stand-in.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "index/owner_lock.h"
#include "index/pending.h"
#include "index/store.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/llm_server.h"
#include "support/temp_vault.h"
#include "llm_env.h"

namespace qelt {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Eventually;
using testsupport::LLMServer;
using testsupport::ModelEnv;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::RunResult;
using testsupport::TempVault;

// Extraction and judging go to the same server. This phrase from the system prompt picks out the
// extraction requests, both for scripted replies and for counting. It has to follow the prompt's
// wording.
constexpr const char* kExtractMarker = "durable, reusable engineering knowledge";
// Shared by the system prompts of all the judge lenses, so one rule or count covers the whole
// panel.
constexpr const char* kJudgeMarker = "For THIS decision weigh ONLY";

// One candidate as JSON text, in the form the model would return it. The fixed fields are the ones
// QueuesAsOwnerAndSkipsWhatIsQueued looks for in the queue; title and confidence are what the skip
// rules turn on.
std::string cand(const std::string& title, const std::string& confidence = "high") {
  return nlohmann::json({{"type", "gotcha"},
                         {"title", title},
                         {"do", "do it"},
                         {"dont", "skip it"},
                         {"why", "it broke"},
                         {"confidence", confidence}})
      .dump();
}

// Gives each test an indexed vault "v", a transcript beside it and a model server that plays both
// extractor and judges. Tests script the extractor through Extracts, run the binary, then look at
// the queue, the waiting op files or the recorded requests.
class ExtractPending : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("QELT_CURATOR_AGENT", "local");
    env_.Set("QELT_CURATOR_ENDPOINT", llm_.OpenAIBase());
    env_.Set("QELT_CURATOR_MODEL", "m");
    // This title is the known one that EachSkipReason repeats to provoke "already known".
    dir_.Write("v/notes/retry.md",
               "---\nid: retry\ntype: gotcha\ntitle: Retry uploads on timeout\n---\nUploads that time out are retried.\n");
    dir_.Write("t.jsonl", R"({"message":{"role":"user","content":"Uploads keep timing out"}})"
                          "\n");
    // The index has to exist before a test reads it. A fatal failure here keeps the test body from
    // running.
    auto r = Run({"index", "v"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    llm_.SetReply(R"({"keep": true, "reason": "worth keeping"})");  // the judges, unless a test says otherwise
  }
  // Kept apart from Run so that tests can add stdin or environment, or start the command in the
  // background, with the same working directory.
  RunOptions Opts(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = dir_.root();
    return o;
  }
  RunResult Run(std::vector<std::string> args) { return RunQelt(Opts(std::move(args))); }
  // Joins the candidates into a JSON array, or "[]" when there are none, and ties it to the
  // extraction prompt. Judge requests keep the default reply.
  void Extracts(const std::vector<std::string>& cands) {
    std::string reply = "[";
    for (size_t i = 0; i < cands.size(); i++) reply += (i ? "," : "") + cands[i];
    llm_.SetReplyFor(kExtractMarker, reply + "]");
  }
  // Opens the index anew on every call, so it sees what another process has written by then.
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
  // and an empty list is returned.
  std::vector<index::PendingNote> Pending() {
    auto s = index::OpenReadOnly(dir_.Path("v"));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return {};
    auto list = index::ListPending(**s);
    (void)(*s)->Close();
    EXPECT_TRUE(list) << list.error().Message();
    return list ? *list : std::vector<index::PendingNote>{};
  }
  // The requests whose system prompt holds marker, and those of them whose user prompt holds needle.
  size_t Requests(const std::string& marker, const std::string& needle = "") {
    // An empty needle is found in any string, so leaving it out counts every request that holds
    // the marker.
    size_t n = 0;
    for (const auto& r : llm_.Requests()) {
      auto body = nlohmann::json::parse(r.body);
      const std::string sys = body["messages"][0]["content"];
      const std::string user = body["messages"][1]["content"];
      if (sys.find(marker) != std::string::npos && user.find(needle) != std::string::npos) n++;
    }
    return n;
  }
  // Lists the operations still waiting for the vault's owner. Passing the error code makes a
  // missing directory an empty list instead of an exception.
  std::vector<std::string> OpFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path("v/.qelt/ops"), ec)) {
      if (e.path().extension() == ".json") out.push_back(e.path().filename());
    }
    return out;
  }
  // Returns once the watcher has reported its startup pass, so a test does not race with it. The
  // result can be null, which callers must check before using it.
  std::unique_ptr<ChildProcess> StartWatch() {
    auto w = ChildProcess::Start({.args = {"watch", "v", "--reconcile", "1s"}, .cwd = dir_.root()});
    EXPECT_TRUE(w);
    if (w) { EXPECT_TRUE(w->WaitForStdout("(startup)\n")) << w->Stdout() << w->Stderr(); }
    return w;
  }

  TempVault dir_;
  ModelEnv env_;
  LLMServer llm_;
};

TEST_F(ExtractPending, QueuesAsOwnerAndSkipsWhatIsQueued) {
  Extracts({cand("Back off exponentially on upload retries")});
  auto r = Run({"extract", "--to-pending", "v", "t.jsonl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "queued 1 candidate(s) for review in v (0 duplicate, 0 below quality bar)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Requests(kExtractMarker), 1u);
  // Three judge requests for the one candidate: the panel has three lenses, and each is asked
  // once.
  EXPECT_EQ(Requests(kJudgeMarker, "Candidate note:\ntype: gotcha\ntitle: Back off exponentially"), 3u);
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  // The id is computed from type and title, so the test can work it out without reading it from
  // the output.
  EXPECT_EQ(pending[0].ID, index::PendingID("gotcha", "Back off exponentially on upload retries"));
  EXPECT_EQ(pending[0].Title, "Back off exponentially on upload retries");
  EXPECT_EQ(pending[0].Do, "do it");
  EXPECT_EQ(pending[0].Dont, "skip it");
  EXPECT_EQ(pending[0].Why, "it broke");
  EXPECT_EQ(pending[0].Confidence, "high");
  EXPECT_EQ(pending[0].Source, "t.jsonl");
  EXPECT_GT(pending[0].CreatedAt, 0);
  // The claim ended with the command.
  EXPECT_FALSE(index::OwnerStatus(dir_.Path("v/.qelt")).second);

  // The same reply again must add nothing: the candidate now matches its own queued entry and is
  // counted as a duplicate.
  auto again = Run({"extract", "--to-pending", "v", "t.jsonl"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "skip (already queued): \"Back off exponentially on upload retries\" ~ \"Back off exponentially on upload "
            "retries\"\nqueued 0 candidate(s) for review in v (1 duplicate, 0 below quality bar)\n");
  EXPECT_EQ(Pending().size(), 1u);
}

TEST_F(ExtractPending, EachSkipReason) {
  // Six candidates, two for each total: the first matches the seeded note and the third matches
  // the second (2 duplicate), the fourth and fifth fail on quality (2 below the bar), and the
  // second and last are queued. " LOW " checks that spaces and case do not hide a low rating.
  Extracts({cand("Retry uploads on timeout"), cand("Pin the SDK version in CI"), cand("Pin the SDK in CI builds"),
            cand("Low rated idea about caches", " LOW "), cand("Rejected idea about logging"),
            cand("Unjudgeable idea about queues")});
  // Only one lens keeps the rejected one; every lens fails on the unjudgeable one.
  llm_.SetReplyFor("weigh ONLY non-obviousness", "Rejected idea", R"({"keep": true, "reason": "fine"})");
  // This marker also fits the lens covered by the rule above. The expected "panel 1/3 keep"
  // depends on the narrower rule being registered first and winning, so keep the order.
  llm_.SetReplyFor(kJudgeMarker, "Rejected idea", R"({"keep": false, "reason": "generic"})");
  llm_.SetReplyFor(kJudgeMarker, "Unjudgeable idea", "I would rather not say.");
  auto r = Run({"extract", "--to-pending", "v", "t.jsonl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The queue was empty at the start, so the match on "Pin the SDK version in CI" shows that
  // candidates are also compared with earlier ones from the same run.
  EXPECT_EQ(r.out,
            "skip (already known): \"Retry uploads on timeout\" ~ \"Retry uploads on timeout\"\n"
            "skip (already queued): \"Pin the SDK in CI builds\" ~ \"Pin the SDK version in CI\"\n"
            "skip (low confidence): \"Low rated idea about caches\"\n"
            "skip (panel 1/3 keep): \"Rejected idea about logging\"\n"
            "queued 2 candidate(s) for review in v (2 duplicate, 2 below quality bar)\n");
  // A panel that gives no verdict at all is not a rejection. The candidate is queued with a
  // warning on standard error, and the command still succeeds.
  EXPECT_EQ(r.err,
            "judge panel unavailable, queueing for human review anyway: all judge lenses failed: no JSON object in "
            "judge output\n");
  // Low confidence and duplicates are settled before the panel is asked, so they cost no judge
  // requests.
  EXPECT_EQ(Requests(kJudgeMarker, "Low rated"), 0u);
  EXPECT_EQ(Requests(kJudgeMarker, "Retry uploads"), 0u);
  std::vector<std::string> titles;
  for (const auto& p : Pending()) titles.push_back(p.Title);
  // Sorted so the check does not depend on the order in which the queue is listed.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Pin the SDK version in CI", "Unjudgeable idea about queues"}));
}

TEST_F(ExtractPending, NoCandidatesStillReportsZeros) {
  llm_.SetReplyFor(kExtractMarker, "Nothing worth keeping.");
  // Written after SetUp built the index, so it is counted below only if the extract command
  // indexes the vault itself.
  dir_.Write("v/notes/new.md", "---\nid: new\ntype: note\ntitle: Added later\n---\nBody.\n");
  auto r = Run({"extract", "--to-pending", "v", "t.jsonl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "queued 0 candidate(s) for review in v (0 duplicate, 0 below quality bar)\n");
  // The index was still brought up to date.
  auto s = index::OpenReadOnly(dir_.Path("v"));
  ASSERT_TRUE(s);
  // The seeded note and the new one make 2. A failed count becomes 0 and fails the check too.
  EXPECT_EQ((*s)->Count("notes").value_or(0), 2);
  (void)(*s)->Close();
}

TEST_F(ExtractPending, StopHookRunsItDetachedIntoTheLog) {
  Extracts({cand("Back off exponentially on upload retries")});
  // The leading dash checks that the hook passes the transcript as a path and not as a flag.
  dir_.Write("-t.jsonl", testsupport::ReadAll(dir_.Path("t.jsonl")));
  TempVault tmp;
  RunOptions o = Opts({"hooks", "stop-check", "--vault", "v", "--extract"});
  o.env = {{"TMPDIR", tmp.root()}};
  o.stdin_data = R"({"session_id": "s1", "transcript_path": "-t.jsonl"})";
  auto first = RunQelt(o);  // the first stop of a session nudges the agent to write back
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Same options, so the same session id: this is the repeated stop, the one that starts the
  // extraction.
  auto second = RunQelt(o);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const std::string log = dir_.Path("v/.qelt/extract.log");
  // The hook returns while the extraction is still running, so the test polls the log for the
  // result line.
  EXPECT_TRUE(Eventually([&] { return testsupport::Exists(log) && testsupport::ReadAll(log).find("queued") != std::string::npos; }, 10s));
  // Comparing the whole log also shows that no second extraction and no warning wrote to it.
  EXPECT_EQ(testsupport::ReadAll(log), "queued 1 candidate(s) for review in v (0 duplicate, 0 below quality bar)\n");
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Source, "-t.jsonl");
}

TEST_F(ExtractPending, MissingVaultIsRefusedBeforeAnyModelCall) {
  Extracts({cand("Back off exponentially on upload retries")});
  auto r = Run({"extract", "--to-pending", "typo", "t.jsonl"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: no vault at typo: that path does not exist")) << r.err;
  // A mistyped vault name must not leave a new directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("typo")));
  EXPECT_TRUE(llm_.Requests().empty());
}

TEST_F(ExtractPending, LiveOwnerAppliesTheOps) {
  auto watch = StartWatch();
  ASSERT_TRUE(watch);
  Extracts({cand("Back off exponentially on upload retries"), cand("Pin the SDK version in CI")});
  // The watcher owns the index, so the command hands its candidates over as op files and waits
  // until they are applied.
  auto r = Run({"extract", "--to-pending", "v", "t.jsonl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "queued 2 candidate(s) for review in v (0 duplicate, 0 below quality bar)\n");
  // Printed only once the owner had applied them: nothing waits in the queue.
  EXPECT_TRUE(OpFiles().empty());
  EXPECT_EQ(Pending().size(), 2u);
  EXPECT_TRUE(index::OwnerStatus(dir_.Path("v/.qelt")).second);  // the watcher still owns the vault
  // An interrupt is the watcher's normal way to end, so it must exit with 0.
  watch->Signal(SIGINT);
  EXPECT_EQ(watch->Wait(), 0);
}

TEST_F(ExtractPending, StoppedOwnerLeavesTheOpsQueued) {
  auto watch = StartWatch();
  ASSERT_TRUE(watch);
  Extracts({cand("Back off exponentially on upload retries")});
  // A suspended process still owns the vault but cannot apply anything, which is the case of an
  // owner that is alive but too slow.
  watch->Signal(SIGSTOP);
  // The short wait makes the timeout arrive quickly. The flag also shows that options may follow
  // the paths.
  auto r = Run({"extract", "--to-pending", "v", "t.jsonl", "--owner-wait", "500ms"});
  EXPECT_EQ(r.exit_code, 1);
  // No count is printed, because nothing has reached the review queue yet.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: extracted candidate is durably queued but the owning writer did not add it to review in time: the "
            "change was saved but the owning writer did not apply it in time; it is NOT queryable yet\n");
  EXPECT_EQ(OpFiles().size(), 1u);
  // Once resumed, the watcher must pick up the waiting op by itself. The command that wrote it has
  // already exited.
  watch->Signal(SIGCONT);
  EXPECT_TRUE(Eventually([&] { return OpFiles().empty(); }, 10s));
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Source, "t.jsonl");
  watch->Signal(SIGINT);
  EXPECT_EQ(watch->Wait(), 0);
}

TEST_F(ExtractPending, OwnerCanStartWhileTheJudgesThink) {
  Extracts({cand("Back off exponentially on upload retries")});
  // The server keeps judge requests unanswered until Release, which freezes the command in the
  // middle of its panel.
  llm_.Hold(kJudgeMarker);
  auto ex = ChildProcess::Start(Opts({"extract", "--to-pending", "v", "--", "t.jsonl"}));
  ASSERT_TRUE(ex);
  // Three held requests mean extraction is over and the whole panel is waiting, so the watcher
  // starts at exactly the point under test.
  ASSERT_TRUE(Eventually([&] { return llm_.Held() == 3; }, 10s)) << ex->Stderr();
  // The extraction holds no claim while its panel votes: a long-running owner can take the vault.
  auto watch = StartWatch();
  ASSERT_TRUE(watch);
  EXPECT_NE(watch->Stdout().find("watching "), std::string::npos) << watch->Stderr();
  // The order matters: the watcher must own the vault before the verdicts arrive, so that the
  // command meets an owner that was not there when it began and still gets its candidate queued.
  llm_.Release();
  EXPECT_EQ(ex->Wait(15s), 0) << ex->Stderr();
  EXPECT_EQ(ex->Stdout(), "queued 1 candidate(s) for review in v (0 duplicate, 0 below quality bar)\n");
  EXPECT_EQ(Pending().size(), 1u);
  watch->Signal(SIGINT);
  EXPECT_EQ(watch->Wait(), 0);
}

}  // namespace
}  // namespace qelt
