// qelt extract --benchmark, --repeat and --judge-eval through the built binary, against the model
// stand-in: transcripts generated at test time around the sampling bound, extraction replies chosen
// by a marker in each transcript's task, judge votes chosen by candidate title.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/llm_server.h"
#include "support/temp_vault.h"
#include "llm_env.h"

namespace qelt {
namespace {

using testsupport::LLMServer;
using testsupport::ModelEnv;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::SplitLines;
using testsupport::TempVault;

// The bound is 50 * 1024 bytes and inclusive: a transcript of 51200 bytes is graded, one of 51199
// is not.
constexpr size_t kMinTranscript = 51200;

// A transcript of exactly `bytes` bytes whose task names `marker`; with writeback the session calls
// the agent's write-back tool.
std::string Transcript(const std::string& marker, size_t bytes, bool writeback) {
  std::string s = nlohmann::json{{"type", "user"},
                                 {"message", {{"role", "user"}, {"content", "Task " + marker + ": fix the upload retry"}}}}
                      .dump() +
                  "\n";
  // The benchmark counts a session as written back when it finds a tool call like this one, so the
  // record needs the tool_use shape and not just the name in some text.
  if (writeback) {
    s += nlohmann::json{{"type", "assistant"},
                        {"message",
                         {{"role", "assistant"},
                          {"content", nlohmann::json::array({{{"type", "tool_use"},
                                                              {"name", "qelt_append_note"},
                                                              {"input", {{"title", "Upload retries"}}}}})}}}}
             .dump() +
         "\n";
  }
  // The filler lines are put together by hand so that their length is known: 61 bytes of head and
  // 4 of tail, plus the text.
  const std::string head = R"({"type":"assistant","message":{"role":"assistant","content":")";
  const std::string tail = "\"}}\n";
  // Filler is added until the size is exact. The records above must already fit within the
  // requested size, since nothing is ever cut off.
  while (s.size() < bytes) {
    const size_t room = bytes - s.size();
    // With fewer than 66 bytes left no filler line with even one letter fits. The last line feed
    // then becomes a blank and room - 1 blanks and a new line feed follow. With 10 bytes left that
    // adds 9 blanks and the line feed, exactly 10, and blanks after a JSON value keep the line
    // valid.
    if (room < head.size() + tail.size() + 1) {
      s.back() = ' ';  // pad the last line with blanks before its line feed
      s += std::string(room - 1, ' ') + "\n";
      break;
    }
    // At least one letter fits here because of the check above. When the room is 965 bytes or
    // less, this line fills it completely and the loop ends.
    const size_t text = std::min<size_t>(room - head.size() - tail.size(), 900);
    s += head + std::string(text, 'w') + tail;
  }
  return s;
}

std::string Cands(const std::vector<std::string>& titles) {
  auto arr = nlohmann::json::array();
  for (const auto& t : titles) {
    arr.push_back({{"type", "gotcha"}, {"title", t}, {"do", "do it"}, {"dont", "dont"}, {"why", "why"},
                   {"confidence", "high"}});
  }
  return arr.dump();
}

class ExtractBench : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("QELT_CURATOR_AGENT", "local");
    env_.Set("QELT_CURATOR_ENDPOINT", llm_.OpenAIBase());
    env_.Set("QELT_CURATOR_MODEL", "m");
  }
  // A transcript in folder tr whose extraction gives these candidate titles.
  void Session(const std::string& file, const std::string& marker, size_t bytes, bool writeback,
               const std::vector<std::string>& titles) {
    // The transcript and its reply are tied together by the marker, so two sessions in one test
    // need different markers.
    dir_.Write("tr/" + file, Transcript(marker, bytes, writeback));
    llm_.SetReplyFor("", "Task " + marker + ":", Cands(titles));
  }
  RunOptions Opts(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = dir_.root();
    return o;
  }
  // The standard folder: three sessions above the bound (one exactly on it), one a byte below it.
  void StandardFolder(const std::string& bVotes) {
    // The graded sessions bring 3, 2 and 0 candidates, five in all, and just the first wrote back.
    // Report has the totals that follow from this written in, so a change here must be carried
    // over there.
    Session("big.jsonl", "S1", 70000, true, {"Alpha caches expire hourly", "Bravo queues drain slowly", "Charlie tokens rotate daily"});
    Session("mid.jsonl", "S2", 60000, false, {"Delta indexes rebuild nightly", "Echo sockets close early"});
    Session("edge.jsonl", "S3", kMinTranscript, false, {});
    // This session has a write-back and a candidate, so sampling it by mistake would change both
    // coverage figures. The text file below is large enough to qualify but has the wrong
    // extension.
    Session("small.jsonl", "S4", kMinTranscript - 1, true, {"Foxtrot files lock briefly"});
    dir_.Write("tr/notes.txt", std::string(80000, 'x'));
    // Each letter is the vote of one lens: k keeps, r rejects, x fails. Two keeps carry the
    // candidate, so "rrk" rejects Delta. Bravo's votes are left to the caller to move the
    // precision between verdicts.
    llm_.SetJudgeVotes("Alpha caches expire hourly", "kkk");
    llm_.SetJudgeVotes("Bravo queues drain slowly", bVotes);
    llm_.SetJudgeVotes("Charlie tokens rotate daily", "kkk");
    llm_.SetJudgeVotes("Delta indexes rebuild nightly", "rrk");
    llm_.SetJudgeVotes("Echo sockets close early", "kkk");
  }

  TempVault dir_;
  ModelEnv env_;
  LLMServer llm_;
};

