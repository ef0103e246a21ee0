// qelt extract --recurring and the transcript sampling behind it, on real folders of transcripts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "extract/handoff.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/llm_server.h"
#include "support/temp_vault.h"
#include "llm_env.h"

namespace qelt {
namespace {

using testsupport::LLMServer;
using testsupport::ModelEnv;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::RunResult;
using testsupport::TempVault;

// Found in the extraction system prompt. Together with a session tag from the user prompt, it
// selects the reply for one transcript.
constexpr const char* kExtractMarker = "durable, reusable engineering knowledge";

// A transcript of exactly size bytes whose one user text is task; the rest is a line that is no JSON.
std::string transcriptOf(const std::string& task, size_t size) {
  // For the task "a" this line is 42 bytes. A size of 51199 then adds 51156 filler bytes and a
  // newline: 42 + 51156 + 1 = 51199. The size must exceed the JSON line by at least two bytes;
  // below that no filler is added and the result does not have the requested length.
  std::string s = nlohmann::json({{"message", {{"role", "user"}, {"content", task}}}}).dump() + "\n";
  if (size > s.size() + 1) s += std::string(size - s.size() - 1, 'p') + "\n";
  return s;
}

TEST(SampleTranscripts, SizeBoundsOrderAndCount) {
  TempVault dir;
  // One byte under the lower bound of 51200, which low.jsonl meets exactly. The brackets and space
  // in the directory name would break a lookup that treated the path as a pattern.
  dir.Write("d [x]/small.jsonl", transcriptOf("a", 51199));
  dir.Write("d [x]/low.jsonl", transcriptOf("b", 51200));
  dir.Write("d [x]/mid.jsonl", transcriptOf("c", 60000));
  dir.Write("d [x]/notes.txt", transcriptOf("d", 60000));
  dir.Write("d [x]/sub/deep.jsonl", transcriptOf("e", 60000));
  // The largest allowed, and one byte past it: sparse files.
  for (auto [name, size] : {std::pair<std::string, off_t>{"top.jsonl", 41943040}, {"huge.jsonl", 41943041}}) {
    dir.Write("d [x]/" + name, "");
    // Growing an empty file with truncate sets its size without writing 40 MiB of data. Selection
    // goes by size, so the content does not matter.
    ASSERT_EQ(::truncate(dir.Path("d [x]/" + name).c_str(), size), 0);
  }
  const std::string d = dir.Path("d [x]");
  auto all = extract::sampleTranscripts(d, 0);
  ASSERT_TRUE(all) << all.error().Message();
  // Largest first. The text file, the file in the subdirectory and the two outside the bounds are
  // missing from the list.
  EXPECT_EQ(*all, (std::vector<std::string>{d + "/top.jsonl", d + "/mid.jsonl", d + "/low.jsonl"}));
  auto two = extract::sampleTranscripts(d, 2);
  // Checks how many are returned, not which ones.
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto missing = extract::sampleTranscripts(dir.Path("nope"), 0);
  ASSERT_TRUE(missing);
  // A missing directory is an empty result here, not an error. The command turns it into one, as
  // the last check in this file shows.
  EXPECT_TRUE(missing->empty());
}

// Three transcripts large enough to be sampled and one that is a byte too small. Each text carries
// a session tag, so the server can answer per transcript whatever order the requests arrive in.
class ExtractRecurring : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("QELT_CURATOR_AGENT", "local");
    env_.Set("QELT_CURATOR_ENDPOINT", llm_.OpenAIBase());
    env_.Set("QELT_CURATOR_MODEL", "m");
    dir_.Write("runs [1]/a.jsonl", transcriptOf("session-a uploads time out", 52000));
    dir_.Write("runs [1]/b.jsonl", transcriptOf("session-b uploads time out again", 53000));
    dir_.Write("runs [1]/c.jsonl", transcriptOf("session-c colours", 54000));
    dir_.Write("runs [1]/tiny.jsonl", transcriptOf("session-d too small", 51199));
    // Session a yields two candidates, b and c one each: 4 in all. Just the upload title appears
    // in two sessions, so it is the one problem that recurs.
    llm_.SetReplyFor(kExtractMarker, "session-a",
                     R"([{"type":"gotcha","title":"Upload timeouts need backoff"},{"type":"decision","title":"Keep one palette file"}])");
    llm_.SetReplyFor(kExtractMarker, "session-b", R"([{"type":"gotcha","title":"Upload timeouts need backoff"}])");
    llm_.SetReplyFor(kExtractMarker, "session-c", R"([{"type":"decision","title":"Colours live in tokens"}])");
  }
  RunResult Run(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = dir_.root();
    return RunQelt(o);
  }

