/*
 * Serves HTTP routes over loopback and computes embedding and rerank replies from nothing but the
 * words in the request. LocalServer binds its port on construction, wraps each handler so that the
 * request is recorded under a mutex before it is answered, and accepts connections on a thread
 * begun by Start(). EmbedServer and RerankServer register their one route and then start serving
 * inside their constructors. Their handlers read atomic settings per request, so a test can switch
 * failures on between calls.
 */
#include "support/service_servers.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qelt::testsupport {

namespace {

// The added blank flushes the last word, which would otherwise stay in cur. One-character runs are
// dropped: "Retry-2 A42" gives "retry" and "a42".
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text + " ") {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) {
      cur += static_cast<char>(std::tolower(c));
    } else {
      if (cur.size() >= 2) out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

// 32-bit FNV-1a; the product wraps modulo 2^32, and a word hashes alike in every run, which keeps
// vectors comparable.
uint32_t fnv(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace

LocalServer::LocalServer() : svr_(std::make_unique<httplib::Server>()) {
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

LocalServer::LocalServer(const std::string& certFile, const std::string& keyFile)
    : svr_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
  // The SSLServer constructor reports a bad key pair only through is_valid(). The cast holds
  // because svr_ was created as an SSLServer just above.
  if (!static_cast<httplib::SSLServer&>(*svr_).is_valid()) throw std::runtime_error("cannot load the TLS key pair");
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

LocalServer::~LocalServer() {
  // stop() makes listen_after_bind() return so the join can finish; a server that was never
  // started has no thread to join.
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

LocalServer::Handler LocalServer::recorded(Handler h) {
  return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.path, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = v;
    }
    {
      // The lock ends before the handler runs, so a slow handler does not block other requests or
      // a call to Requests().
      std::lock_guard lk(mu_);
      requests_.push_back(std::move(r));
    }
    h(req, res);
    // No kept-alive connections: stopping the server would otherwise wait out their idle time.
    res.set_header("Connection", "close");
  };
}

void LocalServer::Get(const std::string& pattern, Handler h) { svr_->Get(pattern, recorded(std::move(h))); }
void LocalServer::Post(const std::string& pattern, Handler h) { svr_->Post(pattern, recorded(std::move(h))); }

void LocalServer::Start() {
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // stop() before the accept loop runs would be lost: wait until it runs (the port is already bound,
  // so this is a matter of microseconds).
  while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LocalServer::URL(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<RecordedRequest> LocalServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<float> EmbedServer::Vector(const std::string& text, int dim, const std::map<std::string, std::string>& syn) {
  std::vector<float> v(static_cast<size_t>(dim), 0.0f);
  if (dim <= 0) return v;
  for (auto w : words(text)) {
    // Looked up once, after lower-casing: keys must be lower-case and chains are not followed.
    // With car->auto and auto->vehicle, "Car" counts as "auto".
    if (auto it = syn.find(w); it != syn.end()) w = it->second;
    v[fnv(w) % static_cast<uint32_t>(dim)] += 1.0f;
  }
  return v;
}

EmbedServer::EmbedServer(Options opts) : synonyms_(std::move(opts.synonyms)), dim_(opts.dim) {
  server_.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
    if (int st = status_.load(); st != 0) {
      res.status = st;
      res.set_content("{\"error\":\"stand-in told to fail\"}", "application/json");
      return;
    }
    auto in = nlohmann::json::parse(req.body, nullptr, false);
    if (in.is_discarded() || !in.contains("input") || !in["input"].is_array()) {
      res.status = 400;
      return;
    }
    nlohmann::json data = nlohmann::json::array();
    const auto& inputs = in["input"];
    for (size_t i = 0; i < inputs.size(); i++) {
      nlohmann::json item;
      item["object"] = "embedding";
      item["embedding"] = Vector(inputs[i].get<std::string>(), dim_.load(), synonyms_);
      // i is the position in the request, fixed before the reversal below: two inputs reversed
      // arrive with index 1, then 0.
      if (!omitIndex_) item["index"] = i;
      data.push_back(std::move(item));
    }
    inputs_ += static_cast<int>(inputs.size());
    if (reverse_) std::reverse(data.begin(), data.end());
    nlohmann::json out{{"object", "list"}, {"data", data}, {"model", in.value("model", "")}};
    res.set_content(out.dump(), "application/json");
  });
  server_.Start();
}

RerankServer::RerankServer() {
  server_.Post("/rerank", [this](const httplib::Request& req, httplib::Response& res) {
    if (int st = status_.load(); st != 0) {
      res.status = st;
      return;
    }
    auto in = nlohmann::json::parse(req.body, nullptr, false);
    if (in.is_discarded() || !in.contains("documents")) {
      res.status = 400;
      return;
    }
    const auto q = words(in.value("query", ""));
    nlohmann::json results = nlohmann::json::array();
    const auto& docs = in["documents"];
    for (size_t i = 0; i < docs.size(); i++) {
      const auto dw = words(docs[i].get<std::string>());
      double score = 0;
      // Repeats count on both sides: query "sync retry" against "retry the sync, retry" scores 1 +
      // 2 = 3. Results stay in document order, unsorted.
      for (const auto& w : q) score += static_cast<double>(std::count(dw.begin(), dw.end(), w));
      results.push_back({{"index", i}, {"relevance_score", score}});
    }
    if (dropLast_ && !results.empty()) results.erase(results.end() - 1);
    res.set_content(nlohmann::json{{"results", results}}.dump(), "application/json");
  });
  server_.Start();
}

}  // namespace qelt::testsupport
