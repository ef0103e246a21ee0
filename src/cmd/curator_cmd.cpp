// qelt curator log|show|accept: read what the hub's curator recorded about the conflicts it merged
// (or failed to merge). Read-only, locally and on the hub. Everything that came from the hub or a
// note is made terminal-safe before it is printed, but for the raw losing bytes of `show --loser`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "cmd/commands.h"
#include "cmd/conflicts.h"
#include "merge/merge.h"
#include "qeltclient/client.h"
#include "qeltclient/durable.h"
#include "qeltclient/sync_state.h"
#include "textdiff/textdiff.h"
#include "vault/sync_path.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

using textdiff::Sanitize;

// Serves three subcommands that turn curator jobs fetched from the hub into terminal text, JSON or
// raw bytes. The log path parses its status filter, walks the activity pages by cursor, and keeps
// a scan record beside the matches so that the output can say whether the list is complete. The
// show and accept paths share one step that checks the job id, resolves the vault and fetches that
// single job. Show then either writes the decoded losing bytes, explains a failure, or diffs those
// bytes against the note now in the vault, which is the only note content read locally. The
// factory at the end binds the flags to these functions.
constexpr int curatorLogScanCap = 2000;
constexpr int curatorLogFirstPage = 50;
const std::vector<std::string> curatorTerminalStatuses = {"failed", "resolved"};

// Tells how a walk ended, which the list of matches alone cannot. Exhausted means the hub had no
// further page, Capped means the walk gave up earlier, and both false means the limit was filled
// first.
struct curatorLogScan {
  // Counts the rows received from the hub, matching or not. A whole page is added before its rows
  // are looked at, so it can exceed the number of rows examined when the limit is reached inside a
  // page.
  int Scanned = 0;
  int Cap = 0;
  bool Capped = false;
  bool Exhausted = false;
};

using curatorActivityFetch = std::function<Result<qeltclient::CurationPage>(const std::string& cursor, int size)>;
using statusFilter = std::set<std::string>;  // empty: no filter

std::string lowerTrim(std::string_view s) {
  std::string out(utf8::TrimSpace(s));
  // The cast to unsigned char matters: std::tolower is undefined for a negative value, which a
  // plain char holding a non-ASCII byte can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits on commas and normalizes each part, so "failed, ,Resolved" gives the set {failed,
// resolved}. Empty parts are skipped, hence "" and "," both give the empty set, which means no
// filter. An unknown word fails the whole parse rather than being dropped, since dropping it could
// widen the search to every status.
Result<statusFilter> parseCuratorStatusFilter(std::string_view text) {
  statusFilter f;
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string part = lowerTrim(text.substr(start, comma - start));
    // Stepping past the comma also ends the loop: after the last part comma equals text.size(), so
    // start becomes one more than the size.
    start = comma + 1;
    if (part.empty()) continue;
    if (std::find(curatorTerminalStatuses.begin(), curatorTerminalStatuses.end(), part) ==
        curatorTerminalStatuses.end()) {
      return Fail(Errorf("unknown --status {}; the activity log holds terminal jobs only ({})", fmtx::Quote(part),
                         fmt::join(curatorTerminalStatuses, ", ")));
    }
    f.insert(part);
  }
  return f;
}

