// The web app's settings and rebuild routes: the 17 settings of `.qelt/config.toml` the Settings
// page shows, each with the value in effect and where it comes from (environment variable, then
// file, then built-in default), a guarded save of the editable ones, and the reindex button.
//
// Keys never pass through here: the file holds only the names of the variables that carry keys,
// held to a fixed set.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "index/owner_wait.h"
#include "qeltcfg/config.h"
#include "web/request_json.h"
#include "web/server.h"

namespace qelt::web {

namespace {

// The largest settings body accepted, in bytes, passed to decodeBodyObject.
constexpr size_t configBodyLimit = 65536;

// One setting as the page receives it, with its value already turned into text. Source is
// "default", "file" or "env".
struct cfgField {
  std::string Key, Label, Group, Kind, Value, Source;
  bool Editable = true;
  std::string Help;
};

// The fixed description of one setting. An empty env means that no environment variable can
// override it, and text reads the setting's value out of a loaded config.
struct cfgRow {
  std::string_view key, label, group, kind, env, help;
  std::function<std::string(const cfg::Config&)> text;
};

// Zero stands for "not set" in the config, so it is shown as blank; the parsers below turn blank
// back into 0, and a value survives the round trip.
std::string intText(int64_t v) { return v == 0 ? "" : std::to_string(v); }
std::string realText(double v) { return v == 0 ? "" : fmtx::G(v); }

// Built on first use and kept, in the order in which the fields are sent to the page. A new row
// also needs a branch in applyConfigField, or saving it answers "unknown field"; a key-variable or
// endpoint row must be added to the sets below as well, or disallowedFileValues passes over it.
const std::vector<cfgRow>& cfgRows() {
  static const std::vector<cfgRow> rows = {
      {"embedding.endpoint", "Endpoint", "Semantic search (optional)", "text", "QELT_EMBED_ENDPOINT",
       "URL of an embedding service (OpenAI-compatible /v1). Adds \"find by meaning\" on top of keyword search. Leave "
       "blank to use fast keyword + graph search only.",
       [](const cfg::Config& c) { return c.Embedding.Endpoint; }},
      {"embedding.model", "Model", "Semantic search (optional)", "text", "QELT_EMBED_MODEL",
       "The embedding model your endpoint serves, e.g. nomic-embed-text.",
       [](const cfg::Config& c) { return c.Embedding.Model; }},
      {"embedding.dim", "Dimensions", "Semantic search (optional)", "number", "QELT_EMBED_DIM",
       "The vector size the model outputs, e.g. 768. Must match the model exactly.",
       [](const cfg::Config& c) { return intText(c.Embedding.Dim); }},
      {"embedding.key_env", "Key env var", "Semantic search (optional)", "keyref", "",
       "Name of an environment variable that holds the API key. Qelt reads the key from there; it is never typed or "
       "stored here.",
       [](const cfg::Config& c) { return c.Embedding.KeyEnv; }},
      {"embedding.query_prefix", "Query prefix", "Semantic search (optional)", "text", "QELT_EMBED_QUERY_PREFIX",
       "Some models need text prepended to a search query (e.g. \"search_query: \"). Leave blank unless the model's "
       "docs say so.",
       [](const cfg::Config& c) { return c.Embedding.QueryPrefix; }},
      {"embedding.doc_prefix", "Doc prefix", "Semantic search (optional)", "text", "QELT_EMBED_DOC_PREFIX",
       "Like the query prefix, but for the notes being indexed. Leave blank unless required.",
       [](const cfg::Config& c) { return c.Embedding.DocPrefix; }},
      {"retrieval.weight_fts", "Keyword weight", "Ranking (advanced)", "number", "QELT_WEIGHT_FTS",
       "How much exact keyword matches count toward ranking. Blank = the tuned default. Most people never change "
       "these.",
       [](const cfg::Config& c) { return realText(c.Retrieval.WeightFTS); }},
      {"retrieval.weight_graph", "Link weight", "Ranking (advanced)", "number", "QELT_WEIGHT_GRAPH",
       "How much a note's links and closeness to your query count toward ranking. Blank = default.",
       [](const cfg::Config& c) { return realText(c.Retrieval.WeightGraph); }},
      {"retrieval.weight_vec", "Meaning weight", "Ranking (advanced)", "number", "QELT_WEIGHT_VEC",
       "How much meaning-based similarity counts. Only has an effect when semantic search is on. Blank = default.",
       [](const cfg::Config& c) { return realText(c.Retrieval.WeightVec); }},
      {"rerank.endpoint", "Endpoint", "Reranker (optional)", "text", "QELT_RERANK_ENDPOINT",
       "URL of a reranker service that re-scores the top hits for a sharper #1 result. Leave blank to skip reranking.",
       [](const cfg::Config& c) { return c.Retrieval.RerankEndpoint; }},
      {"rerank.model", "Model", "Reranker (optional)", "text", "QELT_RERANK_MODEL", "The rerank model your endpoint serves.",
       [](const cfg::Config& c) { return c.Retrieval.RerankModel; }},
      {"rerank.key_env", "Key env var", "Reranker (optional)", "keyref", "",
       "Name of the environment variable holding the reranker's API key.",
       [](const cfg::Config& c) { return c.Retrieval.RerankKeyEnv; }},
      {"rerank.blend", "Blend", "Reranker (optional)", "number", "QELT_RERANK_BLEND",
       "0 to 1. How strongly the reranker overrides the base ranking (1 = trust it fully). Blank = default.",
       [](const cfg::Config& c) { return realText(c.Retrieval.RerankBlend); }},
      {"ann.hnsw_threshold", "Approx-index threshold", "Large-vault scale (pro)", "number", "QELT_HNSW_THRESHOLD",
       "Pro builds only. Above this many chunks, switch to a faster approximate index. Blank or 0 = exact search, "
       "which is fine for most vaults.",
       [](const cfg::Config& c) { return intText(c.Retrieval.HNSWThreshold); }},
      {"secret_bridge.base_url", "Corvantle URL", "Secret vault (optional)", "text", "QELT_SECRET_BRIDGE_URL",
       "URL of a Corvantle instance running the capability-mode secrets vault. When set, agents can fetch "
       "short-lived, use-once tokens for your stored API keys (which stay encrypted and auto-rotate) without ever "
       "seeing the key. Leave blank to disable.",
       [](const cfg::Config& c) { return c.SecretBridge.BaseURL; }},
      {"secret_bridge.key_env", "Key env var", "Secret vault (optional)", "keyref", "",
       "Name of the environment variable holding the Corvantle API key. Qelt reads the key from there; it is never "
       "typed or stored here. Blank = QELT_SECRET_BRIDGE_KEY.",
       [](const cfg::Config& c) { return c.SecretBridge.KeyEnv; }},
      {"secret_bridge.agent_id", "Agent id", "Secret vault (optional)", "text", "QELT_SECRET_BRIDGE_AGENT_ID",
       "The identity Qelt presents to Corvantle (for the audit log + access grants). Blank = qelt-<hostname>.",
       [](const cfg::Config& c) { return c.SecretBridge.AgentID; }},
  };
  return rows;
}

const std::set<std::string_view> keyEnvKeys = {"embedding.key_env", "rerank.key_env", "secret_bridge.key_env"};
const std::set<std::string_view> endpointKeys = {"embedding.endpoint", "rerank.endpoint", "secret_bridge.base_url"};

// Blank is accepted because it clears the setting. The names in the message are plain text, apart
// from the set that KeyEnvAllowed tests, so the two have to be changed together.
Status checkKeyEnv(std::string_view key, std::string_view value) {
  if (value.empty() || cfg::KeyEnvAllowed(value)) return Ok();
  return Fail(fmt::format("{} must be one of {}", key, "QELT_EMBED_KEY, QELT_RERANK_KEY, QELT_SECRET_BRIDGE_KEY"));
}

// A non-negative decimal integer with an optional sign; blank is 0.
Status parseNonNegInt(std::string_view key, std::string_view v, int64_t& out) {
  if (v.empty()) {
    out = 0;
    return Ok();
  }
  std::string_view digits = v;
  // from_chars takes no leading plus, so one is dropped here: "+5" reads as 5. A second sign keeps
  // the plus in place, which makes "+-5" and "++5" fail instead of reading as a number.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Covers text that is no number, a value too large for 64 bits, trailing characters as in "12x",
  // and negatives; "-0" passes as 0. out is written only after this check, so a failure leaves the
  // old value.
  if (ec != std::errc() || p != digits.data() + digits.size() || n < 0) {
    return Fail(fmt::format("{} must be a non-negative integer", key));
  }
  out = n;
  return Ok();
}

// A non-negative decimal number; blank is 0. Not-a-number and infinity are refused: neither is a
// weight or a blend anyone means, and either would poison every score it touches.
Status parseNonNegReal(std::string_view key, std::string_view v, double& out) {
  if (v.empty()) {
    out = 0;
    return Ok();
  }
  std::string_view digits = v;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  double d = 0;
  // The general format takes both "0.25" and "2.5e-1" but no hexadecimal. It also reads "inf" and
  // "nan" without an error, which is why isfinite is tested next.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d, std::chars_format::general);
  if (ec != std::errc() || p != digits.data() + digits.size() || !std::isfinite(d) || d < 0) {
    return Fail(fmt::format("{} must be a non-negative number", key));
  }
  out = d;
  return Ok();
}

// Sets one field of c from text. Each branch checks before it assigns, so a refused value leaves
// its field as it was; fields set by earlier calls stay changed, and the caller must drop c on
// failure. The key is also passed to the checks so that their messages can name the setting.
Status applyConfigField(cfg::Config& c, std::string_view key, const std::string& v) {
  if (key == "embedding.endpoint") {
    QELT_TRY(cfg::CheckEndpointURL(key, v));
    c.Embedding.Endpoint = v;
  } else if (key == "embedding.model") {
    c.Embedding.Model = v;
  } else if (key == "embedding.dim") {
    QELT_TRY(parseNonNegInt(key, v, c.Embedding.Dim));
  } else if (key == "embedding.key_env") {
    QELT_TRY(checkKeyEnv(key, v));
    c.Embedding.KeyEnv = v;
  } else if (key == "embedding.query_prefix") {
    c.Embedding.QueryPrefix = v;
  } else if (key == "embedding.doc_prefix") {
    c.Embedding.DocPrefix = v;
  } else if (key == "retrieval.weight_fts") {
    QELT_TRY(parseNonNegReal(key, v, c.Retrieval.WeightFTS));
  } else if (key == "retrieval.weight_graph") {
    QELT_TRY(parseNonNegReal(key, v, c.Retrieval.WeightGraph));
  } else if (key == "retrieval.weight_vec") {
    QELT_TRY(parseNonNegReal(key, v, c.Retrieval.WeightVec));
  } else if (key == "rerank.endpoint") {
    QELT_TRY(cfg::CheckEndpointURL(key, v));
    c.Retrieval.RerankEndpoint = v;
  } else if (key == "rerank.model") {
    c.Retrieval.RerankModel = v;
  } else if (key == "rerank.key_env") {
    QELT_TRY(checkKeyEnv(key, v));
    c.Retrieval.RerankKeyEnv = v;
  } else if (key == "rerank.blend") {
    // Parsed into a local first because the upper limit is tested afterwards; 1.5 is a valid
    // number but must not reach the config.
    double b = 0;
    QELT_TRY(parseNonNegReal(key, v, b));
    if (b > 1) return Fail("rerank.blend must be between 0 and 1");
    c.Retrieval.RerankBlend = b;
  } else if (key == "ann.hnsw_threshold") {
    QELT_TRY(parseNonNegInt(key, v, c.Retrieval.HNSWThreshold));
  } else if (key == "secret_bridge.base_url") {
    QELT_TRY(cfg::CheckEndpointURL(key, v));
    c.SecretBridge.BaseURL = v;
  } else if (key == "secret_bridge.key_env") {
    QELT_TRY(checkKeyEnv(key, v));
    c.SecretBridge.KeyEnv = v;
  } else if (key == "secret_bridge.agent_id") {
    c.SecretBridge.AgentID = v;
  } else {
    return Fail("unknown field: " + std::string(key));
  }
  return Ok();
}

// Builds the list in layers: the text from the loaded config, marked "file" when it is not blank
// and "default" otherwise, then the environment on top. With 768 in the file and
// QELT_EMBED_DIM=1024, the dimension is shown as "1024" from "env" and is locked. The environment
// text is shown as it stands, without being parsed.
Result<std::vector<cfgField>> effectiveConfig(const Context& ctx, const std::string& qeltDir) {
  QELT_ASSIGN_OR_RETURN(cfg::Config c, cfg::LoadConfigContext(ctx, qeltDir));
  std::vector<cfgField> out;
  out.reserve(cfgRows().size());
  for (const auto& row : cfgRows()) {
    cfgField f{std::string(row.key), std::string(row.label), std::string(row.group), std::string(row.kind),
               row.text(c), "default", true, std::string(row.help)};
    if (!f.Value.empty()) f.Source = "file";
    if (!row.env.empty()) {
      const char* v = std::getenv(std::string(row.env).c_str());
      // A variable that is set but empty counts as unset, so the file's value stays visible and
      // editable.
      if (v != nullptr && *v != '\0') {
        f.Value = v;
        f.Source = "env";
        f.Editable = false;
        f.Help += " (set by " + std::string(row.env) + ")";
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Adds a "fields" array to an object the caller has already opened and will close, which lets the
// save answer put "saved" beside it.
void writeFields(json::Writer& jw, const std::vector<cfgField>& fields) {
  jw.Key("fields").BeginArray();
  for (const auto& f : fields) {
    jw.BeginObject();
    jw.Key("key").String(f.Key);
    jw.Key("label").String(f.Label);
    jw.Key("group").String(f.Group);
    jw.Key("kind").String(f.Kind);
    jw.Key("value").String(f.Value);
    jw.Key("source").String(f.Source);
    jw.Key("editable").Bool(f.Editable);
    if (!f.Help.empty()) jw.Key("help").String(f.Help);
    jw.EndObject();
  }
  jw.EndArray();
}

// What a save would otherwise have to drop from the loaded file: key-variable names outside the
// allowed set and, while an endpoint allow-list exists, endpoints outside it. Fields the request
// itself sets are not listed (their new value is checked on its own).
std::vector<std::string> disallowedFileValues(const cfg::Config& c, const std::set<std::string, std::less<>>& updating) {
  std::vector<std::string> problems;
  // Goes through all rows and gathers each problem, so the operator can mend the file in one go.
  for (const auto& row : cfgRows()) {
    if (updating.contains(row.key)) continue;
    const std::string v = row.text(c);
    // Blank means unset, and saving it drops nothing.
    if (v.empty()) continue;
    if (keyEnvKeys.contains(row.key)) {
      if (Status st = checkKeyEnv(row.key, v); !st) problems.push_back(st.error().Message());
    } else if (endpointKeys.contains(row.key) && !cfg::AllowedEndpointHosts().empty()) {
      if (Status st = cfg::CheckEndpointURL(row.key, v); !st) problems.push_back(st.error().Message());
    }
  }
  return problems;
}

}  // namespace

// Returns the settings in effect, environment included. A failed load gives a general message, and
// the cause is not sent to the client.
void Server::handleGetConfig(Request& r, Response& w) {
  if (!requireAdmin(r, w)) return;
  auto fields = effectiveConfig(r.ctx, store_->QeltDir());
  if (!fields) {
    httpError(w, 500, "config unavailable");
    return;
  }
  json::Writer jw;
  jw.BeginObject();
  writeFields(jw, *fields);
  jw.EndObject();
  writeJSON(w, jw.Take());
}

// Saves all the updates or none. They are applied to a config in memory, and any refusal returns
// before the file is written. The order is: parse the body, take the gate, load, apply, check what
// the file already held, save, then read back for the answer.
void Server::handlePutConfig(Request& r, Response& w) {
  if (!requireAdmin(r, w)) return;
  auto body = decodeBodyObject(r.body, configBodyLimit);
  std::vector<std::pair<std::string, std::string>> updates;
  bool ok = body.has_value();
  if (ok) {
    // A body without "updates" is valid: it changes no field but still goes through the load and
    // the save.
    if (const auto* u = bodyField(*body, "updates")) {
      if (!u->is_object()) {
        ok = false;
      } else {
        for (auto it = u->begin(); it != u->end() && ok; ++it) {
          // Values must be strings even for number fields: "768" is accepted and a bare 768 is a
          // bad request. Null clears a field just as an empty string does.
          if (it->is_string()) {
            updates.emplace_back(it.key(), it->get<std::string>());
          } else if (it->is_null()) {
            updates.emplace_back(it.key(), "");
          } else {
            ok = false;
          }
        }
      }
    }
  }
  if (!ok) {
    httpError(w, 400, "bad request");
    return;
  }

  // The gate is held from before the load until the handler returns. Without it two saves could
  // start from the same file, and the later one would undo the earlier. A request that is already
  // canceled does not try for it.
  if (r.ctx.Done() || !configGate_.Acquire(r.ctx)) {
    httpError(w, 500, "request canceled");
    return;
  }
  // Gives the gate back on each of the many returns below. It is created only after Acquire
  // succeeded, so a gate that was not taken is not released.
  struct releaser {
    Gate& g;
    ~releaser() { g.Release(); }
  } release{configGate_};

  const std::string& dir = store_->QeltDir();
  auto before = effectiveConfig(r.ctx, dir);
  if (!before) {
    httpError(w, 500, "config unavailable");
    return;
  }
  // The list from effectiveConfig serves only to tell known keys and locked ones. Its values may
  // come from the environment, so the config to be saved is loaded separately below; otherwise a
  // passing override would end up in the file.
  std::map<std::string, bool, std::less<>> editable;
  for (const auto& f : *before) editable[f.Key] = f.Editable;

  auto loaded = cfg::LoadConfigContext(r.ctx, dir);
  // Going on with an empty config here would replace every setting in a file that merely could not
  // be read.
  if (!loaded) {
    log::Error("qelt ui: refusing a config write, the current config could not be read",
               {{"dir", dir}, {"error", loaded.error()}});
    httpError(w, 500, "config unreadable, refusing to overwrite it");
    return;
  }
  cfg::Config c = std::move(*loaded);

  for (const auto& [key, value] : updates) {
    auto it = editable.find(key);
    if (it == editable.end()) {
      httpError(w, 400, "unknown field: " + key);
      return;
    }
    // One locked field refuses the whole request, even if the value sent equals the one in effect,
    // so a client should send just the editable fields it means to set.
    if (!it->second) {
      httpError(w, 409, "field " + key + " is set by an environment variable and cannot be edited here");
      return;
    }
    if (Status st = applyConfigField(c, key, std::string(utf8::TrimSpace(value))); !st) {
      httpError(w, 400, st.error().Message());
      return;
    }
  }

  // A save rewrites the whole file, so a value in it that this page may not write would have to be
  // dropped; that is the operator's own setting, so refuse instead and name it.
  std::set<std::string, std::less<>> updating;
  // Keys being cleared count as well, so a disallowed value in the file can be removed from this
  // page by sending it blank.
  for (const auto& [key, _] : updates) updating.insert(key);
  if (auto problems = disallowedFileValues(c, updating); !problems.empty()) {
    std::string msg = "config.toml holds settings this page may not save; fix them in the file (or set them here) first: ";
    for (size_t i = 0; i < problems.size(); i++) {
      msg += (i ? "; " : "") + problems[i];
      // Each problem gets its own log entry, while the client receives them joined by "; " in one
      // answer.
      log::Warn("qelt ui: refusing a config write that would drop a setting of config.toml",
                {{"dir", dir}, {"problem", problems[i]}});
    }
    httpError(w, 409, msg);
    return;
  }

  if (Status st = cfg::SaveConfigContext(r.ctx, dir, c); !st) {
    log::Error("qelt ui: saving config.toml failed", {{"dir", dir}, {"error", st.error()}});
    httpError(w, 500, "save failed");
    return;
  }
  // Comes after the save, so a failed save leaves the current retriever in place.
  invalidateRetriever();

  // Reads the settings again so that the answer shows what was stored, with environment values on
  // top, and not an echo of the request. If this fails the client gets an error although the new
  // settings are already saved.
  auto after = effectiveConfig(r.ctx, dir);
  if (!after) {
    if (!r.ctx.Done()) httpError(w, 500, "config unavailable");
    return;
  }
  json::Writer jw;
  jw.BeginObject();
  writeFields(jw, *after);
  jw.Key("saved").Bool(true);
  jw.EndObject();
  writeJSON(w, jw.Take());
}

// Takes one of three ways: a writable store is reindexed directly; for a read-only one the server
// tries to be its owner for a moment; if that does not come about, it waits for the owner to catch
// up and reloads the graph. Only the last way can end in an answer marked stale.
void Server::handleReindex(Request& r, Response& w) {
  if (!requireAdmin(r, w)) return;
  bool stale = false;
  if (!store_->ReadOnly()) {
    if (Status st = reindexAndPublish(r.ctx, true); !st) {
      // A canceled request is not logged as an error, since the failure then comes from the client
      // leaving.
      if (!r.ctx.Done()) log::Error("qelt ui: reindex failed", {{"error", st.error()}});
      httpError(w, 500, "reindex failed");
      return;
    }
  } else {
    // Nothing indexes the vault: reindex it as its owner for the moment, as the one-shot commands
    // do, instead of waiting for an owner that is not there.
    auto brief = passAsBriefOwner(r.ctx, [&](index::Store& owned) -> Status {
      // Works on the store handed in, as store_ is read-only here. The graph is published only
      // once the reindex has succeeded, so a failure leaves the graph in use as it was.
      QELT_ASSIGN_OR_RETURN(index::GraphPtr g, reindexStore_(r.ctx, owned, vaultRoot_));
      publishGraph(std::move(g));
      return Ok();
    });
    if (!brief) {
      if (!r.ctx.Done()) log::Error("qelt ui: reindex failed", {{"error", brief.error()}});
      httpError(w, 500, "reindex failed");
      return;
    }
    // Two results are told apart: brief itself fails on an error, while a false value inside it
    // means the work was not done here and the wait below is needed.
    if (*brief) {
      writeReindexed(w, r.ctx, false);
      return;
    }
    Status waited = index::AwaitOwnerCaughtUp(*store_, r.ctx, vaultRoot_, ownerWait_);
    if (!waited) {
      // An owner that is not indexing is no failure of the request. The answer is still a success,
      // with the stale marks and a warning; any other error from the wait ends in 500.
      if (errors::Is(waited.error(), index::ErrOwnerNotIndexing)) {
        stale = true;
      } else {
        log::Error("qelt ui: waiting for the owning writer failed", {{"error", waited.error()}});
        httpError(w, 500, "reindex failed");
        return;
      }
    }
    // Runs after a stale wait too, so the server moves to whatever the store holds by now.
    if (Status st = refreshContext(r.ctx); !st) {
      log::Error("qelt ui: reloading the graph failed", {{"error", st.error()}});
      httpError(w, 500, "reindex failed");
      return;
    }
  }
  writeReindexed(w, r.ctx, stale);
}

void Server::writeReindexed(Response& w, const Context& ctx, bool stale) {
  // A count that fails is reported as 0 instead of failing the answer, because the reindex itself
  // is already over.
  auto count = [&](std::string_view table) { return store_->CountContext(ctx, table).value_or(0); };
  json::Writer jw;
  jw.BeginObject();
  jw.Key("counts").BeginObject();
  jw.Key("edges").Int(count("edges"));
  jw.Key("nodes").Int(count("nodes"));
  jw.Key("notes").Int(count("notes"));
  jw.EndObject();
  // These keys and the warning appear only in a stale answer, while "reindexed" is always there,
  // so a client can test that one alone.
  if (stale) {
    jw.Key("index_stale").Bool(true);
    jw.Key("owner_down").Bool(true);
  }
  // A stale index was not reindexed, whatever the wait did.
  jw.Key("reindexed").Bool(!stale);
  if (stale) jw.Key("warning").String(ownerDownWarning);
  jw.EndObject();
  writeJSON(w, jw.Take());
}

}  // namespace qelt::web
