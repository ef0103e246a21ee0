// The request and response that every web handler works on, independent of the HTTP server
// library: the server (serve.cpp) fills a Request from the wire and writes a Response back, and
// tests drive the handler chain directly with them.
//
// A Request belongs to one handler call at a time; handlers may change it (the base-path layer
// shortens its path, the router sets the path values). Nothing here is shared between threads.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace qelt::web {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;

struct Request {
  std::string method;
  std::string path;     // the decoded path
  std::string rawPath;  // the path as sent, still escaped
  std::string rawQuery;
  Headers headers;
  std::string remoteAddr;  // the peer's address without its port
  std::string body;        // the start of the body (see webBodyLimit)
  Context ctx = Context::Background();
  std::map<std::string, std::string> pathValues;

  // The first value of a header, or nothing.
  std::optional<std::string> Header(std::string_view name) const;
  // The first value of a header, "" when absent.
  std::string HeaderOr(std::string_view name) const { return Header(name).value_or(""); }
  // The value of the first cookie of that name, or nothing.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The first value of a form field: from a form-encoded body of a POST, PUT or PATCH first, then
  // from the query.
  std::string FormValue(std::string_view name) const;
  // The first value of a query parameter, "" when absent.
  std::string QueryValue(std::string_view name) const;
  std::string PathValue(std::string_view name) const;
};

struct Response {
  int status = 0;  // 0 until a handler sets one; written as 200
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every value of the header by value.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of a header, "" when absent.
  std::string Get(std::string_view name) const;
  // All values of a header.
  std::vector<std::string> Values(std::string_view name) const;
  // Sets the status unless one was set before (as a handler's first WriteHeader wins).
  void WriteHeader(int code) {
    if (status == 0) status = code;
  }
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// A plain-text error: the message and a line break, with the text content type and nosniff.
void httpError(Response& w, int status, std::string_view message);
// "404 page not found".
void notFound(Response& w);

// Decodes %XX escapes (and "+" as a blank when plusAsSpace); false for a malformed escape.
bool unescape(std::string_view s, bool plusAsSpace, std::string& out);
// The values of an application/x-www-form-urlencoded text, in order; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q);
// Escapes a path for a Location header as Go's URL writer does.
std::string escapePath(std::string_view p);

}  // namespace qelt::web