// "  <file padded to 40 characters> writeback=<rest>"; chars is the file name's length in characters.
std::string RowLine(const std::string& file, size_t chars, const std::string& rest) {
  // The length is passed in because size() counts bytes: "séance-ü.jsonl" has 14 characters but 16
  // bytes in UTF-8, and needs 26 blanks. It must not exceed 40, since the unsigned subtraction
  // would wrap.
  return "  " + file + std::string(40 - chars, ' ') + " writeback=" + rest;
}

// The whole expected report for StandardFolder. Sessions, coverage and candidates are fixed: 1 of
// 3 is 33%, 2 of 3 is 67%, 5 candidates over 3 sessions is 1.7, and the lift is 2/3 over 1/3, or
// 2.0. The count of fresh notes is fixed at 5 as well, so dedupLines fits only runs in which no
// duplicate was found.
std::string Report(int kept, int unanimous, const std::string& precision, const std::string& panelKind,
                   const std::string& verdict, const std::string& dedupLines = "") {
  return "\nQelt write-back benchmark: auto-extraction vs the current manual (nudge) algo\n"
         "transcripts graded: 3   (LLM errors: 0)   dir: tr\n"
         "\nCURRENT ALGO (manual write-back, Stop-hook nudge)\n"
         "  sessions that wrote back:        1 / 3   (33% coverage)\n"
         "\nAUTO-EXTRACTION\n"
         "  sessions yielding >=1 fresh note: 2 / 3   (67% coverage)\n"
         "  candidate notes:                 5   (1.7 per session)\n" +
         dedupLines + "  panel keep-worthy (of fresh):    " + std::to_string(kept) + " / 5   (PRECISION " + precision +
         "%, " + panelKind + " 3-lens panel, majority)\n" + "  of those, unanimous (3/3 lenses): " +
         std::to_string(unanimous) + "   (the strictest bar)\n" +
         "\nCOVERAGE LIFT: 2.0x (67% of sessions get a note vs 33% manually)\n" + "VERDICT: " + verdict + "\n";
}