// Follows the hub's cursor page by page until the limit is filled, the history ends or the scan
// budget is spent. A failed fetch discards the matches gathered so far and returns the error. The
// scan argument is reset here, so nothing the caller put in it survives.
Result<std::vector<syncproto::CurationJob>> collectCuratorLog(const curatorActivityFetch& fetch, int limit, int maxScan,
                                                              const statusFilter& filter, curatorLogScan& scan) {
  if (limit <= 0) limit = 1;
  if (maxScan <= 0) maxScan = curatorLogScanCap;
  const int page = qeltclient::CurationActivityPageSize;
  // Bounds the number of requests too, because pages that are empty but carry a fresh cursor would
  // never use up maxScan. The extra one pays for the smaller first page of a filtered walk: with a
  // page of 200 and maxScan 2000, the sizes are 50, then nine times 200, then 150, which is 11
  // requests, and 10 + 0 + 1 = 11.
  const int allowed = maxScan / page + (maxScan % page != 0 ? 1 : 0) + 1;
  scan = curatorLogScan{.Cap = maxScan};
  std::vector<syncproto::CurationJob> matches;
  std::string cursor;
  int requests = 0;
  while (requests < allowed && scan.Scanned < maxScan) {
    // Without a filter each row is a match, so only the missing number is asked for. With a filter
    // the yield is unknown: the walk starts with a small page in case recent rows suffice, then
    // uses full pages.
    int size = filter.empty() ? limit - static_cast<int>(matches.size())
                              : (requests == 0 ? curatorLogFirstPage : page);
    // The last term keeps the request within the remaining scan budget. The size stays at least 1,
    // because the loop condition leaves budget over and a filled limit has already returned.
    size = std::min({size, page, maxScan - scan.Scanned});
    auto got = fetch(cursor, size);
    if (!got) return Fail(got.error());
    scan.Scanned += static_cast<int>(got->Jobs.size());
    for (auto& j : got->Jobs) {
      if (!filter.empty() && filter.count(j.status) == 0) continue;
      matches.push_back(std::move(j));
      // Returns with Capped and Exhausted both false: the caller got as many jobs as it asked for,
      // so no warning about older rows is due.
      if (static_cast<int>(matches.size()) >= limit) return matches;
    }
    // Tested before the budget is looked at again, so a history that ends exactly at maxScan rows
    // counts as exhausted and not as capped.
    if (got->NextCursor.empty()) {
      scan.Exhausted = true;
      return matches;
    }
    // A cursor that does not move would fetch the same page again and list its jobs twice, so the
    // walk ends here and is reported as capped.
    if (got->NextCursor == cursor) break;
    ++requests;
    cursor = got->NextCursor;
  }
  scan.Capped = true;
  return matches;
}

// Words an empty result according to how much was really searched. Only an exhausted walk may
// claim that no such job exists; a capped one must say that its answer covers just the scanned
// rows. With no filter the subject stays the plain "curator job".
std::vector<std::string> curatorLogEmptyLines(const statusFilter& filter, const curatorLogScan& scan) {
  if (scan.Scanned == 0 && !scan.Capped) return {"no curator activity yet."};
  std::string subject = "curator job";
  if (!filter.empty()) subject = fmt::format("curator job with status {}", fmt::join(filter, ","));  // set: sorted
  if (scan.Exhausted) {
    return {fmt::format("no {}: the walk reached the end of the hub's history ({} job(s) scanned).", subject,
                        scan.Scanned)};
  }
  std::vector<std::string> out{fmt::format(
      "no {} in the {} most recent job(s) scanned; that is not the same as no such job.", subject, scan.Scanned)};
  if (scan.Capped) {
    out.push_back(fmt::format("  the scan stopped at its {}-row ceiling, so older matching jobs may exist below it "
                              "(raise it with --max-scan).",
                              scan.Cap));
  }
  return out;
}

// Accepts surrounding space, one leading sign and decimal digits, and returns only positive ids:
// "+7" and "007" give 7, while "", "+", "-7", "0" and "7x" are refused. The error quotes the
// argument as typed, before trimming.
Result<int64_t> parseJobID(const std::string& arg) {
  std::string t(utf8::TrimSpace(arg));
  int64_t id = 0;
  bool ok = !t.empty();
  size_t i = 0;
  bool neg = false;
  if (ok && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    i = 1;
    ok = t.size() > 1;
  }
  for (; ok && i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') {
      ok = false;
      break;
    }
    int d = t[i] - '0';
    // Checks before multiplying, since signed overflow is undefined. With id 922337203685477580 a
    // next digit of 7 still passes, as (INT64_MAX - 7) / 10 is that same number and the result is
    // INT64_MAX; a digit of 8 lowers the bound by one and is refused.
    if (id > (INT64_MAX - d) / 10) {
      ok = false;
      break;
    }
    id = id * 10 + d;
  }
  if (!ok || neg || id <= 0) return Fail(Errorf("invalid job id {}", fmtx::Quote(arg)));
  return id;
}

// Zero is how an unset time arrives, so zero and negative values print as "unknown" instead of a
// date around 1970.
std::string whenStr(int64_t secs) {
  if (secs <= 0) return "unknown";
  return fmtx::FormatTime(std::chrono::system_clock::time_point(std::chrono::seconds(secs)), "2006-01-02 15:04");
}

