// The router of the web app: method-and-path patterns as the routes are written ("GET /",
// "GET /assets/", "GET /api/note/{id}"), with these rules:
// - a GET pattern also answers HEAD;
// - a pattern ending in "/" matches every path below it, so "GET /" catches what nothing else does;
// - `{name}` matches one whole segment of the escaped path and its value is that segment unescaped
//   (so an id may hold an escaped "/");
// - an exact pattern wins over a subtree, a longer subtree over a shorter one;
// - a path that only patterns of other methods match gets 405 with an Allow header.
// The path must already be clean (cleanPathLayer does that in front of the guard).
//
// Built once, then only read: ServeHTTP may run on any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace qelt::web {

class Router {
 public:
  // Adds a route; pattern is "METHOD /path" or "/path".
  void Handle(std::string_view pattern, Handler h);
  void ServeHTTP(Request& r, Response& w) const;

 private:
  struct Route {
    std::string method;  // empty: any
    std::vector<std::string> segs;  // literal segments; "{name}" for a wildcard
    bool subtree = false;           // pattern ended in "/"
    Handler h;
  };
  static bool match(const Route& rt, const std::vector<std::string>& segs, bool trailingSlash, Request* r);
  std::vector<Route> routes_;
};

// Go's cleanPath: a rooted, lexically cleaned path that keeps a trailing slash.
std::string cleanPath(std::string_view p);

// In front of everything that looks at the path: a path that is not clean (".", "..", "//") is
// answered 301 to its clean form, so every later layer sees the same path.
Handler cleanPathLayer(Handler next);

// Writes a 301/302 redirect as Go's http.Redirect does.
void redirect(const Request& r, Response& w, const std::string& location, int code);

}  // namespace qelt::web
