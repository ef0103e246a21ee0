#include "qeltclient/http.h"

#include <mutex>

#include <fmt/format.h>

#include "base/utf8.h"
#include "safehttp/curl_api.h"

namespace qelt::qeltclient::http {

namespace {

struct Sink {
  Response* resp;
  size_t limit;
  bool overLimit = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = s->limit - s->resp->body.size();
  if (len > room) {
    s->resp->body.append(data, room);
    s->overLimit = true;
    return 0;  // stop reading: the rest is not wanted
  }
  s->resp->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  parseHeaderLine(line, *s->resp);
  return size * n;
}

}  // namespace

std::string methodWord(std::string_view method) {
  std::string w = utf8::ToLower(method);
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

void parseHeaderLine(std::string_view line, Response& resp) {
  if (line.starts_with("HTTP/")) {
    resp.headers.clear();
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view rest = line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    resp.phrase = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(utf8::TrimSpace(line.substr(colon + 1))));
}

Result<Response> Do(const Request& req) {
  auto loaded = curlapi::Load();
  if (!loaded) return Fail(Error::Wrap(loaded.error(), fmt::format("{} \"{}\"", methodWord(req.method), req.url)));
  const curlapi::Api* curl = *loaded;
  CURL* h = curl->easy_init();
  if (h == nullptr) return Fail(Errorf("{} {}: cannot start an HTTP exchange", methodWord(req.method), req.url));
  Response resp;
  Sink sink{&resp, req.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& hd : req.headers) hdrs = curl->slist_append(hdrs, hd.c_str());

  curl->easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl->easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl->easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (req.timeout.count() > 0) curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.method == "POST") {
    curl->easy_setopt(h, CURLOPT_POST, 1L);
    const std::string empty;
    const std::string& b = req.body != nullptr ? *req.body : empty;
    curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl->easy_setopt(h, CURLOPT_COPYPOSTFIELDS, b.c_str());
  } else if (req.method != "GET") {
    curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl->easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl->easy_perform(h);
  curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl->easy_cleanup(h);
  curl->slist_free_all(hdrs);
  // Once the status line is in, a failure while reading the body (the size limit, a cut connection,
  // the time limit) is no failure by itself: what was read is decoded, and fails there.
  if (rc != CURLE_OK && resp.status == 0) {
    std::string why = errbuf[0] != 0 ? errbuf : curl->easy_strerror(rc);
    return Fail(Errorf("{} \"{}\": {}", methodWord(req.method), req.url, why));
  }
  return resp;
}

}  // namespace qelt::qeltclient::http
