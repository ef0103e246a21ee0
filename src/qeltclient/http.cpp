/*
 * Performs one HTTP exchange with libcurl and returns the reply, its body capped at a size the
 * request gives. Do sets up the handles and drives the transfer; meanwhile onHeader and onBody
 * fill the Response through a shared Sink and stop the transfer once the cap is passed. Afterwards
 * Do sorts the outcome into cancellation, over-long reply, transport failure or a reply, which may
 * carry an error status.
 */
#include "qeltclient/http.h"

#include <mutex>

#include <fmt/format.h>

#include "base/utf8.h"
#include "safehttp/curl_api.h"

namespace qelt::qeltclient::http {

namespace {

// Growth of a body of unknown length past this jumps straight to the cap's capacity, so that a
// large reply is never copied into a buffer twice its size on the way (untouched pages of the
// reservation cost no memory).
constexpr size_t kSmallBody = size_t{1} << 20;

struct Sink {
  Response* resp;
  size_t limit;
  bool overLimit = false;
};

// The body never grows past limit, so the subtraction cannot wrap: with a limit of 10 and 8 bytes
// held, a chunk of 3 exceeds the 2 left and is refused whole. A return other than len makes
// libcurl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  std::string& body = s->resp->body;
  if (len > s->limit - body.size()) {
    s->overLimit = true;
    return 0;  // stop reading: the rest is not wanted
  }
  if (body.size() + len > body.capacity() && body.size() + len > kSmallBody) body.reserve(s->limit);
  body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  parseHeaderLine(line, *s->resp);
  // A declared length over the cap fails before a byte of the body is read; a declared length
  // within it is reserved at once.
  if (size_t colon = line.find(':'); colon != std::string_view::npos &&
                                     utf8::EqualFold(utf8::TrimSpace(line.substr(0, colon)), "Content-Length")) {
    std::string_view v = utf8::TrimSpace(line.substr(colon + 1));
    uint64_t declared = 0;
    // Nineteen digits always fit in 64 unsigned bits, so declared cannot overflow. A longer or
    // non-numeric value is passed over here, and onBody still enforces the cap.
    bool numeric = !v.empty() && v.size() <= 19;
    for (char c : v) {
      numeric = numeric && c >= '0' && c <= '9';
      if (numeric) declared = declared * 10 + static_cast<uint64_t>(c - '0');
    }
    if (numeric && declared > s->limit) {
      s->overLimit = true;
      return 0;
    }
    if (numeric && s->resp->status_seen) s->resp->body.reserve(static_cast<size_t>(declared));
  }
  return size * n;
}

}  // namespace

// "POST" gives "Post". The case shift of the first byte holds only for an ASCII letter.
std::string methodWord(std::string_view method) {
  std::string w = utf8::ToLower(method);
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// Uses the largest unit that divides evenly: 8388608 gives "8 MiB", 65536 "64 KiB" and 1536 "1536
// bytes".
std::string capText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// Each status line starts the headers afresh, so those of an interim reply such as 100 Continue do
// not mix with the final ones. "HTTP/1.1 404 Not Found" yields the phrase "Not Found", "HTTP/2
// 200" an empty one. Repeated header names are kept as separate entries, in order.
void parseHeaderLine(std::string_view line, Response& resp) {
  if (line.starts_with("HTTP/")) {
    resp.headers.clear();
    resp.status_seen = true;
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
  CURLM* multi = curl->multi_init();
  if (h == nullptr || multi == nullptr) {
    if (h != nullptr) curl->easy_cleanup(h);
    if (multi != nullptr) curl->multi_cleanup(multi);
    return Fail(Errorf("{} {}: cannot start an HTTP exchange", methodWord(req.method), req.url));
  }
  Response resp;
  Sink sink{&resp, req.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& hd : req.headers) hdrs = curl->slist_append(hdrs, hd.c_str());

  curl->easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back to the caller as its own 3xx reply.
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
    // The size goes in first because COPYPOSTFIELDS copies at once, by that size; without it the
    // copy would stop at the first NUL byte.
    curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl->easy_setopt(h, CURLOPT_COPYPOSTFIELDS, b.c_str());
  } else if (req.method != "GET") {
    curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl->easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  // A multi handle, so that the caller's context ends the exchange at once (Ctrl-C on a hub that
  // does not answer), not at the next time-out.
  const Context ctx = req.ctx != nullptr ? *req.ctx : Context::Background();
  CURLcode rc = CURLE_OK;
  curl->multi_add_handle(multi, h);
  {
    auto reg = ctx.OnDone([curl, multi] { curl->multi_wakeup(multi); });
    int running = 1;
    bool done = false;
    while (!done && !ctx.Done()) {
      if (curl->multi_perform(multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      // Messages are read before running is tested: a transfer that ends in this multi_perform
      // leaves running at 0 with its result still queued.
      while (CURLMsg* m = curl->multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == h) {
          rc = m->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      curl->multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  // A context that has ended counts as cancellation even if the transfer had just completed.
  const bool cancelled = ctx.Done();
  curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl->multi_remove_handle(multi, h);
  curl->easy_cleanup(h);
  curl->multi_cleanup(multi);
  curl->slist_free_all(hdrs);
  const std::string what = fmt::format("{} \"{}\"", methodWord(req.method), req.url);
  if (cancelled) return Fail(Error::Wrap(ctx.Err(), what));
  // Tested before rc, since a refusal by the callbacks also shows up there as a libcurl error.
  if (sink.overLimit) {
    resp.body.clear();
    resp.body.shrink_to_fit();
    return Fail(Errorf("{}: reply body exceeds the {} cap (a fault of the server or of a proxy in front of it)", what,
                       capText(req.maxBody)));
  }
  if (rc != CURLE_OK) {
    // errbuf may stay empty on failure, and then the general text for rc serves.
    std::string why = errbuf[0] != 0 ? errbuf : curl->easy_strerror(rc);
    if (resp.status == 0) return Fail(Errorf("{}: {}", what, why));
    // A success whose body was cut off is no reply; an error reply shows what arrived of its body.
    if (resp.status == 200) return Fail(Errorf("{}: reply cut off after {} bytes: {}", what, resp.body.size(), why));
  }
  return resp;
}

}  // namespace qelt::qeltclient::http
