/*
 * Sends HTTP requests through libcurl while holding each connection to an address policy.
 * Client::Do checks the request, then runs one Transport::roundTrip per hop and follows redirects
 * itself, so that every hop is resolved, checked and stripped of headers afresh. roundTrip
 * resolves the host, applies the policy, pins curl to the first address and collects the answer
 * through callbacks that share one Exchange. Clients differ in which of three process-wide
 * transports they use; each transport has its own policy and connection pool. The resolver and
 * dial override in Network are process-wide state behind a mutex.
 */
#include "safehttp/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"
#include "safehttp/blocked_ip.h"
#include "safehttp/curl_api.h"

namespace qelt::safehttp {

// Appended directly to the refusal message in roundTrip, which is why it begins with a semicolon.
const std::string_view kModelEndpointHint =
    "; this looks like a model server on your own machine, so either pass the endpoint in the process "
    "environment / on the command line (operator input, allowed by default) or set "
    "QELT_ALLOW_PRIVATE_LLM_ENDPOINT=1 to allow a private endpoint that came from the config file or the web UI";

const Error ErrPlainHTTPCredentials = Error::New("credentials over plain http");

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kTLSTimeout = std::chrono::seconds(10);
constexpr auto kResponseHeaderTimeout = std::chrono::seconds(20);
constexpr long kMaxIdleConns = 10;
constexpr long kIdleConnTimeoutSeconds = 90;
constexpr int kMaxRequests = 3;  // the first request and two redirects

// Headers that carry a service key; dropped when a redirect changes host:port.
constexpr std::array<std::string_view, 4> kKeyHeaders = {"X-Api-Key", "Anthropic-Version", "X-Tamble-Key",
                                                         "X-Api-Token"};
// Headers dropped once a redirect leaves the first host name and the names under it.
constexpr std::array<std::string_view, 6> kSensitiveHeaders = {
    "Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization", "Proxy-Authenticate"};
// Headers that must never cross the network in the clear.
constexpr std::array<std::string_view, 6> kSecretHeaders = {"Authorization", "Proxy-Authorization", "Cookie",
                                                            "X-Api-Key",     "X-Tamble-Key",        "X-Api-Token"};

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void deleteHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return equalFold(kv.first, name); });
}

bool hasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return equalFold(kv.first, name); });
}

// The parts of a URL that the policy looks at.
struct URLParts {
  std::string url;       // normalised full URL
  std::string scheme;    // lower case
  std::string hostname;  // without brackets and port
  std::string hostPort;  // the host as written, with its port when the URL gives one
  std::string port;      // explicit or the scheme's default
};

