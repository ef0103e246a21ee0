/*
 * Serves HTTP on a loopback port from a background thread and sends every GET and POST to a single
 * handler. The handler logs the request first, then waits if answers are held, and then takes the
 * first case that applies: redirect, fixed or echoed answer, key check, contract routes. The
 * setters only change the state that the handler reads, so they act on later requests and on held
 * ones once those resume. One mutex guards that state, the log and the token counter.
 */
#include "support/broker_stand_in.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qelt::testsupport {

namespace {

const char* kDefaultList =
    R"([{"name":"openai-prod","provider":"api.example.com","category":"llm","last_rotated_at":"2026-11-30T08:00:00Z",)"
    R"("auto_rotate":true,"rotation_status":"ok"},{"name":"plain","provider":"","auto_rotate":false}])";

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// can be.
bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> BrokerRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

bool BrokerRequest::HasHeaderFold(const std::string& name) const {
  for (const auto& kv : headers) {
    if (equalFold(kv.first, name)) return true;
  }
  return false;
}

// The port is bound before the thread starts, so URL() is valid once the constructor returns. The
// wait at the end makes sure that stop() in the destructor meets a running server.
BrokerStandIn::BrokerStandIn(std::string apiKey)
    : key_(std::move(apiKey)), svr_(std::make_unique<httplib::Server>()), listBody_(kDefaultList) {
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  svr_->Get(".*", h);
  svr_->Post(".*", h);
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

BrokerStandIn::~BrokerStandIn() {
  // Must come first: a handler still waiting on the hold would never finish, and the join below
  // would hang.
  Release();
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string BrokerStandIn::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<BrokerRequest> BrokerStandIn::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void BrokerStandIn::SetListBody(std::string raw) {
  std::lock_guard lk(mu_);
  listBody_ = std::move(raw);
}

void BrokerStandIn::SetAnswer(int status, std::string body) {
  std::lock_guard lk(mu_);
  // Status 0 means no override, so handle goes on to the contract's answers.
  answerStatus_ = status;
  answerBody_ = std::move(body);
  echo_ = false;
}

void BrokerStandIn::SetEcho(int status, std::string body) {
  std::lock_guard lk(mu_);
  answerStatus_ = status;
  answerBody_ = std::move(body);
  echo_ = true;
}

void BrokerStandIn::SetRedirect(std::string location) {
  std::lock_guard lk(mu_);
  redirect_ = std::move(location);
}

void BrokerStandIn::SetHold(bool on) {
  std::lock_guard lk(mu_);
  hold_ = on;
  // Forgets an earlier Release, which would otherwise let the next request straight through.
  // Waiting requests look only at released_, so SetHold(false) does not free them; Release does.
  released_ = false;
}

void BrokerStandIn::Release() {
  std::lock_guard lk(mu_);
  released_ = true;
  cv_.notify_all();
}

// Leaves the request log, the token counter and requests that are already waiting as they are.
void BrokerStandIn::Reset() {
  std::lock_guard lk(mu_);
  listBody_ = kDefaultList;
  answerStatus_ = 0;
  answerBody_.clear();
  echo_ = false;
  redirect_.clear();
  hold_ = false;
}

void BrokerStandIn::handle(const httplib::Request& req, httplib::Response& res) {
  // Ends the connection with each answer, so that no idle keep-alive connection occupies a server
  // thread.
  res.set_header("Connection", "close");
  std::unique_lock lk(mu_);
  BrokerRequest r{req.method, req.path, {}, req.body};
  for (const auto& [k, v] : req.headers) {
    // The server library adds the peer's and its own address as headers of its own.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  // Logged before the hold, so a test can see a request in Requests() while its answer is still
  // held back. The wait gives up the mutex meanwhile, which lets Requests, Release and the setters
  // run.
  requests_.push_back(r);
  if (hold_) cv_.wait(lk, [&] { return released_; });

  if (!redirect_.empty()) {
    res.status = 302;
    res.set_header("Location", redirect_);
    return;
  }
  if (answerStatus_ != 0) {
    res.status = answerStatus_;
    std::string body = answerBody_;
    if (echo_) {
      auto put = [&](const std::string& mark, const std::string& value) {
        // Goes on behind the inserted value, so a value that contains the mark cannot loop
        // forever. With "k={key}" and the key "abc", the mark at 2 is replaced and the search
        // resumes at 5.
        for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + value.size())) {
          body.replace(at, mark.size(), value);
        }
      };
      put("{key}", req.get_header_value("X-API-Key"));
      put("{auth}", req.get_header_value("Authorization"));
    }
    const bool isJSON = !body.empty() && (body[0] == '{' || body[0] == '[');
    res.set_content(body, isJSON ? "application/json" : "text/plain");
    return;
  }
  // Checked before the path, so an unknown route without the right key gets 401, not 404.
  auto key = req.get_header_value("X-API-Key");
  if (key != key_) {
    res.status = 401;
    res.set_content(R"({"code":"unauthorized","message":"bad api key"})", "application/json");
    return;
  }
  if (req.method == "GET" && req.path == "/api/vault/") {
    res.set_content(listBody_, "application/json");
    return;
  }
  if (req.method == "POST" && req.path == "/api/secrets/issue") {
    // With exceptions off, malformed JSON yields a discarded value, which is no object and so gets
    // the 400 as well.
    auto in = nlohmann::json::parse(req.body, nullptr, false);
    if (!in.is_object()) {
      res.status = 400;
      res.set_content(R"({"error":"bad request body"})", "application/json");
      return;
    }
    std::string secret = in.value("secret", "");
    const std::string dest = in.value("destination", "");
    // Reads the same body that the list route serves, so SetListBody also decides which secrets
    // can be issued. A "null" list matches nothing and leads to a 404.
    auto list = nlohmann::json::parse(listBody_, nullptr, false);
    if (!secret.empty()) {
      bool known = false;
      if (list.is_array()) {
        for (const auto& e : list) known = known || (e.is_object() && e.value("name", "") == secret);
      }
      if (!known) {
        res.status = 404;
        res.set_content(nlohmann::json{{"code", "not_found"}, {"message", "no secret named " + secret}}.dump(),
                        "application/json");
        return;
      }
    } else {
      if (list.is_array()) {
        for (const auto& e : list) {
          const std::string provider = e.is_object() ? e.value("provider", "") : "";
          std::string lowerDest = dest;
          for (auto& c : lowerDest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (!provider.empty() && lowerDest.find(provider) != std::string::npos) {
            secret = e.value("name", "");
            break;
          }
        }
      }
    }
    if (secret.empty()) {
      res.status = 404;
      res.set_content(R"({"code":"no_match","message":"no secret for this destination"})", "application/json");
      return;
    }
    nlohmann::ordered_json out;
    out["token"] = "cap-" + std::to_string(++tokens_);
    // URL() takes no lock, so it may be called while this handler holds mu_.
    out["proxy_url"] = URL() + "/proxy/";
    out["secret"] = secret;
    out["expires_at"] = "2026-12-17T10:10:00Z";
    out["nonce_length"] = 16;
    res.set_content(out.dump(), "application/json");
    return;
  }
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain");
}

}  // namespace qelt::testsupport
