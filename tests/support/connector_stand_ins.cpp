/*
 * Imitates five web services over HTTP for connector tests and makes short-lived certificates for
 * the TLS variant. Tests fill an item list and set knobs, and the request handlers read both under
 * mu_. A handler first lets override() answer, then turns the request's cursor and size into an
 * offset and count, calls page() and wraps the result in the service's own reply shape.
 * Constructors register their route before they start the server. MakeTestCertificate stands
 * apart: it builds a CA, signs a server certificate with it and writes PEM files.
 */
#include "support/connector_stand_ins.h"

#include <algorithm>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace qelt::testsupport {

using nlohmann::json;

ConnectorStandIn::ConnectorStandIn() : server_(std::make_unique<LocalServer>()) {}
ConnectorStandIn::ConnectorStandIn(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<LocalServer>(certFile, keyFile)) {}

// items must be a JSON array, since page() indexes it by number. Cursors are plain offsets, so one
// handed out before the swap reads from the new list afterwards.
void ConnectorStandIn::SetItems(json items) {
  std::lock_guard lk(mu_);
  items_ = std::move(items);
}
void ConnectorStandIn::AddItem(json item) {
  std::lock_guard lk(mu_);
  items_.push_back(std::move(item));
}
void ConnectorStandIn::SetFailure(int status, std::string body) {
  std::lock_guard lk(mu_);
  failStatus_ = status;
  failBody_ = std::move(body);
}
void ConnectorStandIn::SetRedirect(std::string location) {
  std::lock_guard lk(mu_);
  redirect_ = std::move(location);
}

// After true the reply is complete and the handler must return. A failure wins over a redirect
// when both are set. The lock ends with this call, before page() takes the same mutex.
bool ConnectorStandIn::override(httplib::Response& res) {
  std::lock_guard lk(mu_);
  if (failStatus_ != 0) {
    res.status = failStatus_;
    res.set_content(failBody_, "text/html");
    return true;
  }
  if (!redirect_.empty()) {
    res.status = 302;
    res.set_header("Location", redirect_);
    return true;
  }
  return false;
}

// With five items, offset 2 and count 2 this returns items 2 and 3 and sets next to "4"; asked
// again from 4 it returns the last item and sets next to "". An offset past the end gives an empty
// array and no cursor.
json ConnectorStandIn::page(size_t offset, size_t count, std::string* next) {
  std::lock_guard lk(mu_);
  if (maxPage_ > 0) count = std::min(count, maxPage_);
  json out = json::array();
  for (size_t i = offset; i < items_.size() && i < offset + count; ++i) out.push_back(items_[i]);
  // Counted from what was really returned, so a page shortened by maxPage_ still leads on to the
  // first item left out.
  const size_t after = offset + out.size();
  *next = after < items_.size() ? std::to_string(after) : "";
  return out;
}

void ConnectorStandIn::SetMaxPageSize(size_t n) {
  std::lock_guard lk(mu_);
  maxPage_ = n;
}

void ConnectorStandIn::reply(httplib::Response& res, const json& j) { res.set_content(j.dump(), "application/json"); }

namespace {

// An absent parameter arrives as "" and takes the default, as does text that stoul rejects or
// finds out of range. A cursor such as "abc" therefore starts again at the first item.
size_t number(const std::string& s, size_t def) {
  if (s.empty()) return def;
  try {
    return static_cast<size_t>(std::stoul(s));
  } catch (...) {
    return def;
  }
}

}  // namespace

GitHubStandIn::GitHubStandIn() {
  server_->Get(R"(/repos/([^/]+)/([^/]+)/issues)", [this](const httplib::Request& req, httplib::Response& res) {
    if (override(res)) return;
    const size_t per = number(req.get_param_value("per_page"), 30);
    // Pages count from 1; page=0 is raised to 1 because pageNo - 1 would wrap around in size_t.
    // For example, page=3 with per_page=2 starts at offset 4.
    const size_t pageNo = std::max<size_t>(1, number(req.get_param_value("page"), 1));
    std::string next;
    reply(res, page((pageNo - 1) * per, per, &next));
  });
  server_->Start();
}