// Parses raw, resolved against base when one is given, into the normalised parts the policy
// compares. Fails on anything that is not an absolute http or https URL with a host.
Result<URLParts> parseURL(const std::string& raw, const std::string* base) {
  QELT_ASSIGN_OR_RETURN(const curlapi::Api* curl, curlapi::Load());
  CURLU* u = curl->url();
  if (!u) return Fail("out of memory");
  struct Free {
    const curlapi::Api* curl;
    CURLU* u;
    ~Free() { curl->url_cleanup(u); }
  } free{curl, u};
  if (base) {
    if (curl->url_set(u, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return Fail(Errorf("parse {}", fmtx::Quote(*base)));
  }
  if (auto rc = curl->url_set(u, CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return Fail(Errorf("parse {}: {}", fmtx::Quote(raw), curl->url_strerror(rc)));
  }
  auto get = [&](CURLUPart part, unsigned flags, std::string& out) -> bool {
    char* v = nullptr;
    if (curl->url_get(u, part, &v, flags) != CURLUE_OK) return false;
    out = v;
    // curl allocated this string, so it goes back through curl's own free once copied.
    curl->free(v);
    return true;
  };
  URLParts p;
  if (!get(CURLUPART_URL, 0, p.url) || !get(CURLUPART_SCHEME, 0, p.scheme)) {
    return Fail(Errorf("parse {}: not an absolute URL", fmtx::Quote(raw)));
  }
  p.scheme = lower(p.scheme);
  if (p.scheme != "http" && p.scheme != "https") return Fail(Errorf("unsupported protocol scheme {}", fmtx::Quote(p.scheme)));
  std::string host;
  if (!get(CURLUPART_HOST, 0, host) || host.empty()) return Fail(Errorf("{}: no Host in request URL", fmtx::Quote(raw)));
  p.hostname = host;
  // An IPv6 host comes back in brackets; the resolver and the address checks need it bare, so
  // [::1] becomes ::1, while hostPort keeps the brackets.
  if (p.hostname.size() >= 2 && p.hostname.front() == '[') p.hostname = p.hostname.substr(1, p.hostname.size() - 2);
  std::string explicitPort;
  p.hostPort = host;
  if (get(CURLUPART_PORT, 0, explicitPort)) p.hostPort += ":" + explicitPort;
  get(CURLUPART_PORT, CURLU_DEFAULT_PORT, p.port);
  return p;
}

// Whether sub is parent or a name under it (IP addresses only match themselves).
bool domainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;
  // The character before the suffix must be a dot: api.example.com is under example.com, but
  // badexample.com is not.
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

std::mutex& networkMu() {
  static std::mutex mu;
  return mu;
}
Network& network() {
  static Network n;
  return n;
}
// Returns a copy, so that the lock is not held during a lookup and one hop keeps the same
// functions even if SetNetwork runs meanwhile.
Network currentNetwork() {
  std::lock_guard lk(networkMu());
  return network();
}

Error contextErr(const Context& ctx) { return ctx.Err(); }

}  // namespace

std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

// Hands back the previous functions, so that a caller can put them back later.
Network SetNetwork(Network n) {
  std::lock_guard lk(networkMu());
  return std::exchange(network(), std::move(n));
}

// Resolves host to its distinct addresses as text, in the order getaddrinfo gives them. Returns
// early with an error when ctx ends, although the lookup thread may still be running then.
Result<std::vector<std::string>> SystemResolve(const Context& ctx, const std::string& host) {
  {
    unsigned char buf[16];
    // A literal address needs no lookup and no thread, and comes back exactly as written.
    if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
      return std::vector<std::string>{host};
    }
  }
  // getaddrinfo cannot be interrupted: it runs on a thread of its own that owns its result through
  // the shared state, so a caller that gives up never leaves it writing into freed memory.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> addrs;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<std::string> out;
    for (auto* a = res; a; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      } else if (a->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    if (res) freeaddrinfo(res);
    // The lock is taken only after the blocking lookup; held during it, the lock would keep the
    // waiting caller from giving up.
    std::lock_guard lk(st->mu);
    st->rc = rc;
    st->addrs = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock lk(st->mu);
  const auto deadline = ctx.Deadline().value_or(Clock::time_point::max());
  if (!ctx.WaitUntil(lk, st->cv, deadline, [&] { return st->done; })) {
    // The wait can end through the context or through its deadline; a context error is wrapped as
    // the cause, and without one the lookup is reported as timed out.
    if (auto e = ctx.Err()) return Fail(Error::Wrap(e, fmt::format("lookup {}", host)));
    return Fail(Errorf("lookup {}: i/o timeout", host));
  }
  if (st->rc != 0) {
    const char* why = st->rc == EAI_NONAME || st->rc == EAI_NODATA ? "no such host" : gai_strerror(st->rc);
    return Fail(Errorf("lookup {}: {}", host, why));
  }
  return st->addrs;
}

// Reads the environment on each call. Case and surrounding blanks do not matter, so " Yes " allows
// it; an unset variable or any other word, such as "on", does not.
bool AllowPrivateLLMEndpoint() {
  const char* v = std::getenv("QELT_ALLOW_PRIVATE_LLM_ENDPOINT");
  if (!v) return false;
  const std::string s = lower(utf8::TrimSpace(v));
  return s == "1" || s == "true" || s == "yes";
}

// One transport: its address policy and its pool of idle connections (shared by every client on it).
class Transport {
 public:
  // Touches no libcurl yet: clients are made by commands that may never send a request.
  Transport(bool allowPrivate, std::string remedy) : allowPrivate_(allowPrivate), remedy_(std::move(remedy)) {}
  // The curl share keeps this object's address as its user data and locks its mutexes, so the
  // object must stay where it was made.
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The pointers are borrowed: what they point to must outlive the roundTrip call. A null body
  // means an empty one.
  struct Hop {
    std::string method;
    URLParts url;
    Headers header;
    const std::string* body;
    const std::string* admitAddr = nullptr;  // a loopback address:port let through the check
    const std::string* admitPort = nullptr;
    const std::string* caFile = nullptr;
  };
  // One request without redirects. deadline bounds the whole exchange.
  Result<Response> roundTrip(const Context& ctx, const Hop& hop, Clock::time_point deadline, size_t maxBody);

 private:
  // curl calls this before touching shared data of the given kind, from whichever thread is
  // running a transfer. lock and unlock must map a kind to the same mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Transport*>(self)->mu_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Transport*>(self)->mu_[data % kLocks].unlock(); }
  // The pool of connections and TLS sessions, made with the first request.
  CURLSH* share(const curlapi::Api* curl) {
    // Clients on several threads may send the first request at once; only one of them creates the
    // share, and the others wait until it is fully configured.
    std::call_once(shareOnce_, [&] {
      share_ = curl->share_init();
      curl->share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lock);
      curl->share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
      curl->share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl->share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl->share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share_;
  }

  static constexpr int kLocks = 16;
  bool allowPrivate_;
  // Text added to the end of a refusal to connect, telling the user how to allow the address; may
  // be empty.
  std::string remedy_;
  std::once_flag shareOnce_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mu_;
};

namespace {

// State of one transfer. It lives on the stack of roundTrip and is handed to the three callbacks
// below as their user pointer.
struct Exchange {
  CURL* h = nullptr;
  const Context* ctx = nullptr;
  size_t maxBody = 0;
  Response resp;
  bool gotHeaders = false;
  bool headerTimedOut = false;
  Clock::time_point start;
};

std::string_view statusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Receives one header line per call. Returning anything but the full length would make curl abort
// the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new header block, so headers of an interim answer such as 100 Continue
    // do not mix with those of the final one.
    x->resp.Header.clear();
    const auto sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the three characters after the first space give 404; a line
    // without a space gives status 0.
    x->resp.Status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    x->resp.StatusLine = std::string(rest);
    // HTTP/2 carries no reason phrase: use the standard one, as an HTTP/1 server would have sent.
    if (rest.size() == 3 && !line.starts_with("HTTP/1")) {
      // "HTTP/2 404" becomes the status line "404 Not Found"; a code that statusText does not know
      // stays a bare number.
      if (auto text = statusText(x->resp.Status); !text.empty()) x->resp.StatusLine += " " + std::string(text);
    }
  } else if (line.empty()) {
    // The blank line ends a header block. Interim 1xx blocks do not count, so the wait for the
    // real headers stays under the time limit in onProgress.
    if (x->resp.Status >= 200) x->gotHeaders = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    x->resp.Header.emplace_back(std::string(utf8::TrimSpace(line.substr(0, colon))),
                                std::string(utf8::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t total = size * n;
  // The inner min keeps the subtraction from wrapping. With a limit of 10, 8 bytes stored and 5
  // arriving, room is 2: two bytes are kept, Truncated is set, and the short return makes curl
  // stop with a write error that roundTrip turns into a success.
  const size_t room = x->maxBody - std::min(x->maxBody, x->resp.Body.size());
  const size_t take = std::min(total, room);
  x->resp.Body.append(data, take);
  if (take < total) {
    x->resp.Truncated = true;
    return take;  // ends the transfer; what was read within the limit is the body
  }
  return total;
}

// curl calls this regularly during a transfer, also while no data moves, which makes it the place
// to notice a cancelled context. A nonzero return aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->ctx->Done()) return 1;
  if (!x->gotHeaders) {
    curl_off_t sentAt = 0;  // microseconds from the start until the request began to go out
    // The time is zero until the request is about to go out; until then the connect limit applies
    // instead of the header limit.
    if (curlapi::Get().easy_getinfo(x->h, CURLINFO_PRETRANSFER_TIME_T, &sentAt) == CURLE_OK && sentAt > 0) {
      const auto waited = Clock::now() - x->start - std::chrono::microseconds(sentAt);
      if (waited > kResponseHeaderTimeout) {
        x->headerTimedOut = true;
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

// Runs in a fixed order: resolve, check the addresses, check for credentials in the clear, and
// only then create a curl handle. A refusal therefore happens before anything is sent to the
// target.
Result<Response> Transport::roundTrip(const Context& ctx, const Hop& hop, Clock::time_point deadline, size_t maxBody) {
  const Network net = currentNetwork();
  const auto now = Clock::now();
  if (now >= deadline) return Fail("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  // Resolve, check, pin: the connection goes to the first address, which passed the check.
  std::vector<std::string> addrs;
  {
    // The lookup gets the smaller of what is left of the whole exchange and the dial limit: with 3
    // seconds left it gets 3, with 60 left it gets 10.
    auto [dctx, cancel] = WithDeadline(ctx, std::min(deadline, now + kDialTimeout));
    auto got = net.resolve ? net.resolve(dctx, hop.url.hostname) : SystemResolve(dctx, hop.url.hostname);
    cancel();
    if (!got) {
      if (ctx.Done()) return Fail(contextErr(ctx));
      return Fail(got.error());
    }
    addrs = std::move(*got);
  }
  if (addrs.empty()) return Fail(Errorf("no addresses for {}", fmtx::Quote(hop.url.hostname)));
  if (!allowPrivate_) {
    // All addresses are checked although only the first is used, so a name that resolves to one
    // public and one private address is refused whatever their order.
    for (const auto& a : addrs) {
      if (!BlockedIP(a)) continue;
      const bool admitted = hop.admitAddr && !hop.admitAddr->empty() && LoopbackIP(a) && a == *hop.admitAddr && hop.url.hostname == a &&
                            hop.admitPort && hop.url.port == *hop.admitPort && addrs.size() == 1;
      if (!admitted) return Fail(Errorf("refusing to connect to non-public address {} (SSRF guard){}", a, remedy_));
    }
  }
  const std::string& first = addrs.front();
  if (hop.url.scheme == "http" && !LoopbackIP(first)) {
    for (const auto& name : kSecretHeaders) {
      if (!HeaderValue(hop.header, name).empty()) {
        return Fail(Error::WithCause(
            fmt::format("refusing to send the {} header over plain http to {}; use an https endpoint (plain http "
                        "carries credentials only to a loopback address)",
                        name, hop.url.hostPort),
            ErrPlainHTTPCredentials));
      }
    }
  }
  std::string dial = net.dialAddress ? net.dialAddress(first) : first;
  if (dial.find(':') != std::string::npos) dial = "[" + dial + "]";
  const std::string connectTo = fmt::format("::{}:{}", dial, hop.url.port);

  QELT_ASSIGN_OR_RETURN(const curlapi::Api* curl, curlapi::Load());
  CURL* h = curl->easy_init();
  if (!h) return Fail("out of memory");
  curl_slist* headers = nullptr;
  curl_slist* connect = curl->slist_append(nullptr, connectTo.c_str());
  struct Cleanup {
    const curlapi::Api* curl;
    CURL* h;
    // Pointers to the list heads, because headers is still null here and changes as entries are
    // appended below.
    curl_slist** headers;
    curl_slist** connect;
    ~Cleanup() {
      // The handle goes first, since it still refers to both lists.
      curl->easy_cleanup(h);
      curl->slist_free_all(*headers);
      curl->slist_free_all(*connect);
    }
  } cleanup{curl, h, &headers, &connect};

  for (const auto& [k, v] : hop.header) headers = curl->slist_append(headers, (k + ": " + v).c_str());
  // No headers of curl's own that the exchange did not ask for.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    // A name followed by a bare colon tells curl to leave out the header it would add itself, such
    // as the form Content-Type of a POST.
    if (!hasHeader(hop.header, name)) headers = curl->slist_append(headers, (std::string(name) + ":").c_str());
  }

  Exchange x;
  x.h = h;
  x.ctx = &ctx;
  x.maxBody = maxBody;
  x.start = now;
  char errbuf[CURL_ERROR_SIZE] = {};
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  // curl's connect timeout covers the TLS handshake too, so https gets both limits together, 20
  // seconds, and http gets 10.
  const auto connectLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
                                hop.url.scheme == "https" ? kDialTimeout + kTLSTimeout : kDialTimeout)
                                .count();

  curl->easy_setopt(h, CURLOPT_URL, hop.url.url.c_str());
  curl->easy_setopt(h, CURLOPT_CONNECT_TO, connect);
  curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Client::Do follows redirects. If curl did, the next host would skip the address check and the
  // dropping of headers.
  curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy also switches off the proxy environment variables; a proxy would open the
  // connection to the target itself, out of reach of the pinned address.
  curl->easy_setopt(h, CURLOPT_PROXY, "");
  curl->easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which a process with many threads requires.
  curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(h, CURLOPT_SHARE, share(curl));
  curl->easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxIdleConns);
  curl->easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnTimeoutSeconds);
  // At least 1, because curl takes 0 as no limit at all: a remainder of 0.4 ms rounds down to 0.
  curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, remaining)));
  curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, std::min<int64_t>(remaining, connectLimit))));
  curl->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (hop.caFile && !hop.caFile->empty()) curl->easy_setopt(h, CURLOPT_CAINFO, hop.caFile->c_str());
  curl->easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl->easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl->easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // Progress calls are off by default; without this onProgress would not run, and neither
  // cancellation nor the header limit would take effect.
  curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl->easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (hop.method == "GET") {
    curl->easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method == "POST") {
      curl->easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      // Replaces only the method word; the body options below still make curl send the request
      // like a POST, so a PUT or DELETE carries its body.
      curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    // The explicit size lets a body contain zero bytes. curl does not copy the data set below, so
    // the body must stay unchanged until the transfer ends.
    curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body ? hop.body->size() : 0));
    curl->easy_setopt(h, CURLOPT_POSTFIELDS, hop.body ? hop.body->data() : "");
  }

  const CURLcode rc = curl->easy_perform(h);
  // onBody caused this write error on purpose at the size limit, so the shortened body is a result
  // and not a failure.
  if (rc == CURLE_WRITE_ERROR && x.resp.Truncated) return std::move(x.resp);
  if (rc == CURLE_OK) return std::move(x.resp);
  // Tested before the curl code, because an abort from onProgress gives the same code for a
  // cancelled context and for late headers.
  if (ctx.Done()) return Fail(contextErr(ctx));
  if (x.headerTimedOut) return Fail("net/http: timeout awaiting response headers");
  // curl's limit was rounded down to whole milliseconds and can fire just before the deadline; the
  // 5 ms allowance still counts that as the overall timeout. An earlier timeout is reported below
  // as a failed dial.
  if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() >= deadline - std::chrono::milliseconds(5)) {
    return Fail(x.gotHeaders ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                             : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT) {
    const std::string target = fmt::format("{}:{}", dial, hop.url.port);
    return Fail(Errorf("dial tcp {}: {}", target,
                       rc == CURLE_OPERATION_TIMEDOUT ? "i/o timeout" : "connect: connection refused"));
  }
  // The error buffer has the more specific text but can be empty, in which case the general text
  // for the code is used.
  return Fail(Error::New(errbuf[0] ? std::string(errbuf) : std::string(curl->easy_strerror(rc))));
}

