#include "vault_gen.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

namespace qelt::bench {

namespace {

const char* const kWords[] = {
    "cache",   "deploy",  "rollback", "queue",   "latency", "schema",   "index",   "retry",  "timeout",
    "backoff", "token",   "budget",   "graph",   "vector",  "shard",    "replica", "lock",   "lease",
    "owner",   "watch",   "drift",   "migrate", "config",  "secret",   "proxy",   "router", "handler",
    "batch",   "stream",  "buffer",  "flush",   "commit",  "checkpoint", "journal", "ledger", "audit",
    "metric",  "alert",   "pager",   "runbook", "incident", "release", "feature", "flag",   "rollout",
    "canary",  "cluster", "node",    "pod",     "volume",  "snapshot", "restore", "backup", "archive",
    "search",  "ranking", "fusion",  "rerank",  "embedding", "prompt", "agent",   "session", "cookie",
};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

const char* const kTypes[] = {"note", "note", "note", "decision", "gotcha", "concept", "entity", "map", "post-mortem"};

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // A count with the given mean (Poisson).
  int Count(double mean) { return std::poisson_distribution<int>(mean)(rng_); }
  const char* Word() { return kWords[Below(kWordCount)]; }
  std::string Sentence(int words) {
    std::string s;
    for (int i = 0; i < words; i++) {
      if (i) s += ' ';
      s += Word();
    }
    if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s + ".";
  }

 private:
  std::mt19937 rng_;
};

}  // namespace

std::vector<GeneratedNote> GenerateVault(const VaultShape& shape) {
  Gen g(shape.seed);
  const int n = std::max(1, shape.notes);
  const int topics = std::max(1, n / 40);
  const int tag_vocab = std::max(8, static_cast<int>(std::sqrt(static_cast<double>(n)) * 3));
  // Hubs: a few notes that many others link to, like maps and glossary entries.
  const int hubs = std::max(1, n / 100);

  struct Meta {
    std::string id, title, folder;
    std::vector<std::string> anchors;
  };
  std::vector<Meta> meta(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    auto& m = meta[static_cast<size_t>(i)];
    m.id = fmt::format("note-{:05d}", i);
    m.title = fmt::format("{} {} {}", g.Word(), g.Word(), i);
    m.folder = fmt::format("topic-{:03d}", i % topics);
    const int h = std::max(1, g.Count(shape.headings_per_note));
    for (int k = 0; k < h; k++) m.anchors.push_back(fmt::format("{}-{}", g.Word(), k));
  }

  auto pick_target = [&](int self) -> int {
    const double r = g.Below(1000) / 1000.0;
    if (r < 0.15) return static_cast<int>(g.Below(static_cast<uint32_t>(hubs)));  // a hub
    if (r < 0.80) {                                                                // same topic
      const int topic = self % topics;
      const int per_topic = (n - topic + topics - 1) / topics;
      return topic + topics * static_cast<int>(g.Below(static_cast<uint32_t>(per_topic)));
    }
    return static_cast<int>(g.Below(static_cast<uint32_t>(n)));
  };

  std::vector<GeneratedNote> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    const auto& m = meta[static_cast<size_t>(i)];
    const std::string type = kTypes[g.Below(sizeof(kTypes) / sizeof(kTypes[0]))];
    std::string s = "---\n";
    if (!g.Chance(0.03)) s += fmt::format("id: {}\n", m.id);  // a few notes rely on their file name
    s += fmt::format("type: {}\ntitle: {}\nwhen: 2024-{:02d}-{:02d}\n", type, m.title, 1 + g.Below(12), 1 + g.Below(28));
    const int fm_tags = g.Count(shape.tags_per_note / 2);
    if (fm_tags > 0) {
      s += "tags:\n";
      for (int k = 0; k < fm_tags; k++) s += fmt::format("    - t{}\n", g.Below(static_cast<uint32_t>(tag_vocab)));
    }
    if (g.Chance(0.3)) s += fmt::format("related:\n    - \"[[{}]]\"\n", meta[static_cast<size_t>(pick_target(i))].id);
    if (type == "decision" || type == "gotcha" || type == "post-mortem") {
      s += fmt::format("do: {}\n", g.Chance(0.2) ? "TODO" : g.Sentence(6));
      s += fmt::format("dont: {}\n", g.Sentence(5));
      s += fmt::format("why: {}\n", g.Sentence(7));
    }
    if (i > hubs && g.Chance(0.01)) s += fmt::format("supersedes: {}\n", meta[static_cast<size_t>(i - 1)].id);
    s += "---\n";

    const int links = g.Count(shape.links_per_note);
    const int inline_tags = g.Count(shape.tags_per_note / 2);
    const size_t sections = m.anchors.size();
    int links_left = links, tags_left = inline_tags;
    s += fmt::format("\n{}\n", g.Sentence(12));
    for (size_t sec = 0; sec < sections; sec++) {
      s += fmt::format("\n## {}\n\n", m.anchors[sec]);
      const int paragraphs = 1 + static_cast<int>(g.Below(3));
      for (int p = 0; p < paragraphs; p++) {
        std::string para = g.Sentence(8 + static_cast<int>(g.Below(20)));
        const bool last = sec + 1 == sections && p + 1 == paragraphs;
        const int here_links = last ? links_left : std::min(links_left, static_cast<int>(g.Below(3)));
        for (int k = 0; k < here_links; k++) {
          const auto& t = meta[static_cast<size_t>(pick_target(i))];
          const double r = g.Below(100) / 100.0;
          if (r < 0.05) {
            para += fmt::format(" See [[missing-{}]].", g.Below(500));  // not written yet
          } else if (r < 0.15) {
            para += fmt::format(" See [[{}#{}]].", t.id, t.anchors[g.Below(static_cast<uint32_t>(t.anchors.size()))]);
          } else if (r < 0.25) {
            para += fmt::format(" See [[{}|{}]].", t.id, t.title);
          } else {
            para += fmt::format(" See [[{}]] {}.", t.id, g.Word());
          }
        }
        links_left -= here_links;
        const int here_tags = last ? tags_left : std::min(tags_left, static_cast<int>(g.Below(2)));
        for (int k = 0; k < here_tags; k++) para += fmt::format(" #t{}", g.Below(static_cast<uint32_t>(tag_vocab)));
        tags_left -= here_tags;
        s += para + "\n\n";
      }
      if (g.Chance(0.25)) s += fmt::format("```sh\nqelt {} --flag [[not-a-link]] #not-a-tag\n```\n", g.Word());
    }
    out.push_back({fmt::format("{}/{}.md", m.folder, m.id), std::move(s)});
  }
  return out;
}

std::vector<std::string> WriteVault(const std::string& dir, const std::vector<GeneratedNote>& notes) {
  std::vector<std::string> paths;
  paths.reserve(notes.size());
  for (const auto& n : notes) {
    const std::string p = dir + "/" + n.rel_path;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << n.content;
    paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace qelt::bench
