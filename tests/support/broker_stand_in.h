// A local stand-in for the secret broker, written from its HTTP contract and served on 127.0.0.1:
// - GET /api/vault/ answers the secret list (a JSON array of {"name", "provider", "category",
//   "last_rotated_at", "auto_rotate", "rotation_status"}; SetListBody replaces it, "null" included);
// - POST /api/secrets/issue reads {"agent_id", "secret", "destination", "method", "ttl_seconds"} and
//   answers {"token", "proxy_url", "secret", "expires_at", "nonce_length"}: a fresh token each time,
//   the named secret (404 when the list has none so named) or the first one whose provider host the
//   destination holds;
// - a request without the expected key in X-Api-Key gets 401 {"code":"unauthorized","message":...}.
// Knobs make every route answer otherwise (any status and raw body, a redirect, a body of any size,
// an answer held back until Release or the stand-in's end, a body echoing the credentials sent). Every request is logged with its method,
// path, headers (names as sent, in order) and raw body. Thread-safe; knobs may change while it runs.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qelt::testsupport {

struct BrokerRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  // The value of the header named exactly so (case as sent), or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
  // Whether a header with this name, in any letter case, came.
  bool HasHeaderFold(const std::string& name) const;
};

class BrokerStandIn {
 public:
  explicit BrokerStandIn(std::string apiKey = "broker-key-123");
  ~BrokerStandIn();
  BrokerStandIn(const BrokerStandIn&) = delete;
  BrokerStandIn& operator=(const BrokerStandIn&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  const std::string& Key() const { return key_; }
  std::vector<BrokerRequest> Requests() const;

  // The raw body of the list answer (default: two secrets).
  void SetListBody(std::string raw);
  // Every route answers status with this raw body (text/plain unless it starts with "{" or "[").
  void SetAnswer(int status, std::string body);
  // Every route answers status with body, in which "{key}" and "{auth}" are replaced by the
  // X-Api-Key and Authorization headers the request carried (a broker that echoes what it got).
  void SetEcho(int status, std::string body);
  // Every route answers 302 to location.
  void SetRedirect(std::string location);
  // Every route holds its answer back until Release() (or the stand-in's end).
  void SetHold(bool on);
  void Release();
  // Back to the contract's answers.
  void Reset();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  std::string key_;
  std::unique_ptr<httplib::Server> svr_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BrokerRequest> requests_;
  std::string listBody_;
  int answerStatus_ = 0;
  std::string answerBody_;
  bool echo_ = false;
  std::string redirect_;
  bool hold_ = false;
  bool released_ = false;
  int tokens_ = 0;
};

}  // namespace qelt::testsupport
