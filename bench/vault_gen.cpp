/*
 * Builds an artificial vault of Markdown notes in memory and writes it to disk. A fixed
 * vocabulary, ranked by frequency, is made once on first use; a seeded generator then draws every
 * title, tag, sentence and link from it. Generation runs in two passes: identities, titles and
 * headings for all notes first, then the note texts, because a link may point at a note that comes
 * later. Index notes are appended last. All draws share one random stream, so adding, removing or
 * reordering a draw changes everything generated after it. The writing step takes the finished
 * list and only touches the file system.
 */
#include "vault_gen.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

namespace qelt::bench {

namespace {

// The most frequent words of English prose, roughly in frequency order.
constexpr std::string_view kFunctionWords[] = {
    "the",    "of",      "and",     "to",      "a",       "in",     "is",     "that",   "it",      "for",
    "on",     "as",      "with",    "was",     "be",      "by",     "this",   "are",    "or",      "at",
    "from",   "not",     "but",     "have",    "an",      "they",   "which",  "you",    "one",     "were",
    "all",    "we",      "can",     "has",     "there",   "been",   "if",     "more",   "when",    "will",
    "would",  "so",      "no",      "out",     "up",      "what",   "about",  "into",   "than",    "them",
    "only",   "other",   "its",     "some",    "could",   "these",  "then",   "two",    "may",     "do",
    "first",  "any",     "like",    "now",     "such",    "our",    "over",   "also",   "just",    "most",
    "where",  "after",   "well",    "back",    "how",     "made",   "many",   "before", "must",    "through",
    "way",    "even",    "because", "same",    "while",   "those",  "both",   "each",   "much",    "between",
    "own",    "under",   "never",   "last",    "here",    "off",    "still",  "might",  "against", "too",
    "since",  "few",     "far",     "again",   "around",  "until",  "upon",   "without", "within", "another",
    "though", "once",    "during",  "rather",  "whether", "whose",  "shall",  "very",   "among",   "should",
    "get",    "make",    "use",     "need",    "see",     "set",    "run",    "keep",   "take",    "give",
};

// Common words of a software team's notes. They take the content ranks right after the function
// words, in a seeded order.
constexpr std::string_view kCommonWords[] = {
    "cache",      "deploy",     "rollback",   "queue",      "latency",    "schema",     "index",      "retry",
    "timeout",    "backoff",    "token",      "budget",     "graph",      "vector",     "shard",      "replica",
    "lock",       "lease",      "owner",      "watch",      "drift",      "migrate",    "config",     "secret",
    "proxy",      "router",     "handler",    "batch",      "stream",     "buffer",     "flush",      "commit",
    "checkpoint", "journal",    "ledger",     "audit",      "metric",     "alert",      "pager",      "runbook",
    "incident",   "release",    "feature",    "flag",       "rollout",    "canary",     "cluster",    "node",
    "pod",        "volume",     "snapshot",   "restore",    "backup",     "archive",    "search",     "ranking",
    "fusion",     "rerank",     "embedding",  "prompt",     "agent",      "session",    "cookie",     "server",
    "client",     "request",    "response",   "header",     "payload",    "endpoint",   "service",    "worker",
    "thread",     "process",    "memory",     "disk",       "network",    "socket",     "port",       "host",
    "domain",     "certificate", "key",       "password",   "user",       "account",    "role",       "permission",
    "policy",     "rule",       "limit",      "quota",      "rate",       "throughput", "capacity",   "load",
    "balancer",   "gateway",    "database",   "table",      "column",     "row",        "query",      "transaction",
    "isolation",  "deadlock",   "constraint", "foreign",    "primary",    "migration",  "version",    "upgrade",
    "downgrade",  "patch",      "build",      "pipeline",   "test",       "fixture",    "mock",       "stub",
    "coverage",   "lint",       "format",     "compile",    "linker",     "library",    "package",    "module",
    "dependency", "vendor",     "container",  "image",      "registry",   "tag",        "label",      "annotation",
    "namespace",  "manifest",   "chart",      "template",   "variable",   "environment", "staging",   "production",
    "region",     "zone",       "failover",   "outage",     "recovery",   "postmortem", "root",       "cause",
    "fix",        "bug",        "regression", "crash",      "panic",      "leak",       "spike",      "storm",
    "retention",  "compaction", "vacuum",     "analyze",    "plan",       "estimate",   "histogram",  "sample",
    "trace",      "span",       "log",        "level",      "debug",      "warning",    "error",      "exception",
    "stack",      "frame",      "heap",       "pointer",    "reference",  "handle",     "descriptor", "file",
    "folder",     "path",       "link",       "symlink",    "mount",      "filesystem", "inode",      "block",
    "page",       "sector",     "offset",     "length",     "size",       "count",      "total",      "average",
    "median",     "percentile", "window",     "interval",   "deadline",   "schedule",   "cron",       "job",
    "task",       "step",       "stage",      "phase",      "state",      "machine",    "transition", "event",
    "message",    "topic",      "partition",  "consumer",   "producer",   "offsetlag",  "broker",     "subscriber",
    "publisher",  "channel",    "signal",     "interrupt",  "callback",   "promise",    "future",     "await",
    "async",      "blocking",   "poll",       "select",     "epoll",      "timer",      "clock",      "skew",
    "sync",       "merge",      "conflict",   "branch",     "rebase",     "review",     "approval",   "owner",
    "team",       "oncall",     "handoff",    "escalation", "customer",   "ticket",     "support",    "billing",
    "invoice",    "payment",    "refund",     "order",      "cart",       "checkout",   "inventory",  "price",
    "discount",   "coupon",     "report",     "dashboard",  "panel",      "widget",     "button",     "form",
    "input",      "output",     "field",      "value",      "default",    "option",     "setting",    "toggle",
    "parser",     "lexer",      "grammar",    "syntax",     "token",      "encoder",    "decoder",    "codec",
    "compression", "checksum",  "hash",       "digest",     "signature",  "encryption", "decryption", "cipher",
    "nonce",      "salt",       "entropy",    "random",     "seed",       "shuffle",    "sort",       "filter",
    "map",        "reduce",     "join",       "split",      "chunk",      "window",     "slice",      "array",
    "list",       "tree",       "trie",       "heapsort",   "bitmap",     "bloom",      "sketch",     "counter",
    "gauge",      "probe",      "health",     "liveness",   "readiness",  "startup",    "shutdown",   "restart",
    "drain",      "evict",      "preempt",    "priority",   "fairness",   "starvation", "contention", "mutex",
    "semaphore",  "atomic",     "barrier",    "fence",      "ordering",   "visibility", "consistency", "quorum",
    "leader",     "follower",   "election",   "heartbeat",  "gossip",     "membership", "topology",   "placement",
    "affinity",   "taint",      "toleration", "scheduler",  "autoscaler", "replicaset", "daemon",     "sidecar",
    "mesh",       "ingress",    "egress",     "firewall",   "subnet",     "route",      "dns",        "resolver",
    "lookup",     "ttl",        "expiry",     "refresh",    "renewal",    "rotation",   "vault",      "note",
    "decision",   "gotcha",     "concept",    "entity",     "guide",      "howto",      "reason",     "context",
    "tradeoff",   "option",     "choice",     "risk",       "impact",     "mitigation", "owner",      "deadline",
    "meeting",    "notes",      "summary",    "agenda",     "action",     "item",       "followup",   "question",
    "answer",     "example",    "snippet",    "command",    "script",     "shell",      "terminal",   "editor",
    "plugin",     "extension",  "theme",      "font",       "color",      "layout",     "grid",       "flex",
    "render",     "paint",      "frame",      "animation",  "scroll",     "viewport",   "mobile",     "desktop",
    "browser",    "tab",        "history",    "storage",    "quota",      "offline",    "online",     "sync",
    "upload",     "download",   "transfer",   "bandwidth",  "packet",     "loss",       "jitter",     "congestion",
    "window",     "handshake",  "tls",        "cert",       "trust",      "chain",      "anchor",     "revocation",
    "legacy",     "deprecated", "removal",    "cleanup",    "refactor",   "rewrite",    "prototype",  "spike",
    "experiment", "hypothesis", "result",     "baseline",   "benchmark",  "profile",    "flamegraph", "hotspot",
    "allocation", "garbage",    "collector",  "pause",      "tuning",     "knob",       "threshold",  "margin",
    "estimate",   "forecast",   "trend",      "anomaly",    "outlier",    "noise",      "signal",     "accuracy",
    "precision",  "recall",     "relevance",  "feedback",   "label",      "dataset",    "training",   "inference",
    "model",      "weights",    "layer",      "attention",  "context",    "window",     "temperature", "sampling",
};

// Builds the pseudo-words of the long tail: two or three syllables, none a common word.
std::vector<std::string> tailWords(size_t want, const std::unordered_set<std::string>& taken) {
  static constexpr std::string_view onsets[] = {"b",  "c",  "d",  "f",  "g",  "h",  "k",  "l",  "m",  "n",
                                                "p",  "r",  "s",  "t",  "v",  "w",  "z",  "br", "cr", "dr",
                                                "fl", "gr", "pl", "pr", "st", "tr", "sh", "ch", "th", "sl"};
  static constexpr std::string_view vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "io", "y"};
  // Repeated entries act as weights: three of the thirteen are empty, so about 23% of the coda
  // draws leave the syllable open.
  static constexpr std::string_view codas[] = {"", "", "", "n", "r", "s", "t", "l", "m", "x", "nd", "st", "ck"};
  // The seed is a constant and not the vault's seed, so vaults made with different seeds still
  // share one vocabulary.
  std::mt19937 rng(0x5eed);
  auto pick = [&](const auto& arr) { return arr[rng() % std::size(arr)]; };
  // Starting from the words already in use means one set rejects both clashes with the real words
  // and repeats among the made-up ones.
  std::unordered_set<std::string> seen = taken;
  std::vector<std::string> out;
  out.reserve(want);
  while (out.size() < want) {
    // The comparison yields 0 or 1, so about one word in three has three syllables and the rest
    // have two.
    const int syllables = 2 + static_cast<int>(rng() % 3 == 0);
    std::string w;
    for (int s = 0; s < syllables; s++) {
      w += pick(onsets);
      w += pick(vowels);
      // The last syllable draws a coda without the one-in-three test, which is skipped by
      // short-circuit and so uses up no random number. Inner syllables get a coda draw only when
      // the test passes.
      if (s + 1 == syllables || rng() % 3 == 0) w += pick(codas);
    }
    // A rejected word is simply drawn again, so the loop ends with exactly the wanted number of
    // distinct words. The insert copies the word, which leaves it free to be moved afterwards.
    if (seen.insert(w).second) out.push_back(std::move(w));
  }
  return out;
}

// Total number of words over all three groups. The two literal lists together must stay below
// this, since the size of the tail is found by an unsigned subtraction that would wrap around.
constexpr size_t kVocabularySize = 6000;
// Zipf exponent of the word ranks.
constexpr double kZipfS = 1.0;

// The ranked word list and its cumulative distribution, built together in the constructor and
// read-only afterwards. A word's position is its rank, and other code stores ranks instead of
// strings, so the order must not change once it is built.
struct Vocab {
  std::vector<std::string> words;  // rank order
  // Words below this index are function words, and those from it onwards are content words.
  size_t functionWords = 0;
  // Entry r is the probability that a draw gives rank r or lower. It rises strictly and ends at
  // exactly 1, because the last sum is divided by itself.
  std::vector<double> cdf;  // over ranks, for the Zipf draw