// Cuts by bytes and does not clean the text, so callers pass the result through Sanitize. Shorter
// values come back whole.
std::string cut8(std::string_view s) { return s.empty() ? "(none)" : std::string(s.substr(0, 8)); }

std::string userOrNA(std::string_view user) { return orNA(Sanitize(user)); }

Status runLog(Command& cmd, const Args& args, int limit, int maxScan, const std::string& status, bool asJSON) {
  // Refused here because the walk would quietly turn such a value into its default of 2000 rows. A
  // limit below 1 is not refused; the walk raises it to 1.
  if (maxScan <= 0) return Fail("--max-scan must be at least 1");
  auto& out = cmd.OutOrStdout();
  QELT_ASSIGN_OR_RETURN(const std::string vault, existingVaultArg(args));
  QELT_ASSIGN_OR_RETURN(qeltclient::Client client, qeltclient::ClientForVault(vault));
  // Parsed before the walk starts, so a mistyped status costs no activity request.
  QELT_ASSIGN_OR_RETURN(statusFilter filter, parseCuratorStatusFilter(status));
  curatorLogScan scan;
  QELT_ASSIGN_OR_RETURN(
      std::vector<syncproto::CurationJob> jobs,
      collectCuratorLog([&](const std::string& cursor, int size) { return client.CurationActivityPage(cursor, size); },
                        limit, maxScan, filter, scan));
  // Only the job array goes to standard output, "[]" when nothing matched. The capped warning goes
  // to the error stream, so a program reading the output still gets valid JSON.
  if (asJSON) {
    std::string compact = "[";
    for (size_t i = 0; i < jobs.size(); ++i) compact += (i ? "," : "") + syncproto::Encode(jobs[i]);
    compact += "]";
    out << json::Indent(compact, "", "  ") << "\n";
    // Flushed before the warning, so that the two streams appear in this order when both go to one
    // terminal.
    out.flush();
    if (scan.Capped) {
      cmd.ErrOrStderr() << fmt::format("warning: the scan stopped at its {}-row ceiling after {} row(s); older jobs "
                                       "may exist below it (raise it with --max-scan).",
                                       scan.Cap, scan.Scanned)
                        << std::endl;
    }
    return Ok();
  }
  if (jobs.empty()) {
    for (const auto& l : curatorLogEmptyLines(filter, scan)) out << l << '\n';
    out.flush();
    return Ok();
  }
  if (filter.empty()) {
    out << fmt::format("{} curator job(s), newest first:\n", jobs.size());
  } else {
    out << fmt::format("{} matching curator job(s) of {} scanned, newest first:\n", jobs.size(), scan.Scanned);
  }
  for (const auto& j : jobs) {
    // A job without a resolution time falls back to its creation time, so the printed time can
    // mean either.
    const std::string when = whenStr(j.resolved_at != 0 ? j.resolved_at : j.created_at);
    // Only "failed" is singled out; a job with another status is printed in the merged layout.
    if (j.status == "failed") {
      out << fmt::format("  [{}] FAILED  {}  (conflict by {}, {})\n", j.id, Sanitize(j.path), userOrNA(j.user), when);
      if (!j.last_error.empty()) out << fmt::format("        reason: {}\n", Sanitize(j.last_error));
      out << fmt::format("        needs manual merge: qelt curator show {}\n", j.id);
    } else {
      out << fmt::format("  [{}] merged  {}  (conflict by {}, {})\n", j.id, Sanitize(j.path), userOrNA(j.user), when);
      out << fmt::format("        {} -> {}   review: qelt curator show {}\n", Sanitize(cut8(j.base_sha)),
                         Sanitize(cut8(j.resolved_head)), j.id);
    }
  }
  // Repeated after a non-empty list, because a list cut short by the ceiling looks just like a
  // complete one.
  if (scan.Capped) {
    out << fmt::format("  the scan stopped at its {}-row ceiling after {} row(s), so older jobs may exist below it "
                       "(raise it with --max-scan).\n",
                       scan.Cap, scan.Scanned);
  }
  out.flush();
  return Ok();
}

// Keeps the resolved vault root next to the job, so that the note is later read from the same
// vault whose client fetched the job.
struct fetchedJob {
  syncproto::CurationJob job;
  std::string vault;
};