TEST_F(ExtractBench, ReportAndVerdicts) {
  // With two keeps Bravo passes, and Delta is the one rejected: 4 of 5 is 80%, which lies exactly
  // on the bound and still gets the top verdict. Alpha, Charlie and Echo are the three unanimous
  // ones.
  StandardFolder("kkr");
  auto r = RunQelt(Opts({"extract", "--benchmark", "tr"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Report(4, 3, "80", "self-grade, inflated", "SHIP the pending-review queue (precision >= 80%)"));
  auto lines = SplitLines(r.err);
  // One line announces the run, one warns about the self-grade, and the three graded sessions have
  // a line each.
  ASSERT_EQ(lines.size(), 5u) << r.err;
  EXPECT_EQ(lines[0], "grading 3 transcripts: extractor local/m, judge panel [local/m] (independent=false, majority keep)");
  EXPECT_EQ(lines[1],
            "WARNING: judge panel == extractor (self-grade). Set QELT_JUDGE_AGENT/QELT_JUDGE_MODEL (and "
            "QELT_JUDGE2_*/QELT_JUDGE3_*) for an honest, model-diverse number.");
  // Row lines come in the order the rows finish.
  std::set<std::string> rows(lines.begin() + 2, lines.end());
  // Comparing sets ignores the finishing order. In big.jsonl three notes are kept but two are
  // unanimous, because Bravo passed with a split vote.
  EXPECT_EQ(rows, (std::set<std::string>{RowLine("big.jsonl", 9, "true  cands=3 dup=0 kept=3(u2) "),
                                         RowLine("mid.jsonl", 9, "false cands=2 dup=0 kept=1(u1) "),
                                         RowLine("edge.jsonl", 10, "false cands=0 dup=0 kept=0(u0) ")}));
}

TEST_F(ExtractBench, SecondVerdictAndStop) {
  // Now Bravo is rejected too, which leaves 3 of 5, or 60%: the lower bound of the middle verdict,
  // also inclusive. The unanimous count stays at 3, as Bravo was not part of it.
  StandardFolder("rrk");
  auto r = RunQelt(Opts({"extract", "--benchmark", "tr"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Report(3, 3, "60", "self-grade, inflated",
                          "SHIP behind review (precision 60-80%: human veto carries it)"));
}

TEST_F(ExtractBench, NothingFresh) {
  Session("a.jsonl", "S1", 60000, true, {});
  Session("b.jsonl", "S2", 55000, false, {});
  auto r = RunQelt(Opts({"extract", "--benchmark", "tr", "--json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"candidates\": 0,\n"
            "  \"duplicates\": 0,\n"
            "  \"errors\": 0,\n"
            "  \"extraction_coverage_sessions\": 0,\n"
            "  \"fresh\": 0,\n"
            "  \"independent_judge\": false,\n"
            "  \"kept\": 0,\n"
            "  \"manual_writeback_sessions\": 1,\n"
            "  \"precision_pct\": 0,\n"
            "  \"rows\": [\n"
            "    {\n"
            "      \"file\": \"a.jsonl\",\n"
            "      \"size_kb\": 58,\n"
            "      \"had_writeback\": true,\n"
            "      \"candidates\": 0,\n"
            "      \"duplicates\": 0,\n"
            "      \"kept\": 0,\n"
            "      \"unanimous\": 0\n"
            "    },\n"
            "    {\n"
            "      \"file\": \"b.jsonl\",\n"
            "      \"size_kb\": 53,\n"
            "      \"had_writeback\": false,\n"
            "      \"candidates\": 0,\n"
            "      \"duplicates\": 0,\n"
            "      \"kept\": 0,\n"
            "      \"unanimous\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"sampled\": 2,\n"
            "  \"unanimous\": 0,\n"
            "  \"verdict\": \"STOP (precision \\u003c 60%: the review queue would be a spam filter)\"\n"
            "}\n");
  r = RunQelt(Opts({"extract", "--benchmark", "tr"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One of two sessions wrote back, so the base is 50% and the lift is a real 0.0x. The other
  // case, a base of zero, is worded differently and tested in the next test.
  EXPECT_NE(r.out.find("\nCOVERAGE LIFT: 0.0x (0% of sessions get a note vs 50% manually)\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("VERDICT: STOP (precision < 60%: the review queue would be a spam filter)\n")) << r.out;
}

TEST_F(ExtractBench, RowErrorsIndependentPanelAndPadding) {
  // An extraction that fails counts as an LLM error; a candidate whose three lenses all fail
  // leaves the row's counts and carries the judge error without counting as one.
  Session("séance-ü.jsonl", "S1", 60000, false, {"Alpha caches expire hourly", "Bravo queues drain slowly"});
  // The file is written directly because Session would register a valid array as the reply, and
  // this one must be prose.
  dir_.Write("tr/broken.jsonl", Transcript("S2", 58000, false));
  llm_.SetReplyFor("", "Task S2:", "I could not read that session.");
  llm_.SetJudgeVotes("Alpha caches expire hourly", "kkk");
  llm_.SetJudgeVotes("Bravo queues drain slowly", "xxx");
  // Agent and endpoint are the same as the extractor's. The different model name is enough for the
  // panel to count as independent.
  env_.Set("QELT_JUDGE_AGENT", "local");
  env_.Set("QELT_JUDGE_ENDPOINT", llm_.OpenAIBase());
  env_.Set("QELT_JUDGE_MODEL", "j");
  // A concurrency of 0 must still grade both sessions and not hang or skip them.
  auto r = RunQelt(Opts({"extract", "--benchmark", "tr", "--concurrency", "0"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The error count is 1 for the unreadable reply; the failed lenses for Bravo do not add to it.
  EXPECT_NE(r.out.find("transcripts graded: 2   (LLM errors: 1)   dir: tr\n"), std::string::npos) << r.out;
  // Bravo is not kept but stays among the fresh notes, so the precision is 1 of 2.
  EXPECT_NE(r.out.find("  panel keep-worthy (of fresh):    1 / 2   (PRECISION 50%, independent 3-lens panel, majority)\n"),
            std::string::npos)
      << r.out;
  // The session whose extraction failed still counts in the total, so coverage is 1 of 2. With no
  // manual write-back there is nothing to divide by, and the report says "from zero" in place of a
  // ratio.
  EXPECT_NE(r.out.find("\nCOVERAGE LIFT: from zero (50% of sessions get a note vs 0% manually)\n"), std::string::npos)
      << r.out;
  auto lines = SplitLines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;  // no WARNING; the failed extraction prints no row line
  EXPECT_EQ(lines[0], "grading 2 transcripts: extractor local/m, judge panel [local/j] (independent=true, majority keep)");
  // The non-ASCII name is padded to 40 characters, not bytes.
  EXPECT_TRUE(lines[1].starts_with(
      RowLine("séance-ü.jsonl", 14, "false cands=2 dup=0 kept=1(u1) judge: all judge lenses failed: ")))
      << lines[1];

  r = RunQelt(Opts({"extract", "--benchmark", "tr", "--json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["errors"], 1);
  EXPECT_EQ(doc["independent_judge"], true);
  ASSERT_EQ(doc["rows"].size(), 2u);
  EXPECT_EQ(doc["rows"][0]["file"], "séance-ü.jsonl");  // the larger first
  // Both kinds of failure use the same err field, and the prefix tells them apart: "judge: " here,
  // "extract: " in the next row.
  EXPECT_TRUE(doc["rows"][0]["err"].get<std::string>().starts_with("judge: ")) << doc["rows"][0];
  EXPECT_EQ(doc["rows"][1]["err"], "extract: no JSON array in model output");
  EXPECT_EQ(doc["rows"][1]["candidates"], 0);
}

TEST_F(ExtractBench, DedupVault) {
  StandardFolder("kkr");
  // The title has one word more than the candidate's, so the match has to work on similar text and
  // not on equal titles.
  dir_.Write("v/notes/alpha.md", "---\nid: alpha\ntype: gotcha\ntitle: Alpha caches expire hourly indeed\n---\nThe alpha caches: do it every hour.\n");
  auto idx = RunQelt(Opts({"index", "v"}));
  ASSERT_EQ(idx.exit_code, 0) << idx.err;
  auto r = RunQelt(Opts({"extract", "--benchmark", "tr", "--dedup-vault", "v"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Alpha is dropped before the panel sees it, which is 1 of 5 candidates, or 20%. Of the four
  // left, Bravo, Charlie and Echo are kept: 3 of 4, or 75%. The precision is thus measured on
  // fresh notes, not on all candidates.
  EXPECT_NE(r.out.find("  candidate notes:                 5   (1.7 per session)\n"
                       "  already-known (deduped out):     1   (20% of candidates)\n"
                       "  fresh (reach review):            4\n"
                       "  panel keep-worthy (of fresh):    3 / 4   (PRECISION 75%, self-grade, inflated 3-lens panel, "
                       "majority)\n"),
            std::string::npos)
      << r.out;

  // A folder that is no vault: the lines are there, nothing is known.
  dir_.Mkdir("novault");
  r = RunQelt(Opts({"extract", "--benchmark", "tr", "--dedup-vault", "novault"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Report(4, 3, "80", "self-grade, inflated", "SHIP the pending-review queue (precision >= 80%)",
                          "  already-known (deduped out):     0   (0% of candidates)\n"
                          "  fresh (reach review):            5\n"));
  // Looking for duplicates must not leave an index folder behind in a directory that had none.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("novault/.qelt")));
}

TEST_F(ExtractBench, Failures) {
  // The folder has a transcript, but one byte too short, so the run ends with an error and not
  // with a report over zero sessions.
  dir_.Write("tr/small.jsonl", Transcript("S1", kMinTranscript - 1, false));
  auto r = RunQelt(Opts({"extract", "--benchmark", "tr"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no usable transcripts in tr\n");
}

TEST_F(ExtractBench, Repeat) {
  // Ten sessions over three runs: 4, 5 and 6 yield a fresh note.
  const std::string c = Cands({"Stable rule holds"});
  const std::string none = "[]";
  // Each row is a session and each column a run. Counting down the columns gives 4, 5 and 6
  // sessions with a note, while the rows split into 3 steady, 4 changing and 3 empty ones.
  const std::vector<std::vector<std::string>> runs = {
      {c, c, c}, {c, c, c}, {c, c, c},  // always
      {c, none, c},                     // runs 1 and 3 only
      {none, c, c},      {none, c, none}, {none, none, c},
      {none, none, none}, {none, none, none}, {none, none, none},  // never
  };
  for (size_t i = 0; i < runs.size(); i++) {
    const std::string marker = "R" + std::to_string(i);
    // The sizes fall from 70000 for s0 to 61000 for s9, all above the bound and all different, so
    // sampling by size gives the same order as the names.
    dir_.Write("tr/s" + std::to_string(i) + ".jsonl", Transcript(marker, 60000 + 1000 * (10 - i), false));
    // The replies are used up one per extraction, so a session must be extracted exactly once in
    // each run for the columns to line up with the runs.
    llm_.SetReplySequenceFor("", "Task " + marker + ":", runs[i]);
  }
  llm_.SetJudgeVotes("Stable rule holds", "kkk");
  auto r = RunQelt(Opts({"extract", "--benchmark", "tr", "--repeat", "3"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = SplitLines(r.err);
  // The announcement and the self-grade warning come first, then one summary for each run. The row
  // lines of a single benchmark are absent.
  ASSERT_EQ(lines.size(), 5u) << r.err;
  EXPECT_EQ(lines[2], "  run 1/3: coverage 40%  precision 100%  candidates 4");
  EXPECT_EQ(lines[3], "  run 2/3: coverage 50%  precision 100%  candidates 5");
  EXPECT_EQ(lines[4], "  run 3/3: coverage 60%  precision 100%  candidates 6");
  // The spread is the population deviation: 40, 50 and 60 differ from their mean by 10, 0 and 10,
  // and the root of 200/3 is about 8. Dividing by two instead would give 10. The changing sessions
  // are listed with the number of runs that gave a note.
  EXPECT_EQ(r.out,
            "\nQelt extraction VARIANCE benchmark (3 repeats, 10 transcripts, panel independent=false)\n"
            "\n  coverage:   50% +/- 8%   (per run: 40 50 60)\n"
            "  precision:  100% +/- 0%   (per run: 100 100 100)\n"
            "  candidates: 5.0 per run (mean)\n"
            "\nper-session stability (of 10 transcripts, across 3 runs):\n"
            "  ALWAYS yields a note:  3\n"
            "  NEVER yields a note:   3\n"
            "  UNSTABLE (flips):      4   <- where the coverage variance lives\n"
            "     - s3.jsonl (2/3 runs)\n"
            "     - s4.jsonl (2/3 runs)\n"
            "     - s5.jsonl (1/3 runs)\n"
            "     - s6.jsonl (1/3 runs)\n");
}

TEST_F(ExtractBench, RepeatJSONWithoutFlips) {
  Session("a.jsonl", "S1", 60000, false, {"Stable rule holds"});
  Session("b.jsonl", "S2", 55000, false, {});
  // A split vote still keeps the note, so precision is 100 in both runs and session a always
  // yields.
  llm_.SetJudgeVotes("Stable rule holds", "kkr");
  auto r = RunQelt(Opts({"extract", "--benchmark", "tr", "--repeat", "2", "--json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The list of unstable sessions is null, not an empty array, when no session flips; readers of
  // the JSON have to accept both forms.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"candidates_per_run_mean\": 1,\n"
            "  \"coverage_pct_mean\": 50,\n"
            "  \"coverage_pct_runs\": [\n    50,\n    50\n  ],\n"
            "  \"coverage_pct_stddev\": 0,\n"
            "  \"independent_judge\": false,\n"
            "  \"precision_pct_mean\": 100,\n"
            "  \"precision_pct_runs\": [\n    100,\n    100\n  ],\n"
            "  \"precision_pct_stddev\": 0,\n"
            "  \"repeats\": 2,\n"
            "  \"sampled\": 2,\n"
            "  \"sessions_always_yield\": 1,\n"
            "  \"sessions_never_yield\": 1,\n"
            "  \"sessions_unstable\": 0,\n"
            "  \"unstable_sessions\": null\n"
            "}\n");
}

class JudgeEval : public ExtractBench {
 protected:
  // Returns one case as JSON text, which lets a test join cases by hand into a valid or a damaged
  // file. The title also selects the votes.
  std::string Case(const std::string& label, const std::string& title) {
    return nlohmann::json{{"label", label}, {"type", "gotcha"}, {"title", title}, {"do", "d"}, {"dont", "n"},
                          {"why", "w"},     {"confidence", "high"}}
        .dump();
  }
};

TEST_F(JudgeEval, Tallies) {
  // Labels match in any letter case but are not trimmed. "keep " and "maybe" therefore count among
  // the 8 cases and reach neither the good nor the bad total.
  dir_.Write("fx.json", "{\"cases\": [" + Case("keep", "Good one") + "," + Case("KEEP", "Good two") + "," +
                            Case("keep", "Good three") + "," + Case("reject", "Bad one") + "," +
                            Case("Reject", "Bad two") + "," + Case("reject", "Bad three") + "," +
                            Case("keep ", "Trailing blank") + "," + Case("maybe", "Other word") + "]}");
  llm_.SetJudgeVotes("Good one", "kkk");
  llm_.SetJudgeVotes("Good two", "krr");     // wrongly rejected
  llm_.SetJudgeVotes("Good three", "kkr");
  llm_.SetJudgeVotes("Bad one", "rrr");
  llm_.SetJudgeVotes("Bad two", "kxr");      // one lens fails (counts keep): wrongly kept
  llm_.SetJudgeVotes("Bad three", "xxx");    // every lens fails: an error
  llm_.SetJudgeVotes("Trailing blank", "rrr");
  llm_.SetJudgeVotes("Other word", "rrr");
  // With both options given the fixture evaluation runs, and --benchmark needs no folder.
  auto r = RunQelt(Opts({"extract", "--judge-eval", "fx.json", "--benchmark"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "judge-eval: 8 cases via panel [local/m] (independent=false)\n");
  // Good notes: 2 of 3 kept. Bad notes: three are labelled, but Bad three ends as an error and
  // leaves the total, so 1 of 2 is rejected. Accuracy joins the two, (2 + 1) of 5, or 60%.
  EXPECT_EQ(r.out,
            "\nJudge-panel discrimination benchmark (majority keep, independent=false)\n"
            "cases: 8   (LLM errors: 1)\n"
            "\nKEEPS THE GOOD (recall):       2 / 3   (67%)\n"
            "REJECTS THE BAD (specificity): 1 / 2   (50%)   <- the discrimination signal\n"
            "accuracy:                      3 / 5   (60%)\n"
            "\nBAD notes the panel WRONGLY KEPT (1):\n  - Bad two\n"
            "\nGOOD notes the panel WRONGLY REJECTED (1):\n  - Good two\n");

  r = RunQelt(Opts({"extract", "--judge-eval", "fx.json", "--json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["cases"], 8);
  EXPECT_EQ(doc["errors"], 1);
  EXPECT_EQ(doc["good_total"], 3);
  EXPECT_EQ(doc["bad_total"], 2);
  EXPECT_EQ(doc["bad_that_slipped_through"], nlohmann::json::array({"Bad two"}));
  EXPECT_EQ(doc["good_over_rejected"], nlohmann::json::array({"Good two"}));
  // The raw text is searched because parsing would hide how the number is printed. The comma at
  // the end makes sure no further digit follows.
  EXPECT_TRUE(r.out.find("\"recall_pct\": 66.66666666666666,") != std::string::npos) << r.out;
}

TEST_F(JudgeEval, AllRightAndFailures) {
  dir_.Write("fx.json", "{\"cases\": [" + Case("keep", "Good one") + "," + Case("reject", "Bad one") + "]}");
  llm_.SetJudgeVotes("Good one", "kkk");
  llm_.SetJudgeVotes("Bad one", "rrr");
  auto r = RunQelt(Opts({"extract", "--judge-eval", "fx.json", "--json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both lists of wrongly judged titles are null when empty, as in the other JSON reports.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"accuracy_pct\": 100,\n"
            "  \"bad_that_slipped_through\": null,\n"
            "  \"bad_total\": 1,\n"
            "  \"cases\": 2,\n"
            "  \"errors\": 0,\n"
            "  \"good_over_rejected\": null,\n"
            "  \"good_total\": 1,\n"
            "  \"independent_judge\": false,\n"
            "  \"kept_bad\": 0,\n"
            "  \"kept_good\": 1,\n"
            "  \"recall_pct\": 100,\n"
            "  \"rejected_bad\": 1,\n"
            "  \"rejected_good\": 0,\n"
            "  \"specificity_pct\": 100\n"
            "}\n");
  r = RunQelt(Opts({"extract", "--judge-eval", "fx.json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With no mistakes both WRONGLY sections are left out of the text, headings included.
  EXPECT_EQ(r.out.find("WRONGLY"), std::string::npos) << r.out;

  struct Bad {
    const char* file;
    const char* text;
    const char* want;
  };
  // An array is valid JSON but has the wrong shape, and gets the same error as broken text. A
  // missing "cases" key is treated like an empty list. Parse errors are compared by their start,
  // since the parser's own detail follows.
  for (const Bad b : {Bad{"list.json", "[1, 2]", "Error: parse fixture: "},
                      Bad{"broken.json", "{\"cases\": [", "Error: parse fixture: "},
                      Bad{"empty.json", "{\"cases\": []}", "Error: no cases in empty.json\n"},
                      Bad{"none.json", "{}", "Error: no cases in none.json\n"}}) {
    dir_.Write(b.file, b.text);
    r = RunQelt(Opts({"extract", "--judge-eval", b.file}));
    EXPECT_EQ(r.exit_code, 1) << b.file;
    EXPECT_TRUE(r.err.starts_with(b.want)) << b.file << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
  r = RunQelt(Opts({"extract", "--judge-eval", "missing.json"}));
  EXPECT_EQ(r.exit_code, 1);
  // A file that cannot be opened is reported with the system's reason and without the "parse
  // fixture" prefix.
  EXPECT_EQ(r.err, "Error: open missing.json: no such file or directory\n");
}

}  // namespace
}  // namespace qelt