  Vocab() {
    std::unordered_set<std::string> taken;
    for (auto w : kFunctionWords) {
      // The lists contain repeats, and a word may stand in both. Only its first appearance counts,
      // so a word shared by the lists keeps its function rank.
      if (taken.insert(std::string(w)).second) words.emplace_back(w);
    }
    functionWords = words.size();
    std::vector<std::string> common;
    for (auto w : kCommonWords) {
      if (taken.insert(std::string(w)).second) common.emplace_back(w);
    }
    std::mt19937 rng(0xc0ffee);
    // Only the software words are shuffled. The function words keep their listed order, and the
    // tail is added behind both, so the three groups stay in contiguous rank ranges.
    std::shuffle(common.begin(), common.end(), rng);
    for (auto& w : common) words.push_back(std::move(w));
    // The size passed in is worked out once, before the loop begins, so the growing list does not
    // alter how many tail words are asked for.
    for (auto& w : tailWords(kVocabularySize - words.size(), taken)) words.push_back(std::move(w));
    cdf.resize(words.size());
    double sum = 0;
    for (size_t r = 0; r < words.size(); r++) {
      // Each rank weighs the inverse of its one-based position. Over 6000 words the weights add up
      // to about 9.28, so the first word gets about 10.8% of the draws, the second 5.4% and the
      // tenth 1.1%.
      sum += 1.0 / std::pow(static_cast<double>(r + 1), kZipfS);
      cdf[r] = sum;
    }
    for (double& c : cdf) c /= sum;
  }
};

// Built on the first call and kept until the program ends, so references to its words and ranks
// stay valid everywhere in the generator.
const Vocab& vocab() {
  static const Vocab v;
  return v;
}

// Drawn uniformly, so the three equal entries make a third of the notes plain ones. Another third
// are of the three types that get the do, dont and why fields.
const char* const kTypes[] = {"note", "note", "note", "decision", "gotcha", "concept", "entity", "map", "post-mortem"};

// Wraps the vault's single random stream together with the shared vocabulary. Each helper advances
// the stream, some by an amount that depends on the outcome, so even a skipped conditional draw
// shifts all later results.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed), v_(vocab()) {}
  // Gives a value from 0 to n - 1. For n of 0 it returns 0 without drawing, which avoids a modulo
  // by zero but is no valid index into an empty list, so callers that index must make sure the
  // list has entries.
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
  double Unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  bool Chance(double p) { return Unit() < p; }
  // A count with the given mean (Poisson).
  int Count(double mean) { return std::poisson_distribution<int>(mean)(rng_); }
  // A log-normal draw with the given median and spread.
  double LogNormal(double median, double sigma) {
    // The spread works as a factor, not a sum: with median 125 and sigma 0.75, one standard
    // deviation up gives about 265 and one down about 59.
    return median * std::exp(sigma * std::normal_distribution<double>(0, 1)(rng_));
  }
  // A word of running text: a Zipf draw over the whole vocabulary; a content word is replaced by
  // one of the note's own keywords now and then, so that notes repeat their subject.
  const std::string& Word(const std::vector<size_t>* keywords = nullptr) {
    // Inverts the cumulative distribution: the first entry not below the uniform draw is the rank.
    // A draw of 0.05 falls under the first entry, about 0.108, and gives rank 0; a draw of 0.12
    // gives rank 1, whose entry is about 0.162.
    const size_t r = static_cast<size_t>(std::lower_bound(v_.cdf.begin(), v_.cdf.end(), Unit()) - v_.cdf.begin());
    const size_t rank = std::min(r, v_.words.size() - 1);
    // Function words are never replaced, so their share of the text stays as the distribution sets
    // it. The 20% chance is drawn only when the earlier conditions hold.
    if (keywords && !keywords->empty() && rank >= v_.functionWords && Chance(0.2)) {
      return v_.words[(*keywords)[Below(static_cast<uint32_t>(keywords->size()))]];
    }
    return v_.words[rank];
  }
  // A content word drawn more evenly than running text (ranks spread over the vocabulary with a
  // gentle bias to the common end): the kind of word a title or a heading is made of.
  size_t DistinctiveRank() {
    const size_t content = v_.words.size() - v_.functionWords;
    const double u = Unit();
    // Squaring the uniform draw pulls it towards the common end: half of all draws land in the
    // first quarter of the content words. The minimum keeps the result inside the vocabulary.
    return v_.functionWords + std::min(content - 1, static_cast<size_t>(u * u * static_cast<double>(content)));
  }
  const std::string& At(size_t rank) const { return v_.words[rank]; }
  std::string Sentence(int words, const std::vector<size_t>* keywords = nullptr) {
    std::string s;
    for (int i = 0; i < words; i++) {
      // A comma needs at least four words before it and two after the word that follows it. A
      // sentence of six words therefore never has one, and in one of seven it can stand only
      // before the fifth word.
      if (i) s += (i > 3 && i + 2 < words && Chance(0.06)) ? ", " : " ";
      s += Word(keywords);
    }
    // This arithmetic relies on the first character being a lower-case letter, which holds for
    // every word in the vocabulary.
    if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s + ".";
  }

