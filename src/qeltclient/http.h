// A small libcurl exchange for the hub client: one request, no redirects followed, the reply's
// status, headers and body (up to a byte limit). Internal to qeltclient.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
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
  const Context* ctx = nullptr;  // ends the exchange at once when it ends; none: Background
};

struct Response {
  long status = 0;
  bool status_seen = false;  // a status line has arrived
  std::string phrase;  // the reason phrase as sent
  Headers headers;
  std::string body;
};

// Performs the exchange. A transport failure reads as Go's client error: `Post "<url>": <reason>`.
// The body is read against maxBody as it arrives (a declared length above it fails before any of
// it is read): going over fails with "... reply body exceeds the <n> cap". A 200 reply cut off
// while its body was read fails with the transport's reason, since a partial body is no reply.
Result<Response> Do(const Request& req);

// "256 MiB": a byte count as the cap is named in errors.
std::string capText(size_t bytes);

// Go's spelling of a method in a client error ("Get", "Post").
std::string methodWord(std::string_view method);

// Parses a status line ("HTTP/1.1 404 Not Found") or a header line into resp; a status line
// starts a new header block.
void parseHeaderLine(std::string_view line, Response& resp);

}  // namespace qelt::qeltclient::http
