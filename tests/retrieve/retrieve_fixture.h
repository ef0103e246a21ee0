// A small world for ranking tests: notes written both into a real index database (notes,
// search_index and nodes rows) and into a hand-built graph snapshot, from one description, so a
// test controls exactly what each signal sees. Plus in-process stand-ins for the embedding and
// rerank services.
#pragma once

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "retrieve/retriever.h"
#include "retrieve/services.h"
#include "support/index_rows.h"
#include "support/scoped_env.h"

namespace qelt::retrieve::testing {

struct TNote {
  std::string id;
  std::string title;
  std::string body;              // full-text body
  std::string type = "note";
  std::string scope = "dev";
  std::string graphText;         // extra text only the graph ranker sees (a "do" attribute)
  std::vector<std::string> refs; // ids this note references (graph edges)
  std::vector<std::string> tags;
  std::string supersededBy;      // id named by the node's superseded_by attribute
  std::string updated;
  std::string reviewBy;
  bool indexed = true;           // has notes and full-text rows (false: only in the graph snapshot)
  bool fts = true;               // has a full-text row
  std::string path;              // default id + ".md"
};

class World {
 public:
  World() : g_(graph::Graph::New()) {}

  testsupport::RowVault& vault() { return v_; }
  index::Store& store() { return v_.store(); }
  std::shared_ptr<graph::Graph> graph() { return g_; }

  void Add(const std::vector<TNote>& notes) {
    std::vector<testsupport::NoteRow> rows;
    std::string nodes;
    for (const auto& n : notes) {
      const std::string path = n.path.empty() ? n.id + ".md" : n.path;
      auto node = std::make_shared<graph::Node>();
      node->ID = "note:" + n.id;
      node->Kind = "note";
      node->Label = n.title;
      node->NoteID = n.id;
      node->NotePath = path;
      graph::AttrMap attrs{{"type", n.type}, {"scope", n.scope}};
      if (!n.graphText.empty()) attrs["do"] = n.graphText;
      if (!n.supersededBy.empty()) attrs["superseded_by"] = n.supersededBy;
      node->Attrs = attrs;
      g_->AddNode(node);
      if (!n.indexed) continue;
      rows.push_back({.id = n.id, .title = n.title, .body = n.body, .path = path, .type = n.type, .scope = n.scope,
                      .updated = n.updated, .reviewBy = n.reviewBy, .ftsRow = n.fts});
      nodes += "INSERT INTO nodes(id, kind, label, note_id, note_path, attrs) VALUES('note:" + n.id + "', 'note', '" +
               n.id + "', '" + n.id + "', '" + path + "', '" +
               (n.supersededBy.empty() ? std::string("{}") : "{\"superseded_by\":\"" + n.supersededBy + "\"}") +
               "');\n";
    }
    for (const auto& n : notes) {
      for (const auto& r : n.refs) {
        g_->AddEdge({.Source = "note:" + n.id, .Target = "note:" + r, .Relation = "references",
                     .Confidence = "EXTRACTED", .ConfidenceScore = 1, .Weight = 1});
      }
      for (const auto& t : n.tags) {
        auto tag = std::make_shared<graph::Node>();
        tag->ID = "tag:" + t;
        tag->Kind = "tag";
        tag->Label = t;
        g_->AddNode(tag);
        g_->AddEdge({.Source = "note:" + n.id, .Target = "tag:" + t, .Relation = "tagged",
                     .Confidence = "EXTRACTED", .ConfidenceScore = 1, .Weight = 1});
      }
    }
    g_->RecomputeDegrees();
    auto st = v_.Insert(rows);
    if (!st) throw std::runtime_error(st.error().Message());
    if (!nodes.empty()) {
      st = v_.Exec(nodes);
      if (!st) throw std::runtime_error(st.error().Message());
    }
  }

  void Exec(const std::string& sqlText) {
    auto st = v_.Exec(sqlText);
    if (!st) throw std::runtime_error(st.error().Message());
  }