// Needs at least one argument, which the RangeArgs(1, 2) of show and accept guarantees. The id is
// checked before a client is made, so a malformed one fails without asking the hub. The vault
// defaults to the current directory.
Result<fetchedJob> fetchJob(const Args& args) {
  QELT_ASSIGN_OR_RETURN(int64_t id, parseJobID(args[0]));
  std::string vault = vault::ResolveRoot(args.size() > 1 ? args[1] : ".");
  QELT_ASSIGN_OR_RETURN(qeltclient::Client client, qeltclient::ClientForVault(vault));
  QELT_ASSIGN_OR_RETURN(syncproto::CurationJob job, client.CurationJob(id));
  return fetchedJob{std::move(job), std::move(vault)};
}

// The most of the live note that is read: one byte past what a diff takes, so an oversize note is
// seen as oversize without reading all of it.
constexpr size_t kLiveNoteReadLimit = merge::MaxNoteBytes + 1;

// The hub-named note, read inside the vault only (a symbolic link out of it is refused as for a
// hub delta), as a regular file, at most kLiveNoteReadLimit bytes.
Result<std::string> readLiveNote(const std::string& vault, const std::string& rel) {
  QELT_ASSIGN_OR_RETURN(std::string abs, qeltclient::resolveInVault(vault, rel));
  int fd;
  do {
    // O_NONBLOCK is for a FIFO at the note's path: a plain read-only open would wait for a writer,
    // while this one returns and lets the file type check refuse it.
    fd = ::open(abs.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(fileutil::PathError("open", abs, errno));
  fileutil::Fd f(fd);
  struct stat st{};
  // Asks about the open descriptor and not the path, so the type checked belongs to the very file
  // that is read, even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) return Fail(fileutil::PathError("stat", abs, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", abs));
  std::string out;
  char buf[65536];
  // Loops because a read may return fewer bytes than asked for. The size requested shrinks with
  // what is already held, so the result never passes the limit.
  while (out.size() < kLiveNoteReadLimit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kLiveNoteReadLimit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fileutil::PathError("read", abs, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Decodes the losing version first, in every mode, so a job whose bytes do not decode fails even
// where they would not be printed. The rest depends on the loser flag and then on the job's
// status.
Status runShow(Command& cmd, const Args& args, bool loser) {
  auto& out = cmd.OutOrStdout();
  QELT_ASSIGN_OR_RETURN(fetchedJob f, fetchJob(args));
  const auto& j = f.job;
  auto decoded = qeltclient::base64Decode(j.incoming_b64);
  if (!decoded) return Fail(Error::Wrap(decoded.error(), "decode loser bytes"));
  // Comes before the status test, so the losing bytes can be recovered from merged jobs as well as
  // failed ones. Nothing else is written, which keeps a redirected file byte for byte the losing
  // version.
  if (loser) {
    out.write(decoded->data(), static_cast<std::streamsize>(decoded->size()));
    out.flush();
    // The flush above pushes the bytes out first, so a write error such as a full disk is seen
    // here and the command does not report success over a truncated recovery file.
    if (!out) return Fail("write standard output: write error");
    return Ok();
  }
  // Returns before the vault is touched: without a merge there is nothing to compare with.
  if (j.status == "failed") {
    out << fmt::format("job {} FAILED on {} (conflict by {}).\n", j.id, Sanitize(j.path), userOrNA(j.user));
    if (!j.last_error.empty()) out << fmt::format("reason: {}\n", Sanitize(j.last_error));
    out << "no merge happened: the note at this path is the raw winning version, not a merge.\n";
    out << fmt::format("recover the losing version for a hand-merge: qelt curator show {} --loser > recovered.md\n",
                       j.id);
    out.flush();
    return Ok();
  }
  // The path comes from the hub and is about to name a local file, so it is checked before the
  // vault is joined to it.
  if (!vault::SafeSyncPath(j.path)) {
    return Fail(Errorf("the hub returned an unsafe note path {}; refusing to read it", fmtx::Quote(j.path)));
  }
  auto live = readLiveNote(f.vault, j.path);
  if (!live) {
    // The cause names the hub's path too: terminal-safe as well, still found as itself.
    return Fail(Error::WithCause(fmt::format("read live note {} (run `qelt sync` first): {}", Sanitize(j.path),
                                             Sanitize(live.error().Message())),
                                 live.error()));
  }
  const std::string head = Sanitize(cut8(j.resolved_head));
  out << fmt::format("job {}: curator merged {} (conflict by {})\n", j.id, Sanitize(j.path), userOrNA(j.user));
  out << fmt::format("resolved at HEAD {}\n", head);
  out << "--- mine (the losing version)\n";
  out << fmt::format("+++ merged (the current note; may have advanced past {} if edited since)\n", head);
  // Both sides must pass. A live note over the size limit arrives cut at one byte past it, and
  // must not be diffed as if it were whole.
  if (merge::IsText(*decoded) && merge::IsText(*live)) {
    // The losing version is the old side and the live note the new one, matching the two header
    // lines above. An empty diff gets a sentence of its own, since bare headers would look like
    // missing output.
    std::string d = textdiff::Unified(*decoded, *live, textdiff::Options{.Color = colorEnabled()});
    out << (d.empty() ? std::string("(the current note is identical to the losing version)\n") : d);
  } else {
    out << "(cannot diff: one side is binary or oversize)\n";
  }
  out.flush();
  return Ok();
}

// Changes nothing in the vault or on the hub; the job is fetched only to tell a merged one from a
// failed one. A failed job is an error, so a script does not take it for an accepted merge.
Status runAccept(Command& cmd, const Args& args) {
  QELT_ASSIGN_OR_RETURN(fetchedJob f, fetchJob(args));
  if (f.job.status == "failed") {
    return Fail(Errorf("job {} failed; there is nothing to accept. See: qelt curator show {}", f.job.id, f.job.id));
  }
  cmd.OutOrStdout() << fmt::format(
                           "job {} merged {}; this merge is already in your vault (delivered by sync). Nothing to do.",
                           f.job.id, Sanitize(f.job.path))
                    << std::endl;
  return Ok();
}

constexpr const char* kCuratorLong =
    "The curator merges true conflicts on the hub and commits the result back, so the merged note arrives in "
    "everyone's vault via normal sync. These commands show that activity (log), the actual merge for one job "
    "(show), and acknowledge a merge already applied (accept). The hub stays AI-free; this only reads what it "
    "already recorded.";

}  // namespace

// Builds the parent command, which has no action of its own, and hands it the three subcommands.
std::unique_ptr<Command> curatorCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "curator",
      .short_help = "Review what the BYOAI sync-curator merged (and failed on) across the team",
      .long_help = kCuratorLong,
  });

  auto log = std::make_unique<Command>(CommandDef{
      .use = "log [vault]",
      .short_help = "List recent curator activity (resolved merges and failed jobs)",
      .args = MaximumNArgs(1),
  });
  int* limit = log->Flags().Int("limit", 50, "max MATCHING jobs to list (walked from the hub in pages of at most 200)");
  int* maxScan =
      log->Flags().Int("max-scan", curatorLogScanCap, "max raw activity rows to walk before stopping and saying so");
  std::string* status = log->Flags().String("status", "", "comma-separated filter: resolved,failed");
  bool* asJSON = log->Flags().Bool("json", false, "emit jobs as JSON");
  // Copies the flag pointers, not their values: the values are set when the command line is
  // parsed, after this function has returned, so they must be read inside the lambda.
  log->run = [=](Command& cmd, const Args& args) { return runLog(cmd, args, *limit, *maxScan, *status, *asJSON); };

  auto show = std::make_unique<Command>(CommandDef{
      .use = "show <id> [vault]",
      .short_help = "Show what the curator did for one job (merge diff, or recover a failed loser)",
      .args = RangeArgs(1, 2),
  });
  bool* loser = show->Flags().Bool("loser", false, "write the losing version's bytes to stdout (for a hand-merge)");
  show->run = [loser](Command& cmd, const Args& args) { return runShow(cmd, args, *loser); };

  auto accept = std::make_unique<Command>(CommandDef{
      .use = "accept <id> [vault]",
      .short_help = "Acknowledge a curator merge that is already in your vault (no-op)",
      .args = RangeArgs(1, 2),
      .run = runAccept,
  });

  c->AddCommand(std::move(log));
  c->AddCommand(std::move(show));
  c->AddCommand(std::move(accept));
  return c;
}

}  // namespace qelt::cmd