json GitHubStandIn::Issue(int number, const std::string& title, const std::string& body, const std::string& login,
                          const std::string& createdAt, bool pr) {
  // The double braces around login matter: they make an object, while a single pair would become
  // an array of two strings.
  json j{{"number", number},
         {"title", title},
         {"body", body},
         {"html_url", "https://github.example/o/r/" + std::string(pr ? "pull/" : "issues/") + std::to_string(number)},
         {"created_at", createdAt},
         {"user", {{"login", login}}},
         {"state", "open"}};
  if (pr) j["pull_request"] = {{"url", "https://github.example/pulls/" + std::to_string(number)}};
  return j;
}

SlackStandIn::SlackStandIn() {
  server_->Get("/conversations.history", [this](const httplib::Request& req, httplib::Response& res) {
    if (override(res)) return;
    {
      // Scoped so that mu_ is free again before page() locks it; one thread cannot take a
      // std::mutex twice.
      std::lock_guard lk(mu_);
      if (!error_.empty()) {
        // The HTTP status is not set to an error, so a client has to look at ok.
        reply(res, json{{"ok", false}, {"error", error_}});
        return;
      }
    }
    std::string next;
    json msgs = page(number(req.get_param_value("cursor"), 0), number(req.get_param_value("limit"), 100), &next);
    reply(res, json{{"ok", true}, {"messages", msgs}, {"response_metadata", {{"next_cursor", next}}}});
  });
  server_->Start();
}

void SlackStandIn::SetError(std::string error) {
  std::lock_guard lk(mu_);
  error_ = std::move(error);
}

json SlackStandIn::Message(const std::string& ts, const std::string& user, const std::string& text) {
  return json{{"type", "message"}, {"ts", ts}, {"user", user}, {"text", text}};
}

LinearStandIn::LinearStandIn() {
  server_->Post("/graphql", [this](const httplib::Request& req, httplib::Response& res) {
    if (override(res)) return;
    {
      std::lock_guard lk(mu_);
      if (!errors_.empty()) {
        json errs = json::array();
        for (const auto& m : errors_) errs.push_back({{"message", m}});
        reply(res, json{{"errors", errs}});
        return;
      }
    }
    // With exceptions off, a malformed body becomes a discarded value that is not an object, so
    // the request falls back to n = 50 from offset 0.
    json in = json::parse(req.body, nullptr, false);
    const json vars = in.is_object() ? in.value("variables", json::object()) : json::object();
    // vars is const, and operator[] on a const object requires the key to exist, hence contains()
    // first.
    const size_t n = vars.contains("n") && vars["n"].is_number() ? vars["n"].get<size_t>() : 50;
    const size_t after = vars.contains("after") && vars["after"].is_string() ? number(vars["after"], 0) : 0;
    std::string next;
    json nodes = page(after, n, &next);
    reply(res, json{{"data",
                     {{"issues",
                       {{"nodes", nodes}, {"pageInfo", {{"hasNextPage", !next.empty()}, {"endCursor", next}}}}}}}});
  });
  server_->Start();
}

void LinearStandIn::SetErrors(std::vector<std::string> messages) {
  std::lock_guard lk(mu_);
  errors_ = std::move(messages);
}

json LinearStandIn::Issue(const std::string& identifier, const std::string& title, const std::string& description,
                          const std::string& createdAt, const std::string& creator) {
  return json{{"identifier", identifier},
              {"title", title},
              {"description", description},
              {"url", "https://linear.example/issue/" + identifier},
              {"createdAt", createdAt},
              {"creator", {{"name", creator}}}};
}

JiraStandIn::JiraStandIn() { route(); }
// TLS changes the server that the base class builds; the route is the same, and server_ exists
// before route() runs.
JiraStandIn::JiraStandIn(const std::string& certFile, const std::string& keyFile)
    : ConnectorStandIn(certFile, keyFile) {
  route();
}

