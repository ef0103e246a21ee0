// Helpers for the web tests: a small indexed vault, a server over it, and requests driven through
// the route tree in-process (the same Request the HTTP server builds from the wire).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "index/owner_lock.h"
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

// A live owner of v's index that never indexes: a reader's writes wait for it and time out. The
// claim holds until the pointer is released (or Release is called).
inline std::shared_ptr<index::OwnerLock> HoldIdleOwner(const TempVault& v) {
  auto lock = index::AcquireOwnerLock(v.qelt(), "test owner that does not index", false);
  EXPECT_TRUE(lock) << lock.error().Message();
  return lock ? *lock : nullptr;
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

// The environment of a `qelt ui` child: none of the UI's own settings leak in from the test run.
inline const std::map<std::string, std::optional<std::string>> kCleanUIEnv{
    {"QELT_UI_TOKEN", std::nullopt},     {"QELT_UI_BASE_PATH", std::nullopt}, {"QELT_UI_HUB_DB", std::nullopt},
    {"QELT_UI_OWN_INDEX", std::nullopt}, {"QELT_WEB_DEV", std::nullopt},
};

struct UI {
  std::unique_ptr<testsupport::ChildProcess> p;
  int port = 0;  // 0 when it did not report where it serves
};

// Starts `qelt ui <args>` on a free port and waits for "serving at". env adds to (and overrides)
// the clean environment.
inline UI StartUI(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                  std::string cwd = "") {
  using namespace std::chrono_literals;
  UI ui;
  std::vector<std::string> full{"ui"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back("--addr");
  full.push_back("127.0.0.1:0");
  for (const auto& [k, v] : kCleanUIEnv) env.emplace(k, v);
  ui.p = testsupport::ChildProcess::Start({.args = full, .env = env, .cwd = cwd});
  if (!ui.p || !ui.p->WaitForStdout("(Ctrl-C to stop)", 30s)) return ui;
  std::smatch m;
  const std::string out = ui.p->Stdout();
  if (std::regex_search(out, m, std::regex("serving at http://127\\.0\\.0\\.1:([0-9]+)/"))) ui.port = std::stoi(m[1]);
  return ui;
}

}  // namespace qelt::webtest
