// Helpers for the web tests: a small indexed vault, a server over it, and requests driven through
// the route tree in-process (the same Request the HTTP server builds from the wire).
#pragma once

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/temp_vault.h"
#include "web/server.h"

namespace qelt::webtest {

using testsupport::TempVault;

// Three linked notes, one of them scoped "ops".
inline void Seed(const TempVault& v) {
  v.Write("decisions/use-sqlite.md",
          "---\nid: use-sqlite\ntype: decision\ntitle: Use SQLite for the index\n---\nWe index with SQLite.\n");
  v.Write("notes/caching.md", "---\nid: caching\ntitle: Caching layer\ntags: [perf]\n---\nSee [[use-sqlite]].\n");
  v.Write("notes/deploy.md",
          "---\nid: deploy\ntitle: Deploy steps\nscope: [ops]\n---\nAfter [[use-sqlite]] and [[caching]].\n");
}

// Seeds and indexes v with the built binary.
inline void SeedAndIndex(const TempVault& v) {
  Seed(v);
  auto r = testsupport::RunQelt({"index", v.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

struct Reply {
  int status = 0;
  web::Response w;
  std::string body() const { return w.body; }
  std::string header(std::string_view name) const { return w.Get(name); }
  nlohmann::json json() const { return nlohmann::json::parse(w.body); }
};

// Builds the request the server would: target split into path and query, the path decoded.
inline web::Request MakeRequest(std::string method, std::string_view target,
                                std::multimap<std::string, std::string> headers = {}, std::string body = "") {
  web::Request r;
  r.method = std::move(method);
  size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  EXPECT_TRUE(web::unescape(r.rawPath, false, r.path));
  if (headers.find("Host") == headers.end()) headers.emplace("Host", "127.0.0.1:7474");
  for (auto& [k, v] : headers) r.headers.emplace(k, v);
  r.remoteAddr = "127.0.0.1";
  r.body = std::move(body);
  return r;
}

inline Reply Do(const web::Handler& h, std::string method, std::string_view target,
                std::multimap<std::string, std::string> headers = {}, std::string body = "") {
  web::Request r = MakeRequest(std::move(method), target, std::move(headers), std::move(body));
  Reply out;
  h(r, out.w);
  out.status = out.w.status == 0 ? 200 : out.w.status;
  return out;
}

// A reader-mode server over an indexed vault.
inline std::unique_ptr<web::Server> ReaderServer(const TempVault& v) {
  auto s = web::NewServerContext(Context::Background(), v.root());
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

}  // namespace qelt::webtest
