// Local stand-ins for the five services the ingest connectors read, written from the requests and
// reply members the connectors rely on, served on 127.0.0.1 (Jira optionally over TLS) and logging
// every request (LocalServer::Requests, with the query in `target`).
//
// Each holds a list of items (JSON objects in the service's own shape) and pages through it with
// the service's own cursor; the cursor is the offset of the next item as text.
// - GitHubStandIn  GET /repos/<owner>/<repo>/issues?page=N&per_page=M  -> a JSON array
// - SlackStandIn   GET /conversations.history?channel&limit&cursor     -> {ok, messages, response_metadata}
// - LinearStandIn  POST /graphql {query, variables{n, after}}          -> {data{issues{nodes, pageInfo}}}
// - JiraStandIn    GET /rest/api/3/search/jql?maxResults&nextPageToken -> {issues, nextPageToken, isLast}
// - NotionStandIn  POST /v1/search {page_size, start_cursor}           -> {results, has_more, next_cursor}
// Knobs (thread-safe, may change while serving): a fixed status and body for every request, a
// redirect for every request, a page size the service keeps to, Slack's ok:false error and Linear's GraphQL errors.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/service_servers.h"

namespace qelt::testsupport {

class ConnectorStandIn {
 public:
  virtual ~ConnectorStandIn() = default;
  // Replaces the items served.
  void SetItems(nlohmann::json items);
  void AddItem(nlohmann::json item);
  // Every request answers this status and body (0: normal).
  void SetFailure(int status, std::string body);
  // Every request answers 302 to this location ("": normal).
  void SetRedirect(std::string location);
  // Pages hold at most n items whatever the request asks for (0: as asked), as a service may.
  void SetMaxPageSize(size_t n);

  // The base a connector's Base (or QELT_INGEST_<TYPE>_API) takes.
  virtual std::string Base() const { return server_->URL(); }
  int port() const { return server_->port(); }
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }

 protected:
  ConnectorStandIn();
  ConnectorStandIn(const std::string& certFile, const std::string& keyFile);
  // Answers a fixed failure or redirect when one is set; true when it did.
  bool override(httplib::Response& res);
  // Items [offset, offset+count), and the offset after them ("" when none is left).
  nlohmann::json page(size_t offset, size_t count, std::string* next);
  static void reply(httplib::Response& res, const nlohmann::json& j);

  std::unique_ptr<LocalServer> server_;
  mutable std::mutex mu_;
  nlohmann::json items_ = nlohmann::json::array();
  int failStatus_ = 0;
  std::string failBody_;
  std::string redirect_;
  size_t maxPage_ = 0;
};

class GitHubStandIn : public ConnectorStandIn {
 public:
  GitHubStandIn();
  // An issue (pr: with a pull_request member).
  static nlohmann::json Issue(int number, const std::string& title, const std::string& body, const std::string& login,
                              const std::string& createdAt, bool pr = false);
};

class SlackStandIn : public ConnectorStandIn {
 public:
  SlackStandIn();
  void SetError(std::string error);  // "": ok
  static nlohmann::json Message(const std::string& ts, const std::string& user, const std::string& text);

 private:
  std::string error_;
};

class LinearStandIn : public ConnectorStandIn {
 public:
  LinearStandIn();
  std::string Base() const override { return server_->URL("/graphql"); }
  void SetErrors(std::vector<std::string> messages);
  static nlohmann::json Issue(const std::string& identifier, const std::string& title, const std::string& description,
                              const std::string& createdAt, const std::string& creator);

 private:
  std::vector<std::string> errors_;
};

class JiraStandIn : public ConnectorStandIn {
 public:
  JiraStandIn();
  // Over TLS with this certificate and key.
  JiraStandIn(const std::string& certFile, const std::string& keyFile);
  static nlohmann::json Issue(const std::string& key, const std::string& summary, nlohmann::json description,
                              const std::string& created, const std::string& creator);

 private:
  void route();
};

class NotionStandIn : public ConnectorStandIn {
 public:
  NotionStandIn();
  static nlohmann::json Page(const std::string& id, const std::string& title, const std::string& created,
                             const std::string& edited);
};

// A certificate authority and a server certificate it signed for 127.0.0.1 and the given DNS name,
// made at test time as PEM files in dir: ca.pem, cert.pem, key.pem.
struct TestCertificate {
  std::string caFile, certFile, keyFile;
};
TestCertificate MakeTestCertificate(const std::string& dir, const std::string& dnsName);

}  // namespace qelt::testsupport