Client newClient(std::shared_ptr<Transport> t, std::chrono::milliseconds timeout) {
  Client c;
  c.transport_ = std::move(t);
  c.timeout_ = timeout;
  return c;
}

namespace {

// Created once and never destroyed: clients may outlive static destruction on other threads.
std::shared_ptr<Transport> publicTransport() {
  static auto* t = new std::shared_ptr<Transport>(std::make_shared<Transport>(false, ""));
  return *t;
}
std::shared_ptr<Transport> publicLLMTransport() {
  static auto* t = new std::shared_ptr<Transport>(std::make_shared<Transport>(false, std::string(kModelEndpointHint)));
  return *t;
}
std::shared_ptr<Transport> operatorLLMTransport() {
  static auto* t = new std::shared_ptr<Transport>(std::make_shared<Transport>(true, ""));
  return *t;
}

// "Post" for POST: the operation word of a failed exchange.
std::string opWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  out += lower(method.substr(1));
  return out;
}

}  // namespace

// Sends req and follows up to two redirects, each hop through the same transport. Errors carry the
// operation and the URL that failed; an HTTP error status is returned as a normal response.
Result<Response> Client::Do(const Context& ctx, const Request& req, size_t maxBody) const {
  const std::string op = opWord(req.Method.empty() ? "GET" : req.Method);
  auto fail = [&](const std::string& url, const Error& cause) {
    return Fail(Error::Wrap(cause, fmt::format("{} {}", op, fmtx::Quote(url))));
  };
  auto first = parseURL(req.URL, nullptr);
  if (!first) return fail(req.URL, first.error());
  // A line break in a header (a key pasted with its newline, say) would start another header.
  for (const auto& [k, v] : req.Header) {
    if (k.empty() || k.find_first_of("\r\n:") != std::string::npos) {
      return fail(req.URL, Errorf("net/http: invalid header field name {}", fmtx::Quote(k)));
    }
    if (v.find_first_of("\r\n") != std::string::npos) {
      return fail(req.URL, Errorf("net/http: invalid header field value for {}", fmtx::Quote(k)));
    }
  }
  // One deadline covers all hops: with a 30 second timeout and a first hop of 12 seconds, 18
  // remain for the rest.
  const auto deadline = Clock::now() + timeout_;
  std::vector<URLParts> via;
  Transport::Hop hop{req.Method.empty() ? "GET" : req.Method, *first, req.Header, &req.Body, &admitAddr_, &admitPort_,
                     &caFile_};
  // Once set it stays set, so after going from the first host to a foreign one and back,
  // Authorization and the cookies are still withheld.
  bool stripSensitive = false;
  for (;;) {
    if (auto e = ctx.Err()) return fail(hop.url.url, e);
    auto resp = transport_->roundTrip(ctx, hop, deadline, maxBody);
    if (!resp) return fail(hop.url.url, resp.error());
    via.push_back(hop.url);
    const int st = resp->Status;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    const std::string loc = HeaderValue(resp->Header, "Location");
    // A redirect status without a Location, or on a client that does not follow redirects, is
    // handed to the caller as it is.
    if (!redirect || loc.empty() || !followRedirects_) {
      resp->URL = hop.url.url;
      return resp;
    }
    auto next = parseURL(loc, &hop.url.url);
    if (!next) return fail(loc, next.error());
    // via already includes the hop just answered, so the third response fails here if it redirects
    // again, and no fourth request goes out.
    if (static_cast<int>(via.size()) >= kMaxRequests) {
      return fail(loc, Error::New(fmt::format("stopped after {} redirects", kMaxRequests)));
    }
    // Starts from the caller's headers and not from those of the last hop, so the rules below
    // decide anew what each hop may carry.
    Transport::Hop nh{hop.method, *next, req.Header, hop.body, &admitAddr_, &admitPort_, &caFile_};
    // These three turn a POST into a GET without a body; 307 and 308 repeat the method and the
    // body.
    if (st == 301 || st == 302 || st == 303) {
      if (nh.method != "GET" && nh.method != "HEAD") nh.method = "GET";
      nh.body = nullptr;
      deleteHeader(nh.header, "Content-Type");
      deleteHeader(nh.header, "Content-Length");
    }
    // Compared with the first host, not the previous one: example.com to api.example.com keeps
    // Authorization, but a redirect from api.example.com up to example.com loses it.
    if (!domainOrSubdomain(lower(next->hostname), lower(first->hostname))) stripSensitive = true;
    if (stripSensitive) {
      for (auto name : kSensitiveHeaders) deleteHeader(nh.header, name);
    }
    // Stricter than the rule above, since the port counts too: a move from h to h:8443 drops the
    // service keys but keeps Authorization. A later hop back to the first host and port carries
    // the keys again.
    if (next->hostPort != first->hostPort) {
      for (auto name : kKeyHeaders) deleteHeader(nh.header, name);
    }
    hop = std::move(nh);
  }
}