 private:
  std::mt19937 rng_;
  // Refers to the function-level static, which outlives any generator.
  const Vocab& v_;
};

std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

const std::vector<std::string>& Vocabulary() { return vocab().words; }
size_t FunctionWordCount() { return vocab().functionWords; }

// Returns the ordinary notes in index order, followed by the index notes. At least one ordinary
// note is made, even when the shape asks for zero or fewer.
std::vector<GeneratedNote> GenerateVault(const VaultShape& shape) {
  Gen g(shape.seed);
  const int n = std::max(1, shape.notes);
  const int topics = std::max(1, n / 40);
  // Grows with the square root of the vault size, so larger vaults use each tag more often. For
  // 10000 notes the sizes come to 250 topics, 300 tags and 100 hubs.
  const int tag_vocab = std::max(8, static_cast<int>(std::sqrt(static_cast<double>(n)) * 3));
  // Hubs: a few notes that many others link to, like maps and glossary entries.
  const int hubs = std::max(1, n / 100);

  // Tags are content words, the common ones first.
  std::vector<std::string> tagNames;
  // Steps of one to three ranks skip some words, so the tags differ from seed to seed yet stay
  // near the common end. If the steps ran past the vocabulary, its last word would be repeated.
  for (size_t r = FunctionWordCount(); tagNames.size() < static_cast<size_t>(tag_vocab); r += 1 + g.Below(3)) {
    tagNames.push_back(Vocabulary()[std::min(r, Vocabulary().size() - 1)]);
  }
  auto tag = [&]() -> const std::string& { return tagNames[g.Below(static_cast<uint32_t>(tag_vocab))]; };

  // Each topic has a dozen words of its own that its notes keep coming back to.
  std::vector<std::vector<size_t>> topicWords(static_cast<size_t>(topics));
  for (auto& tw : topicWords) {
    for (int k = 0; k < 12; k++) tw.push_back(g.DistinctiveRank());
  }

  // What other notes need to know to link to this one. Headings and anchors run in parallel, and
  // both have at least one entry.
  struct Meta {
    std::string id, title, folder;
    std::vector<std::string> headings, anchors;
    std::vector<size_t> keywords;  // the topic's words and the title's
  };
  std::vector<Meta> meta(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    auto& m = meta[static_cast<size_t>(i)];
    m.id = fmt::format("note-{:05d}", i);
    // Topics are dealt out round-robin, so the notes of topic t are t, t + topics, t + 2 * topics
    // and so on. The link picker computes its same-topic targets from this pattern.
    m.folder = fmt::format("topic-{:03d}", i % topics);
    m.keywords = topicWords[static_cast<size_t>(i % topics)];
    const int titleWords = 2 + static_cast<int>(g.Below(3));
    for (int k = 0; k < titleWords; k++) {
      const size_t r = g.DistinctiveRank();
      if (k) m.title += (k == 1 && titleWords > 2 && g.Chance(0.3)) ? " of the " : " ";
      m.title += g.At(r);
      m.keywords.push_back(r);
      m.keywords.push_back(r);  // a note's title words come up more often than its topic's
    }
    m.title = capitalised(m.title);
    // The floor of one matters beyond the layout: heading links index the anchor list, and the
    // last section takes whatever words, links and tags remain.
    const int h = std::max(1, g.Count(shape.headings_per_note));
    for (int k = 0; k < h; k++) {
      std::string text = capitalised(g.At(g.DistinctiveRank()));
      if (g.Chance(0.6)) text += " " + g.Word(&m.keywords);
      std::string anchor = text;
      std::transform(anchor.begin(), anchor.end(), anchor.begin(), [](char c) { return c == ' ' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
      // A repeated heading gets its position added to both the text and the anchor, so the two
      // still match: a second "Retry" at position 3 becomes "Retry 3" and "retry-3". Vocabulary
      // words hold no digits, so the new anchor cannot clash with an earlier one.
      if (std::find(m.anchors.begin(), m.anchors.end(), anchor) != m.anchors.end()) {
        text += fmt::format(" {}", k);
        anchor += fmt::format("-{}", k);
      }
      m.headings.push_back(std::move(text));
      m.anchors.push_back(std::move(anchor));
    }
  }

  // Picks a link target: 15% hubs, 65% the same topic and 20% anywhere. Hubs are simply the lowest
  // note indices. The note itself may be picked too.
  auto pick_target = [&](int self) -> int {
    const double r = g.Below(1000) / 1000.0;
    if (r < 0.15) return static_cast<int>(g.Below(static_cast<uint32_t>(hubs)));  // a hub
    if (r < 0.80) {                                                                // same topic
      const int topic = self % topics;
      // Counts the topic's notes by rounding up (n - topic) / topics, as the topics need not be
      // equal in size. With 85 notes and 2 topics, topic 0 has 43 notes, up to index 84, and topic
      // 1 has 42, up to index 83.
      const int per_topic = (n - topic + topics - 1) / topics;
      return topic + topics * static_cast<int>(g.Below(static_cast<uint32_t>(per_topic)));
    }
    return static_cast<int>(g.Below(static_cast<uint32_t>(n)));
  };

  std::vector<GeneratedNote> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    const auto& m = meta[static_cast<size_t>(i)];
    const std::vector<size_t>* kw = &m.keywords;
    const std::string type = kTypes[g.Below(sizeof(kTypes) / sizeof(kTypes[0]))];
    std::string s = "---\n";
    if (!g.Chance(0.03)) s += fmt::format("id: {}\n", m.id);  // a few notes rely on their file name
    // Days stop at 28, so the date is valid in every month.
    s += fmt::format("type: {}\ntitle: {}\nwhen: 2024-{:02d}-{:02d}\n", type, m.title, 1 + g.Below(12), 1 + g.Below(28));
    const int fm_tags = g.Count(shape.tags_per_note / 2);
    if (fm_tags > 0) {
      s += "tags:\n";
      for (int k = 0; k < fm_tags; k++) s += fmt::format("    - {}\n", tag());
    }
    // The quotes keep YAML from reading the double brackets as nested lists.
    if (g.Chance(0.3)) s += fmt::format("related:\n    - \"[[{}]]\"\n", meta[static_cast<size_t>(pick_target(i))].id);
    if (type == "decision" || type == "gotcha" || type == "post-mortem") {
      s += fmt::format("do: {}\n", g.Chance(0.2) ? "TODO" : g.Sentence(6, kw));
      s += fmt::format("dont: {}\n", g.Sentence(5, kw));
      s += fmt::format("why: {}\n", g.Sentence(7, kw));
    }
    // The superseded note is the one just before, and the strict comparison makes sure that it is
    // never a hub.
    if (i > hubs && g.Chance(0.01)) s += fmt::format("supersedes: {}\n", meta[static_cast<size_t>(i - 1)].id);
    s += "---\n";

    // The body's length in words: log-normal, from a few lines to several pages.
    const int words = std::clamp(static_cast<int>(g.LogNormal(125, 0.75)), 12, 4000);
    const int links = g.Count(shape.links_per_note);
    const int inline_tags = g.Count(shape.tags_per_note / 2);
    const size_t sections = m.anchors.size();
    int links_left = links, tags_left = inline_tags;
    const int lead = std::min(words, 6 + static_cast<int>(g.Below(14)));
    s += fmt::format("\n{}\n", g.Sentence(lead, kw));
    int words_left = words - lead;
    for (size_t sec = 0; sec < sections; sec++) {
      s += fmt::format("\n## {}\n\n", m.headings[sec]);
      // This section's share of the words left, split into paragraphs of a few sentences.
      const int here = sec + 1 == sections ? words_left : words_left / static_cast<int>(sections - sec);
      words_left -= here;
      // At most one paragraph per 25 words, and never more than three. A section with no words
      // still gets one, so there is always a final paragraph to hold the remaining links and tags.
      const int paragraphs = std::max(1, std::min(here / 25, 1 + static_cast<int>(g.Below(3))));
      for (int p = 0; p < paragraphs; p++) {
        // The last paragraph absorbs the rounding: 100 words in three paragraphs give 33, 33 and
        // 34.
        int pw = p + 1 == paragraphs ? here - (here / paragraphs) * p : here / paragraphs;
        std::string para;
        while (pw > 0) {
          const int sw = std::min(pw, 6 + static_cast<int>(g.Below(15)));
          if (!para.empty()) para += ' ';
          para += g.Sentence(sw, kw);
          pw -= sw;
        }
        const bool last = sec + 1 == sections && p + 1 == paragraphs;
        // Earlier paragraphs take up to two links each and the final one takes all the rest, so
        // the note ends up with exactly the number drawn for it.
        const int here_links = last ? links_left : std::min(links_left, static_cast<int>(g.Below(3)));
        for (int k = 0; k < here_links; k++) {
          // The target is drawn before the kind of link, so a link to a missing note uses up these
          // draws as well.
          const auto& t = meta[static_cast<size_t>(pick_target(i))];
          const double r = g.Below(100) / 100.0;
          if (r < 0.05) {
            para += fmt::format(" See [[missing-{}]].", g.Below(500));  // not written yet
          } else if (r < 0.15) {
            para += fmt::format(" See [[{}#{}]].", t.id, t.anchors[g.Below(static_cast<uint32_t>(t.anchors.size()))]);
          } else if (r < 0.25) {
            para += fmt::format(" See [[{}|{}]].", t.id, t.title);
          } else {
            para += fmt::format(" See [[{}]] {}.", t.id, g.Word(kw));
          }
        }
        links_left -= here_links;
        const int here_tags = last ? tags_left : std::min(tags_left, static_cast<int>(g.Below(2)));
        for (int k = 0; k < here_tags; k++) para += fmt::format(" #{}", tag());
        tags_left -= here_tags;
        s += para + "\n\n";
      }
      // The link and the tag inside the fence are decoys: a parser that honours code blocks must
      // not count them, and they are not part of the drawn totals.
      if (g.Chance(0.25)) s += fmt::format("```sh\nqelt {} --flag [[not-a-link]] #not-a-tag\n```\n", g.Word(kw));
    }
    out.push_back({fmt::format("{}/{}.md", m.folder, m.id), std::move(s), m.title});
  }

  // The index notes, drawn after every other note so that they leave the rest of the vault as it
  // is without them. Each is titled with one of the words that note titles use most (a vault's
  // tables of contents are named after its main subjects), so title-word queries often find one.
  std::vector<std::pair<int, std::string>> titleWords;
  if (shape.index_notes > 0) {
    std::map<std::string, int> counts;
    for (const auto& m : meta) {
      std::string w;
      // The added space ends the last word, so it is counted like the others. Words shorter than
      // four letters are dropped, which also removes the "of the" joiner.
      for (char c : m.title + " ") {
        if (c == ' ') {
          if (w.size() >= 4) counts[w]++;
          w.clear();
        } else {
          w += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
      }
    }
    // Counts are negated so that an ascending sort puts the most frequent word first, with ties in
    // alphabetical order.
    for (auto& [w, c] : counts) titleWords.emplace_back(-c, w);
    std::sort(titleWords.begin(), titleWords.end());
  }
  // Wraps around when there are more index notes than words, so titles can repeat while the ids
  // stay unique.
  auto titleWord = [&](size_t i) { return titleWords.empty() ? std::string("notes") : titleWords[i % titleWords.size()].second; };
  for (int k = 0; k < shape.index_notes; k++) {
    const std::string id = fmt::format("index-{}", k);
    const std::string title = capitalised(titleWord(static_cast<size_t>(k)));
    std::string s = fmt::format("---\nid: {}\ntype: map\ntitle: {}\nwhen: 2024-06-01\n---\n\n{}\n", id,
                                title, g.Sentence(12));
    // First every note whose title holds the index's word, then notes all over the vault (a random
    // start and a stride coprime with n), each once.
    const size_t links = static_cast<size_t>(std::min(shape.index_links, n));
    const std::string word = titleWord(static_cast<size_t>(k));
    std::vector<uint32_t> listed;
    std::vector<char> taken(static_cast<size_t>(n), 0);
    for (uint32_t i = 0; i < static_cast<uint32_t>(n) && listed.size() < links; i++) {
      std::string t = meta[i].title;
      std::transform(t.begin(), t.end(), t.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      // Padding both sides with spaces matches whole words only, also at either end of the title:
      // "port" is not found in "support".
      if ((" " + t + " ").find(" " + word + " ") != std::string::npos) {
        listed.push_back(i);
        taken[i] = 1;
      }
    }
    // A stride coprime with n visits every note once in n steps. With n = 10 a draw of 4 moves up
    // to 7, and from 3 the walk goes 3, 0, 7, 4, 1, 8, 5, 2, 9, 6. The search ends at n + 1 at the
    // latest, which is always coprime with n.
    uint32_t stride = 1 + g.Below(static_cast<uint32_t>(n));
    while (std::gcd(stride, static_cast<uint32_t>(n)) != 1) stride++;
    uint32_t at = g.Below(static_cast<uint32_t>(n));
    for (int step = 0; step < n && listed.size() < links; step++) {
      // Only the title matches need marking, because the walk itself does not return to a note
      // within n steps.
      if (!taken[at]) listed.push_back(at);
      at = static_cast<uint32_t>((at + stride) % static_cast<uint32_t>(n));
    }
    for (size_t l = 0; l < listed.size(); l++) {
      // Starts a new heading every 100 links, so 250 links fall under Parts 1 to 3.
      if (l % 100 == 0) s += fmt::format("\n## Part {}\n\n", l / 100 + 1);
      const auto& t = meta[listed[l]];
      s += fmt::format("- [[{}|{}]]\n", t.id, t.title);
    }
    out.push_back({fmt::format("index/{}.md", id), std::move(s), title});
  }
  return out;
}

// Returns the paths sorted, not in the order of the notes: sorting groups them by folder, so a
// path's position does not tell which note it belongs to.
std::vector<std::string> WriteVault(const std::string& dir, const std::vector<GeneratedNote>& notes) {
  std::vector<std::string> paths;
  paths.reserve(notes.size());
  for (const auto& n : notes) {
    const std::string p = dir + "/" + n.rel_path;
    // Opening an output file does not create its folders, so they must exist first. For a folder
    // that is already there this does nothing.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // Binary mode keeps the line ends exactly as generated on every platform. The temporary stream
    // closes at the end of the statement, before the next note is written.
    std::ofstream(p, std::ios::binary) << n.content;
    paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace qelt::bench