  // Stores one vector per chunk for a note (live: the note's hash and the vault's model).
  void AddVectors(const std::string& id, const std::vector<std::vector<float>>& chunks, const std::string& model) {
    auto st = store().Write([&](index::sql::Tx& tx) -> Status {
      for (size_t i = 0; i < chunks.size(); i++) {
        std::string blob(reinterpret_cast<const char*>(chunks[i].data()), chunks[i].size() * 4);
        auto q = tx.Prepare(
            "INSERT INTO vectors(node_id, chunk_ix, model, dim, embedding, note_hash) VALUES(?, ?, ?, ?, ?, ?)");
        if (!q) return Fail(q.error());
        q->Bind(1, "note:" + id).Bind(2, static_cast<int64_t>(i)).Bind(3, model);
        q->Bind(4, static_cast<int64_t>(chunks[i].size())).BindBlob(5, blob).Bind(6, "h-" + id);
        QELT_TRY(q->Exec());
      }
      QELT_TRY(tx.Exec("INSERT OR REPLACE INTO meta(key, value) VALUES('vector_model', ?)", model));
      return tx.Exec("INSERT OR REPLACE INTO meta(key, value) VALUES('vector_dim', ?)",
                     std::to_string(chunks.empty() ? 0 : chunks[0].size()));
    });
    if (!st) throw std::runtime_error(st.error().Message());
  }

  void WriteConfig(const std::string& text) {
    std::ofstream out(v_.root() + "/.qelt/config.toml", std::ios::trunc);
    out << text;
  }

  std::shared_ptr<Retriever> Bare() {
    auto r = Retriever::NewContext(Context::Background(), &store(), g_);
    if (!r) throw std::runtime_error(r.error().Message());
    return *r;
  }
  std::shared_ptr<Retriever> FromEnv() {
    auto r = Retriever::NewFromEnvContext(Context::Background(), &store(), g_);
    if (!r) throw std::runtime_error(r.error().Message());
    return *r;
  }

 private:
  testsupport::RowVault v_;
  std::shared_ptr<graph::Graph> g_;
};

// An embedding service in the process: fixed vectors by text, or a failure.
class FakeEmbedder : public Embedder {
 public:
  explicit FakeEmbedder(std::string model, int dim = 0) : model_(std::move(model)), dim_(dim) {}
  int Dim() override { return dim_; }
  Result<int> DimContext(const Context&) override {
    if (dimFails) return Fail(Error::New("probe refused"));
    return dim_;
  }
  Result<std::vector<std::vector<float>>> Embed(const Context&, const std::vector<std::string>& texts) override {
    std::lock_guard lk(mu_);
    calls++;
    lastTexts = texts;
    if (fail) return Fail(Error::New("connection refused"));
    std::vector<std::vector<float>> out;
    for (int i = 0; i < count; i++) out.push_back(vec);
    return out;
  }
  std::string Model() const override { return model_; }

  std::vector<float> vec{1, 0};
  int count = 1;   // vectors returned per call
  bool fail = false;
  bool dimFails = false;
  std::atomic<int> calls{0};
  std::vector<std::string> lastTexts;

 private:
  std::mutex mu_;
  std::string model_;
  int dim_;
};

// A rerank service in the process: scores from a function of the document text.
class FakeReranker : public Reranker {
 public:
  explicit FakeReranker(std::string model = "rr-1") : model_(std::move(model)) {}
  std::string Model() const override { return model_; }
  Result<std::vector<RerankResult>> Rerank(const Context&, const std::string& query,
                                           const std::vector<std::string>& docs) override {
    calls++;
    lastQuery = query;
    lastDocs = docs;
    if (fail) return Fail(Error::New("dial tcp: connection refused"));
    std::vector<RerankResult> out;
    for (size_t i = 0; i < docs.size(); i++) out.push_back({static_cast<int>(i), score ? score(docs[i]) : 0.5});
    if (mutate) mutate(out);
    return out;
  }

  std::function<double(const std::string&)> score;
  std::function<void(std::vector<RerankResult>&)> mutate;
  bool fail = false;
  int calls = 0;
  std::string lastQuery;
  std::vector<std::string> lastDocs;

 private:
  std::string model_;
};

// Installs service builders for the life of the guard.
class ClientsGuard {
 public:
  explicit ClientsGuard(ServiceClients c) : old_(SetServiceClients(std::move(c))) {}
  ~ClientsGuard() { SetServiceClients(std::move(old_)); }

 private:
  ServiceClients old_;
};

}  // namespace qelt::retrieve::testing
