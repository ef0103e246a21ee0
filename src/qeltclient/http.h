// A small libcurl exchange for the hub client: one request, no redirects followed, the reply's
// status, headers and body (up to a byte limit). Internal to qeltclient.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "qeltclient/client.h"

namespace qelt::qeltclient::http {

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  const std::string* body = nullptr;
  std::chrono::milliseconds timeout{0};  // 0: none
  size_t maxBody = maxReplyBytes;
};

struct Response {
  long status = 0;
  std::string phrase;  // the reason phrase as sent
  Headers headers;
  std::string body;
};

// Performs the exchange. A transport failure reads as Go's client error: `Post "<url>": <reason>`.
Result<Response> Do(const Request& req);

// Go's spelling of a method in a client error ("Get", "Post").
std::string methodWord(std::string_view method);

// Parses a status line ("HTTP/1.1 404 Not Found") or a header line into resp; a status line
// starts a new header block.
void parseHeaderLine(std::string_view line, Response& resp);

}  // namespace qelt::qeltclient::http
