// Local stand-ins for the outside services retrieval calls, written from their HTTP contracts and
// served on 127.0.0.1 by a real HTTP server on a thread of its own:
// - EmbedServer answers POST <base>/embeddings ({"input": [...], "model": m} -> {"data": [{"embedding":
//   [...], "index": i}]}) with a small deterministic model: each word (lower-cased letters and digits,
//   at least two) is first replaced by its entry in a synonym table, then hashed into one of `dim`
//   slots. Texts that share words, or synonyms, get close vectors.
// - RerankServer answers POST /rerank ({"documents", "model", "query", "top_n"} -> {"results":
//   [{"index", "relevance_score"}]}) scoring each document by how many query words it holds.
// - LocalServer is the bare server for tests that need routes of their own (redirects, headers).
// Every server records the requests it got; its knobs may be changed while it runs (thread-safe).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qelt::testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // the path with its query, as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class LocalServer {
 public:
  // Binds a free loopback port at once; Start() begins serving.
  LocalServer();
  // The same over TLS with the certificate and key of these PEM files; URL() then says https.
  LocalServer(const std::string& certFile, const std::string& keyFile);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Routes (regular expressions over the path); add them before Start().
  void Get(const std::string& pattern, Handler h);
  void Post(const std::string& pattern, Handler h);
  void Start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "") const;
  // Every request served so far, in order.
  std::vector<RecordedRequest> Requests() const;

 private:
  Handler recorded(Handler h);
  std::unique_ptr<httplib::Server> svr_;
  int port_ = 0;
  bool tls_ = false;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

class EmbedServer {
 public:
  struct Options {
    int dim = 16;
    std::map<std::string, std::string> synonyms;  // word -> the word it counts as
  };
  explicit EmbedServer(Options opts);
  EmbedServer() : EmbedServer(Options{}) {}

  // "http://127.0.0.1:<port>/v1", the base URL the client appends "/embeddings" to.
  std::string BaseURL() const { return server_.URL("/v1"); }
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  // Texts embedded so far (every input of every request).
  int InputsSeen() const { return inputs_.load(); }

  void SetStatus(int status) { status_ = status; }        // answer every request with it (0: normal)
  void SetReverse(bool on) { reverse_ = on; }             // list the items in reverse order
  void SetOmitIndex(bool on) { omitIndex_ = on; }         // leave the "index" members out
  void SetDim(int dim) { dim_ = dim; }

  // The stand-in model itself.
  static std::vector<float> Vector(const std::string& text, int dim, const std::map<std::string, std::string>& syn);

 private:
  LocalServer server_;
  std::map<std::string, std::string> synonyms_;
  std::atomic<int> dim_;
  std::atomic<int> status_{0};
  std::atomic<bool> reverse_{false};
  std::atomic<bool> omitIndex_{false};
  std::atomic<int> inputs_{0};
};

class RerankServer {
 public:
  RerankServer();
  // "http://127.0.0.1:<port>/rerank"
  std::string URL() const { return server_.URL("/rerank"); }
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  void SetStatus(int status) { status_ = status; }
  void SetDropLast(bool on) { dropLast_ = on; }  // answer one score too few

 private:
  LocalServer server_;
  std::atomic<int> status_{0};
  std::atomic<bool> dropLast_{false};
};

}  // namespace qelt::testsupport