void JiraStandIn::route() {
  server_->Get("/rest/api/3/search/jql", [this](const httplib::Request& req, httplib::Response& res) {
    if (override(res)) return;
    std::string next;
    json issues = page(number(req.get_param_value("nextPageToken"), 0), number(req.get_param_value("maxResults"), 50),
                       &next);
    json out{{"issues", issues}, {"isLast", next.empty()}};
    if (!next.empty()) out["nextPageToken"] = next;
    reply(res, out);
  });
  server_->Start();
}

// description is JSON, so a test can pass a structured document or null as well as text.
json JiraStandIn::Issue(const std::string& key, const std::string& summary, json description,
                        const std::string& created, const std::string& creator) {
  return json{{"id", "10001"},
              {"key", key},
              {"fields",
               {{"summary", summary},
                {"description", std::move(description)},
                {"created", created},
                {"creator", {{"displayName", creator}}}}}};
}

NotionStandIn::NotionStandIn() {
  server_->Post("/v1/search", [this](const httplib::Request& req, httplib::Response& res) {
    if (override(res)) return;
    json in = json::parse(req.body, nullptr, false);
    const size_t size = in.is_object() && in.contains("page_size") && in["page_size"].is_number()
                            ? in["page_size"].get<size_t>()
                            : 100;
    const size_t start =
        in.is_object() && in.contains("start_cursor") && in["start_cursor"].is_string() ? number(in["start_cursor"], 0) : 0;
    std::string next;
    json results = page(start, size, &next);
    // The last page carries a null next_cursor, where the Slack and Linear replies send an empty
    // string.
    reply(res, json{{"object", "list"},
                    {"results", results},
                    {"has_more", !next.empty()},
                    {"next_cursor", next.empty() ? json(nullptr) : json(next)}});
  });
  server_->Start();
}

json NotionStandIn::Page(const std::string& id, const std::string& title, const std::string& created,
                         const std::string& edited) {
  json props = {{"Tags", {{"type", "multi_select"}}}};
  json titleItems = json::array();
  // An untitled page gets an empty title array rather than an entry with empty text.
  if (!title.empty()) titleItems.push_back({{"plain_text", title}});
  props["Name"] = {{"type", "title"}, {"title", titleItems}};
  return json{{"object", "page"},
              {"id", id},
              {"url", "https://notion.example/" + id},
              {"created_time", created},
              {"last_edited_time", edited},
              {"properties", props}};
}

// ---- certificates ----

namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("cannot make a key");
  return k;
}

// issuer and cert give context to computed values: "hash" digests cert's public key and "keyid"
// copies the issuer's subject key identifier. The key must be set, and the issuer's identifier
// added, beforehand. X509_add_ext stores a copy, so ext is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("cannot make a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The result is unsigned and has no issuer; the caller sets that, adds extensions, signs and frees
// it. Starting an hour ago tolerates a slightly slow clock.
X509* newCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

void writePEM(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  const int ok = write(f);
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot encode " + path);
}

}  // namespace

TestCertificate MakeTestCertificate(const std::string& dir, const std::string& dnsName) {
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "qelt test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions; one added later would
  // invalidate it.
  X509_sign(ca, caKey, EVP_sha256());

  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, dnsName.c_str(), 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  const std::string san = "DNS:" + dnsName + ",IP:127.0.0.1";
  addExt(cert, ca, NID_subject_alt_name, san.c_str());
  addExt(cert, ca, NID_basic_constraints, "CA:FALSE");
  addExt(cert, ca, NID_ext_key_usage, "serverAuth");
  addExt(cert, ca, NID_authority_key_identifier, "keyid");
  X509_sign(cert, caKey, EVP_sha256());

  TestCertificate out{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  writePEM(out.caFile, [&](FILE* f) { return PEM_write_X509(f, ca); });
  writePEM(out.certFile, [&](FILE* f) { return PEM_write_X509(f, cert); });
  writePEM(out.keyFile, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return out;
}

}  // namespace qelt::testsupport
