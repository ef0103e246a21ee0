/*
 * Keeps an event stream to the hub open and turns its "data:" lines into nudges of a trigger.
 * StreamEvents reads the credentials, loads libcurl and calls streamOnce in a loop; streamOnce
 * drives one transfer on a multi handle, whose write callback feeds eventLineReader. The HTTP
 * status that streamOnce returns picks the pause before the next open. The log function is
 * process-wide state behind its own mutex.
 */
#include "qeltclient/events.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "base/format.h"
#include "qeltclient/http.h"
#include "safehttp/curl_api.h"

namespace qelt::qeltclient {

namespace {

std::mutex gLogfMu;
LogfFunc gLogf;

void logf(std::string_view line) {
  LogfFunc f;
  {
    // The function is copied out and called without the lock, so it may itself call SetLogf
    // without deadlocking.
    std::lock_guard<std::mutex> lk(gLogfMu);
    f = gLogf;
  }
  if (f) f(line);
}

// The state of one open stream, touched only by the thread that runs it.
struct StreamState {
  CURL* easy = nullptr;
  watch::Trigger* nudge = nullptr;
  long status = 0;
  bool checked = false;  // the status was looked at once the body began
  eventLineReader lines;
};

// libcurl takes a return other than len as a write error and ends the transfer, which is how both
// zero returns below close the stream.
size_t onStreamBody(char* data, size_t size, size_t n, void* user) {
  auto& s = *static_cast<StreamState*>(user);
  const size_t len = size * n;
  if (!s.checked) {
    s.checked = true;
    curlapi::Get().easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &s.status);
    if (s.status != 200) return 0;  // nothing of such a body is wanted
  }
  if (!s.lines.Feed(std::string_view(data, len), [&] { s.nudge->Send(); })) return 0;
  return len;
}

}  // namespace

// line_ carries an unfinished line from one chunk to the next: "da" and then "ta: x" with a line
// feed make one nudge, at the second call. With the line feed counted, 65535 bytes of text fit and
// 65536 do not.
bool eventLineReader::Feed(std::string_view chunk, const std::function<void()>& nudge) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    // The line with its line feed must fit in maxEventLine bytes; a partial line that already fills
    // them can never end in time.
    if (line_.size() + part.size() + 1 > maxEventLine) return false;
    line_.append(part);
    if (nl == std::string_view::npos) break;
    std::string_view l = line_;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.starts_with("data:")) nudge();
    line_.clear();
    chunk.remove_prefix(nl + 1);
  }
  return true;
}

void SetLogf(LogfFunc f) {
  std::lock_guard<std::mutex> lk(gLogfMu);
  gLogf = std::move(f);
}

long streamOnce(const Context& ctx, const credentials& creds, watch::Trigger& nudge) {
  const curlapi::Api* curl = &curlapi::Get();
  std::string base = creds.hub_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/v1/events";

  CURL* easy = curl->easy_init();
  CURLM* multi = curl->multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl->easy_cleanup(easy);
    if (multi != nullptr) curl->multi_cleanup(multi);
    return 0;
  }
  StreamState st;
  st.easy = easy;
  st.nudge = &nudge;
  curl_slist* hdrs = nullptr;
  hdrs = curl->slist_append(hdrs, ("Authorization: Bearer " + creds.token).c_str());
  hdrs = curl->slist_append(hdrs, "Accept: text/event-stream");
  curl->easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl->easy_setopt(easy, CURLOPT_HTTPHEADER, hdrs);
  curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, onStreamBody);
  curl->easy_setopt(easy, CURLOPT_WRITEDATA, &st);
  curl->multi_add_handle(multi, easy);

  {
    // Cancellation wakes the poll below at once; the registration ends before the handles go.
    auto reg = ctx.OnDone([curl, multi] { curl->multi_wakeup(multi); });
    int running = 1;
    while (running > 0 && !ctx.Done()) {
      if (curl->multi_perform(multi, &running) != CURLM_OK) break;
      if (running == 0) break;
      curl->multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  // A reply without a body never reaches onStreamBody, so its status, say of an empty 401, is read
  // here; it stays 0 when no reply came.
  if (!st.checked) curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &st.status);
  curl->multi_remove_handle(multi, easy);
  curl->easy_cleanup(easy);
  curl->multi_cleanup(multi);
  // libcurl does not copy the header list, so it is freed only once the easy handle is gone.
  curl->slist_free_all(hdrs);
  return st.status;
}

Status StreamEvents(const Context& ctx, const std::string& vaultDir, const std::shared_ptr<watch::Trigger>& nudge,
                    const StreamOptions& opts) {
  // Read once, before the loop: credentials changed on disk take effect only at a new call.
  QELT_ASSIGN_OR_RETURN(credentials creds, readCredentials(vaultDir));
  if (auto loaded = curlapi::Load(); !loaded) return Fail(Error::Wrap(loaded.error(), "hub event stream"));
  while (!ctx.Done()) {
    long status = streamOnce(ctx, creds, *nudge);
    // Tested before the status, so that a cancelled stream is neither logged nor retried.
    if (ctx.Done()) return Ok();
    auto pause = opts.RetryPause;
    if (status == 401 || status == 403 || status == 410) {
      pause = opts.RejectedPause;
      logf(fmt::format("qelt: hub rejected the event stream (status {}); token may be revoked, retrying in {}", status,
                       fmtx::Duration(pause)));
    }
    if (ctx.SleepFor(pause)) return Ok();
  }
  return Ok();
}

}  // namespace qelt::qeltclient
