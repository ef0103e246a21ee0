// qelt search: fused retrieval over the indexed vault, printed as ranked cards.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "cmd/commands.h"
#include "graph/ranker.h"
#include "index/load_graph.h"
#include "index/rows.h"
#include "index/store.h"
#include "retrieve/card.h"
#include "retrieve/retriever.h"
#include "shellpath/shellpath.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

bool missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void printCards(std::ostream& out, const std::vector<retrieve::Card>& cards, int budget) {
  if (cards.empty()) {
    out << "no matches\n";
  } else {
    for (size_t i = 0; i < cards.size(); i++) {
      const auto& c = cards[i];
      out << fmt::format("{}. {}{}  ({})\n", i + 1, c.Title, c.Tier0 ? " [tier-0]" : "", c.Path);
      if (auto snippet = utf8::TrimSpace(c.Snippet); !snippet.empty()) out << fmt::format("   {}\n", snippet);
      if (!c.Reason.empty()) out << fmt::format("   ~ {}\n", c.Reason);
    }
  }
  if (budget > 0) {
    out << fmt::format("packed {} cards, ~{} tokens (budget {})\n", cards.size(), retrieve::TotalTokens(cards),
                       budget);
  }
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether dir lies strictly inside the current folder (both resolved).
bool insideCwd(const std::string& dir) {
  char* d = ::realpath(dir.c_str(), nullptr);
  char* c = ::realpath(".", nullptr);
  bool inside = false;
  if (d && c) {
    const std::string_view ds(d), cs(c);
    inside = ds.size() > cs.size() && ds.starts_with(cs) && (cs == "/" || ds[cs.size()] == '/');
  }
  std::free(d);
  std::free(c);
  return inside;
}

// Whether the first word of a search names its vault. The query is every word, so a folder there is
// ambiguous: it is the vault when it holds a vault's .qelt folder, when the current folder is not an
// indexed vault (a search of it could only fail), or when it lies outside the current folder. A
// folder inside the indexed vault one stands in, without a .qelt of its own, is a word of the query:
// searching a vault for the name of one of its folders must keep working.
bool namesVault(const std::string& word) {
  if (!isDir(word)) return false;
  if (isDir(path::Join({word, ".qelt"}))) return true;
  if (missing(path::Join({".qelt", "qelt.db"}))) return true;
  return !insideCwd(word);
}

}  // namespace

std::unique_ptr<Command> searchCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "search <query>",
      .short_help = "Fused retrieval over the indexed vault (FTS + graph, tier-0 boosted, budget-packed)",
      .args = MinimumNArgs(1),
  });
  std::string* vault = c->Flags().String("vault", ".", "vault root");
  int* limit = c->Flags().Int("limit", 20, "candidates per signal");
  int* budget = c->Flags().Int("budget", 0, "token budget for packing (0 = all ranked)");
  c->run = [vault, limit, budget](Command& cmd, const Args& args) -> Status {
    // Like the other read commands, search takes its vault as the first word; only a query of two
    // words or more can hold one, and --vault leaves every word to the query.
    size_t first = 0;
    std::string given = *vault;
    if (!cmd.Changed("vault") && args.size() >= 2 && namesVault(args[0])) {
      given = args[0];
      first = 1;
    }
    // A vault anywhere else in the words would be searched for instead of searched: refuse it.
    if (!cmd.Changed("vault")) {
      for (size_t i = first; i < args.size(); i++) {
        if (!isDir(path::Join({args[i], ".qelt"}))) continue;
        return Fail(Errorf("{} is a vault, but search reads it as a word of the query: did you mean --vault? "
                           "(qelt search --vault {} <query>)",
                           fmtx::Quote(args[i]), shellpath::Quote(args[i])));
      }
    }
    std::string query;
    for (size_t i = first; i < args.size(); i++) {
      if (i > first) query += ' ';
      query += args[i];
    }
    const std::string root = vault::ResolveRoot(given);
    // A vault that is not there has no index to build either: say so rather than advise an index
    // run that would fail.
    QELT_TRY(vault::RequireRoot(root));
    const std::string dbPath = path::Join({root, ".qelt", "qelt.db"});
    if (missing(dbPath)) {
      std::string how;
      if (first == 1 && !missing(path::Join({".qelt", "qelt.db"}))) {
        how = "; the first word was read as the vault: to search the current folder's vault for it, pass --vault .";
      }
      return Fail(Errorf("no index at {} (run: qelt index {}){}", dbPath, shellpath::Quote(root), how));
    }
    QELT_ASSIGN_OR_RETURN(auto store, index::OpenReadOnly(root));
    struct Closer {
      index::Store& s;
      ~Closer() { (void)s.Close(); }
    } closer{*store};
    // The stored vectors, when vectors are on, are read while the graph loads.
    auto ahead = retrieve::ReadVectorsAhead(cmd.Context(), store.get());
    // One query, then the process ends: the graph signal from the stored ranker when it still
    // describes the index's graph, and the seeds' neighbours from the index's rows. Otherwise the
    // part of the graph a search reads is loaded, and its ranker stored for the searches after.
    const std::string rankerPath = index::StoredRankerPath(store->QeltDir());
    int64_t stamp = 0;
    QELT_TRY(store->ReadContext(cmd.Context(), [&](index::sql::DB& db) -> Status {
      QELT_ASSIGN_OR_RETURN(stamp, index::readGraphStamp(db));
      return Ok();
    }));
    std::shared_ptr<retrieve::Retriever> r;
    std::shared_ptr<const graph::Ranker> toStore;
    if (auto stored = stamp != 0 ? graph::Ranker::OpenStored(rankerPath, static_cast<uint64_t>(stamp)) : nullptr) {
      QELT_ASSIGN_OR_RETURN(
          r, retrieve::Retriever::NewFromEnvOverStoreContext(cmd.Context(), store.get(), stored, std::move(ahead)));
    } else {
      QELT_ASSIGN_OR_RETURN(auto loaded, index::LoadRetrievalGraphContext(*store, cmd.Context()));
      r = retrieve::Retriever::NewFromEnv(store.get(), loaded.graph, loaded.ranker, std::move(ahead));
      stamp = loaded.stamp;
      if (stamp != 0) toStore = loaded.ranker;
    }
    retrieve::Options opts;
    opts.Limit = *limit;
    opts.Budget = *budget;
    QELT_ASSIGN_OR_RETURN(auto cards, r->Retrieve(cmd.Context(), query, opts));
    printCards(cmd.OutOrStdout(), cards, *budget);
    // A file that cannot be written only leaves the next search to load the graph again.
    if (toStore) (void)toStore->Save(rankerPath, static_cast<uint64_t>(stamp));
    return Ok();
  };
  return c;
}

}  // namespace qelt::cmd