// Resolves the URL's host without connecting and returns the first non-public address, or an empty
// string when there is none. The result pins nothing: a later request resolves the name again and
// does its own check.
Result<std::string> FirstBlockedAddress(const Context& ctx, const std::string& url) {
  QELT_ASSIGN_OR_RETURN(auto u, parseURL(url, nullptr));
  const Network net = currentNetwork();
  auto [dctx, cancel] = WithTimeout(ctx, kDialTimeout);
  auto addrs = net.resolve ? net.resolve(dctx, u.hostname) : SystemResolve(dctx, u.hostname);
  cancel();
  if (!addrs) return Fail(addrs.error());
  if (addrs->empty()) return Fail(Errorf("no addresses for {}", fmtx::Quote(u.hostname)));
  for (const auto& a : *addrs) {
    if (BlockedIP(a)) return a;
  }
  return std::string();
}

Client NewClient(std::chrono::milliseconds timeout) { return newClient(publicTransport(), timeout); }

Client LLMClient(std::chrono::milliseconds timeout) {
  // The environment is consulted when the client is made; a client keeps the transport chosen
  // then, even if the variable changes.
  return newClient(AllowPrivateLLMEndpoint() ? operatorLLMTransport() : publicLLMTransport(), timeout);
}

// Uses the transport that skips the address check altogether, so private addresses pass as well as
// loopback; the plain http rule for credentials still holds.
Client LoopbackAllowed(std::chrono::milliseconds timeout) { return newClient(operatorLLMTransport(), timeout); }

Client OperatorLLMClient(std::chrono::milliseconds timeout) { return LoopbackAllowed(timeout); }

}  // namespace qelt::safehttp
