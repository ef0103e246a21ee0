// qelt embed: computes the chunk vectors of every indexed note through an embeddings endpoint and
// stores them in the index, reusing the vectors of chunks whose input did not change.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "base/format.h"
#include "base/path.h"
#include "cmd/commands.h"
#include "embed/embed.h"
#include "index/errors.h"
#include "index/oneshot.h"
#include "index/retrieval_hash.h"
#include "index/rows.h"
#include "index/vectors.h"
#include "qeltcfg/config.h"
#include "qeltcfg/endpoint_url.h"
#include "retrieve/retriever.h"
#include "retrieve/vector_index.h"
#include "safehttp/client.h"
#include "shellpath/shellpath.h"
#include "vault/parse_md.h"

namespace qelt::cmd {

namespace {

// Runs one embedding pass over a vault, from settings to stored vectors. Settings are merged from
// flags, environment and the saved config, then each indexed note is parsed again and cut into
// texts. Each text is hashed: those whose hash matches a cached vector reuse it, the others are
// sent to the endpoint in batches. Everything is gathered in memory and written to the index in
// one call at the end, so a failed request leaves the stored vectors as they were. The settings
// used are saved last, for the searches to read.
constexpr int kDefaultBatch = 32;
constexpr const char* kExampleEndpoint = "http://localhost:11434/v1";

// An unset variable and one set to nothing both come back empty, so either falls through to the
// next source. The null test is needed because a std::string cannot be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The order of the list is the precedence, highest first.
std::string firstNonEmpty(std::initializer_list<std::string> xs) {
  for (const auto& x : xs) {
    if (!x.empty()) return x;
  }
  return "";
}

// True only when the path does not exist. Other stat errors, such as a denied permission, give
// false, so they are not misreported as an index that was never built.
bool missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// One text waiting for a vector, with the key its vector is stored under. ChunkIx is 0 for a whole
// note, or the section's position when sections are embedded separately. NoteHash is computed once
// per note and shared by its chunks.
struct ChunkRef {
  std::string NodeID;
  int ChunkIx = 0;
  std::string Text;
  std::string NoteHash;
};

// An endpoint the operator gave is saved into config.toml, from where the searches of the vault read
// it: one on this machine they reach as the operator's own choice; one at any other non-public
// address only with QELT_ALLOW_PRIVATE_LLM_ENDPOINT. Vectors the searches could never use are
// refused before any is computed, naming the setting that allows them.
Status checkSearchesReach(const Context& ctx, const std::string& endpoint) {
  // Both exemptions come before the address lookup, so a local endpoint or an explicit opt-in
  // needs no name resolution here.
  if (cfg::IsLoopbackEndpoint(endpoint) || safehttp::AllowPrivateLLMEndpoint()) return Ok();
  auto blocked = safehttp::FirstBlockedAddress(ctx, endpoint);
  if (!blocked || blocked->empty()) return Ok();
  return Fail(Errorf(
      "refusing {}: it resolves to the non-public address {}, and the searches of this vault read the endpoint back "
      "from .qelt/config.toml, where such an address is refused (SSRF guard)\n"
      "  fix: set QELT_ALLOW_PRIVATE_LLM_ENDPOINT=1 here and wherever qelt search, mcp and ui run for this vault, or "
      "use an endpoint on this machine (localhost) or a public one",
      endpoint, *blocked));
}

}  // namespace

std::unique_ptr<Command> embedCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "embed [vault]",
      .short_help = "Embed notes via a BYOAI endpoint and store vectors (turns on semantic search)",
      .long_help = "Calls an OpenAI-compatible /embeddings endpoint (Ollama, OpenAI, Voyage, ...) you control. Vectors "
                   "stay in .qelt/qelt.db. After this, qelt search / eval / mcp fuse the semantic signal automatically.",
      .args = MaximumNArgs(1),
  });
  std::string* endpointFlag = c->Flags().String("endpoint", "", "OpenAI-compatible embeddings base URL (or QELT_EMBED_ENDPOINT)");
  std::string* modelFlag = c->Flags().String("model", "", "embedding model id (or QELT_EMBED_MODEL)");
  std::string* keyEnvFlag = c->Flags().String("key-env", "QELT_EMBED_KEY", "env var holding the bearer key (empty for local)");
  int* batchFlag = c->Flags().Int("batch", kDefaultBatch, "embeddings per request");
  bool* perSection = c->Flags().Bool(
      "per-section", false,
      "store one vector per heading section instead of one per note (~18x more vectors; no measured lift on a real "
      "production corpus)");
  bool* noCache = c->Flags().Bool(
      "no-cache", false,
      "re-embed every chunk, ignoring the content-hash cache (use if a same-named model changed its output width)");
  c->run = [=](Command& cmd, const Args& args) -> Status {
    QELT_ASSIGN_OR_RETURN(const std::string vault, existingVaultArg(args));
    auto& out = cmd.OutOrStdout();
    auto& err = cmd.ErrOrStderr();
    const std::string qeltDir = path::Join({vault, ".qelt"});
    cfg::Embedding file;
    // A config that cannot be loaded is not an error: the saved settings just stay empty, and
    // flags or environment must supply them.
    if (auto loaded = cfg::LoadContext(cmd.Context(), qeltDir)) file = *loaded;

    const std::string envEndpoint = env("QELT_EMBED_ENDPOINT");
    const std::string endpoint = firstNonEmpty({*endpointFlag, envEndpoint, file.Endpoint});
    // An endpoint taken only from the config file does not count as the operator's own choice. The
    // flag decides both whether the reachability check runs and which kind of HTTP client is made
    // below.
    const bool operatorGiven = !endpointFlag->empty() || !envEndpoint.empty();
    const std::string model = firstNonEmpty({*modelFlag, env("QELT_EMBED_MODEL"), file.Model});
    std::string keyEnv;
    // Asks whether the flag was given, not whether it is empty, because --key-env "" is a valid
    // way to say that no key is needed. Testing for an empty value would bring the saved name
    // back.
    if (cmd.Changed("key-env")) {
      keyEnv = *keyEnvFlag;
    } else {
      keyEnv = cfg::ResolveKeyEnv("embedding.key_env", file.KeyEnv, cfg::kEmbedKeyEnv);
    }
    // keyEnv is the name of a variable and key its content. Only the name is written to the config
    // later.
    const std::string key = keyEnv.empty() ? "" : env(keyEnv.c_str());
    const std::string docPrefix = firstNonEmpty({env("QELT_EMBED_DOC_PREFIX"), file.DocPrefix});
    const std::string queryPrefix = firstNonEmpty({env("QELT_EMBED_QUERY_PREFIX"), file.QueryPrefix});

    if (endpoint.empty() || model.empty()) {
      return Fail(Errorf("set --endpoint and --model (or QELT_EMBED_ENDPOINT / QELT_EMBED_MODEL).\n  example: qelt "
                         "embed {} --endpoint {} --model nomic-embed-text",
                         shellpath::Quote(vault), kExampleEndpoint));
    }
    if (operatorGiven) QELT_TRY(checkSearchesReach(cmd.Context(), endpoint));
    if (missing(path::Join({qeltDir, "qelt.db"}))) {
      return Fail(Errorf("no index (run: qelt index {})", shellpath::Quote(vault)));
    }

    auto opened = index::openOneShotCurrent(vault, "qelt embed");
    if (!opened) {
      // This failure gets its own message because the user can mend it: another qelt process owns
      // the index and has to be stopped first.
      if (errors::Is(opened.error(), index::ErrOwnerHeld)) {
        return Fail(Error::Wrap(opened.error(), "qelt embed must update the vector tables exclusively; stop the live "
                                                "qelt mcp/watch owner, run qelt embed, then restart it"));
      }
      return Fail(opened.error());
    }
    // Closes the index on every way out from here, including the early returns hidden in the
    // macros. Being declared after opened, it is destroyed before it, so the close runs while the
    // store still exists.
    struct Closer {
      std::function<void()> close;
      ~Closer() { close(); }
    } closer{opened->close};
    index::Store& store = *opened->store;

    QELT_ASSIGN_OR_RETURN(auto notes, index::NoteFiles(store));
    if (notes.empty()) {
      out << "no notes to embed\n";
      return Ok();
    }

    std::vector<ChunkRef> refs;
    for (const auto& n : notes) {
      // Checked for each note, so that cancelling a run over a large vault takes effect before the
      // first request.
      QELT_TRY(CheckContext(cmd.Context()));
      auto parsed = vault::ParseFile(path::Join({vault, n.Path}));
      // One note that cannot be parsed ends the run. Going on without it would drop its vectors,
      // since the set written at the end replaces the old one.
      if (!parsed) return Fail(Error::Wrap(parsed.error(), fmt::format("parse {}", n.Path)));
      const std::string noteHash = index::RetrievalHash(**parsed);
      auto chunks = index::ChunkText(**parsed);
      // A note with chunks "A" and "B" gives two texts with indexes 0 and 1 per section, or the
      // single text "A\nB" with index 0. A note without chunks gives no text in the first mode and
      // one empty text in the second.
      if (*perSection) {
        for (size_t i = 0; i < chunks.size(); i++) {
          refs.push_back({n.NodeID, static_cast<int>(i), std::move(chunks[i]), noteHash});
        }
      } else {
        std::string joined;
        for (size_t i = 0; i < chunks.size(); i++) {
          if (i > 0) joined += '\n';
          joined += chunks[i];
        }
        refs.push_back({n.NodeID, 0, std::move(joined), noteHash});
      }
    }

    std::shared_ptr<embed::HTTP> client =
        operatorGiven ? embed::NewOperatorHTTP(endpoint, model, key) : embed::NewHTTP(endpoint, model, key);
    const int batch = *batchFlag < 1 ? kDefaultBatch : *batchFlag;

    // Filled for the current model only, as vectors of different models cannot be compared. With
    // --no-cache it stays empty, which sends every text to the queue.
    std::unordered_map<std::string, index::CachedVec> cache;
    if (!*noCache) {
      QELT_ASSIGN_OR_RETURN(cache, index::CachedVectors(store, model));
    }

    std::vector<index::VectorRow> reused;
    std::vector<const ChunkRef*> queue;
    std::vector<std::string> queueHashes;
    for (const auto& r : refs) {
      // The prefix is part of the hash because it is part of the text sent: changing it must embed
      // everything again. The query prefix is left out, as it does not touch these vectors.
      std::string hash = index::ContentHash({docPrefix, r.Text});
      auto it = cache.find(index::cacheKey(r.NodeID, r.ChunkIx));
      if (it != cache.end() && it->second.Hash == hash) {
        // Moves the vector out of the cache, which relies on each pair of NodeID and ChunkIx
        // occurring once in refs.
        reused.push_back({r.NodeID, r.ChunkIx, std::move(it->second.Vec), std::move(hash), r.NoteHash});
      } else {
        // Stores a pointer into refs, so refs must not grow or be reordered from here on.
        // queueHashes is filled in step, and the same index in both belongs to the same text.
        queue.push_back(&r);
        queueHashes.push_back(std::move(hash));
      }
    }

    std::vector<index::VectorRow> embedded;
    // The last batch may be short: 70 texts with a batch of 32 go out as 0-32, 32-64 and 64-70,
    // the end not included.
    for (size_t start = 0; start < queue.size(); start += static_cast<size_t>(batch)) {
      const size_t end = std::min(queue.size(), start + static_cast<size_t>(batch));
      std::vector<std::string> inputs;
      inputs.reserve(end - start);
      for (size_t i = start; i < end; i++) inputs.push_back(docPrefix + queue[i]->Text);
      auto vecs = client->Embed(cmd.Context(), inputs);
      if (!vecs) {
        // Earlier batches left a progress line without a newline; this ends it so that the error
        // starts on a line of its own.
        if (start > 0) out << "\n";
        return Fail(Error::Wrap(vecs.error(), fmt::format("embed batch {}-{} via {}", start, end, endpoint)));
      }
      for (size_t i = start; i < end; i++) {
        // Pairs vectors with texts by position: vecs starts again at 0 for each batch while i runs
        // over the whole queue, hence i - start.
        embedded.push_back({queue[i]->NodeID, queue[i]->ChunkIx, std::move((*vecs)[i - start]),
                            std::move(queueHashes[i]), queue[i]->NoteHash});
      }
      // The carriage return rewrites the same terminal line for each batch, and the flush shows it
      // before the next request blocks.
      out << fmt::format("\rembedded {}/{} new chunks", end, queue.size()) << std::flush;
    }
    if (!queue.empty()) out << "\n";

    std::vector<index::VectorRow> rows = std::move(reused);
    // Taken before the new rows are appended, after which the two kinds can no longer be told
    // apart.
    const size_t reusedCount = rows.size();
    for (auto& r : embedded) rows.push_back(std::move(r));
    // Needs the complete set, reused rows included, because what is not passed here is not kept.
    // That is also how vectors of notes no longer in the index go away.
    QELT_TRY(index::ReplaceVectors(store, model, rows));
    // The new vectors laid out for the scan, so that the searches after this run need not lay them
    // out each; a failure leaves that to the first of them.
    if (auto live = index::LoadVectors(store); live && !live->byNode.empty()) {
      (void)retrieve::VectorIndex::Build(std::move(live->byNode))->Save(retrieve::VectorIndexPath(qeltDir), live->model);
    }

    // The width is read from the first vector, not configured. It is 0 when there was no text to
    // embed, as with notes that have no sections under --per-section.
    const int dim = rows.empty() ? 0 : static_cast<int>(rows.front().Vec.size());
    cfg::Embedding saved{.Endpoint = endpoint,
                         .Model = model,
                         .Dim = dim,
                         .KeyEnv = keyEnv,
                         .QueryPrefix = queryPrefix,
                         .DocPrefix = docPrefix};
    // Only a warning, since the vectors are already stored and the environment variables can
    // supply the same settings. What is saved is the merged result, so values given by flag or
    // environment become the defaults of the next run.
    if (auto st = cfg::Save(qeltDir, saved); !st) {
      err << fmt::format(
          "warning: could not write .qelt/config.toml ({}); set QELT_EMBED_* env vars to keep semantic search on\n",
          st.error().Message());
    }

    out << fmt::format(
        "stored {} vectors across {} notes ({}, model {}, dim {}; {} embedded, {} reused from cache); semantic search "
        "active for qelt search / eval / mcp\n",
        rows.size(), notes.size(), *perSection ? "per-section" : "whole-note", model, dim, embedded.size(),
        reusedCount);
    return Ok();
  };
  return c;
}

}  // namespace qelt::cmd