  TempVault dir_;
  ModelEnv env_;
  LLMServer llm_;
};

TEST_F(ExtractRecurring, ReportsWhatRecurs) {
  auto r = Run({"extract", "--recurring", "runs [1]"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "extracting from 3 transcripts via local/m...\n");
  EXPECT_EQ(r.out,
            "\nRecurring problems across 3 sessions (4 candidates extracted):\n"
            "\n* [gotcha] Upload timeouts need backoff\n"
            "  recurred in 2 sessions; a permanent fix beats re-learning it:\n"
            "    - Upload timeouts need backoff\n");
  EXPECT_EQ(llm_.Requests().size(), 3u);  // the 51,199-byte transcript is left out

  auto j = Run({"extract", "--recurring", "--json", "runs [1]"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  // With --json the progress line is left out as well.
  EXPECT_EQ(j.err, "");
  auto doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["candidates"], 4);
  EXPECT_EQ(doc["sessions"], 3);
  ASSERT_EQ(doc["recurring"].size(), 1u);
  EXPECT_EQ(doc["recurring"][0]["count"], 2);
  EXPECT_EQ(doc["recurring"][0]["rep"]["title"], "Upload timeouts need backoff");
  // Parsing loses layout and key order, so the start of the raw text is checked separately.
  EXPECT_TRUE(j.out.starts_with("{\n  \"candidates\": 4,\n  \"recurring\": [\n")) << j.out;
}

TEST_F(ExtractRecurring, NothingRecursAndFailuresAreReported) {
  // Without session b the upload title is left in one session. Sessions a and c still give 2 + 1 =
  // 3 candidates, but nothing recurs and the list is null.
  std::remove(dir_.Path("runs [1]/b.jsonl").c_str());
  auto none = Run({"extract", "--recurring", "--json", "runs [1]"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "{\n  \"candidates\": 3,\n  \"recurring\": null,\n  \"sessions\": 2\n}\n");
  auto text = Run({"extract", "--recurring", "runs [1]"});
  EXPECT_TRUE(text.out.ends_with("(3 candidates extracted):\n  none yet: no learning recurred across 2+ sessions in "
                                 "this sample.\n"))
      << text.out;

  // One transcript whose reply cannot be read: named on stderr, the rest still reported.
  llm_.SetReplyFor(kExtractMarker, "session-z", "I cannot help with that.");
  // A separate folder, so the failing transcript does not mix with those from SetUp. The model
  // settings still apply.
  TempVault other;
  other.Write("x/c.jsonl", transcriptOf("session-z colours", 52000));
  other.Write("x/a.jsonl", transcriptOf("session-a uploads", 52000));
  RunOptions o;
  o.args = {"extract", "--recurring", "x"};
  o.cwd = other.root();
  auto partial = RunQelt(o);
  ASSERT_EQ(partial.exit_code, 0) << partial.err;
  EXPECT_NE(partial.err.find("skipped c.jsonl: no JSON array in model output\n"), std::string::npos) << partial.err;
  // The two candidates of session a remain after c.jsonl is skipped, and the command still
  // succeeds.
  EXPECT_NE(partial.out.find("(2 candidates extracted)"), std::string::npos) << partial.out;

  // Every transcript failing is a failure, not "none yet".
  llm_.SetStatus(500);
  // The same folder again, now with the server failing every request. Each file is named as
  // skipped, and the final error quotes the first cause.
  auto failed = RunQelt(o);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("skipped a.jsonl: "), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("Error: extraction failed for all 2 transcripts (first: "), std::string::npos)
      << failed.err;
  // No report may be printed, or a script could take the failure for a result.
  EXPECT_EQ(failed.out, "");

  auto empty = Run({"extract", "--recurring", "nowhere"});
  EXPECT_EQ(empty.err, "Error: no usable transcripts in nowhere\n");
}

}  // namespace
}  // namespace qelt
