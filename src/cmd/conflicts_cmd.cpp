// qelt conflicts [list|diff|resolve]: review and end the sync conflicts parked beside their notes.
//
//   conflicts [vault] / list [vault]   the parked siblings and what each one's note looks like now;
//   diff <sibling> [vault]             the parked version (mine) against the current note (base);
//   resolve <sibling> --keep-base      drop the parked version, keep the note;
//   resolve <sibling> --take-mine      write the parked version over the note and push it in one
//                                      sync round, then say exactly what reached the hub.
// Every file change goes through the no-clobber steps of cmd/resolution_steps.h. Names taken from
// file names or the hub are made terminal-safe before they are printed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "cmd/commands.h"
#include "cmd/conflicts.h"
#include "cmd/resolution_steps.h"
#include "index/oneshot_reconcile.h"
#include "merge/merge.h"
#include "shellpath/shellpath.h"
#include "textdiff/textdiff.h"
#include "vault/walk.h"

namespace qelt::cmd {

// Lists parked siblings by comparing each with its note, and ends a conflict in one of two ways.
// Diff and resolve first pass the argument through validateSibling, which yields the absolute and
// vault-relative paths that later steps use. A resolve reads the note once and hands those bytes
// on, so that later steps can tell whether it changed meanwhile. Take-mine writes the note, syncs,
// classifies the round from its Summary and removes the sibling only at the very end; each earlier
// exit leaves that removal undone. The receipt functions only build lines, and the run functions
// print them.
const Error errTakeMineDeferred = Error::New("the resolved note was deferred by the bounded sync round");
// This is a reference, not a second error, so the errors::Is test for errConflictInputChanged in
// runTakeMine also catches a change that syncTakeMine detects.
const Error& errTakeMineChangedDuringSync = errConflictInputChanged;

namespace {

using textdiff::Sanitize;

// The casts to unsigned char are needed because std::isspace is undefined for negative values,
// which bytes of UTF-8 text can be. Blank input gives an empty string.
std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The sentinel's text, then ": " and the detail, still found as the sentinel.
Error wrapSentinel(const Error& sentinel, const std::string& detail) {
  return Error::WithCause(sentinel.Message() + ": " + detail, sentinel);
}


// Base stays empty when no note path can be derived from the sibling's name; such rows sort first
// and are printed as "(unknown base)".
struct conflictRow {
  std::string Sibling, Base, User, Date, Status;
};

// Reads every sibling and its note in full to compare them. A file that cannot be read becomes a
// status on its row instead of ending the listing; only a bad root or a failed walk does that.
Status listConflicts(const std::string& vault, bool asJSON, std::ostream& out) {
  QELT_TRY(vault::RequireRoot(vault));
  auto walked = vault::WalkConflictSiblings(vault);
  if (walked.err) return Fail(walked.err);
  std::vector<conflictRow> rows;
  for (const auto& p : walked.paths) {
    conflictRow r;
    // The path is made relative to the vault first because the base derived from it is joined to
    // the vault again below.
    r.Sibling = path::Rel(vault, p).value_or(p);
    auto [user, date] = siblingMeta(r.Sibling);
    r.User = user;
    r.Date = date;
    auto base = merge::BasePath(r.Sibling);
    if (!base) {
      r.Status = "orphan (unparseable name; no base to restore to, delete or rename by hand)";
    } else {
      r.Base = *base;
      auto baseBytes = fileutil::ReadFile(path::Join({vault, *base}));
      // Absence is kept apart from other read errors: only a note known to be missing is described
      // as one that take-mine restores.
      if (!baseBytes && errors::Is(baseBytes.error(), fileutil::ErrNotExist)) {
        r.Status = "base missing (take-mine restores it)";
      } else if (!baseBytes) {
        r.Status = "base unreadable: " + baseBytes.error().Message();
      } else if (auto mine = fileutil::ReadFile(p); !mine) {
        // Not "identical to base" beside an empty note: dropping an unread sibling could lose it.
        r.Status = "sibling unreadable: " + mine.error().Message();
      } else if (*mine == *baseBytes) {
        r.Status = "identical to base (safe to drop: resolve --keep-base)";
      } else {
        r.Status = "base present (diff, then resolve)";
      }
    }
    rows.push_back(std::move(r));
  }
  // Sorting by note first puts several siblings of one note next to each other; the sibling path
  // then fixes their order.
  std::stable_sort(rows.begin(), rows.end(), [](const conflictRow& a, const conflictRow& b) {
    if (a.Base != b.Base) return a.Base < b.Base;
    return a.Sibling < b.Sibling;
  });

  // This branch comes before the check for no rows, so JSON output is an empty array in that case
  // and not the sentence meant for people.
  if (asJSON) {
    json::Writer w;
    w.BeginArray();
    for (const auto& r : rows) {
      w.BeginObject();
      w.Key("sibling").String(Sanitize(r.Sibling));
      w.Key("base").String(Sanitize(r.Base));
      w.Key("user").String(Sanitize(r.User));
      w.Key("date").String(Sanitize(r.Date));
      w.Key("status").String(Sanitize(r.Status));
      w.EndObject();
    }
    w.EndArray();
    out << json::Indent(w.str(), "", "  ") << "\n";
    out.flush();
    return Ok();
  }
  if (rows.empty()) {
    out << "no local conflicts. (curator activity across the team: qelt curator log)\n";
    out.flush();
    return Ok();
  }
  out << fmt::format("{} local conflict(s):\n", rows.size());
  int n = 0;
  for (const auto& r : rows) {
    out << fmt::format("  {}. {}\n", ++n, r.Base.empty() ? "(unknown base)" : Sanitize(r.Base));
    out << fmt::format("     mine: {} ({}, {})\n", Sanitize(r.Sibling), orNA(Sanitize(r.User)), orNA(Sanitize(r.Date)));
    out << fmt::format("     {}\n", Sanitize(r.Status));
  }
  out << "next: qelt conflicts diff <sibling>  then  qelt conflicts resolve <sibling> --keep-base|--take-mine\n";
  out.flush();
  return Ok();
}

struct validSibling {
  std::string absSibling, absBase, relBase;
};

// Turns the user's argument into checked paths, or refuses it. The checks on location and reserved
// folders use the path relative to the vault, so they run after the choice between current folder
// and vault is settled.
Result<validSibling> validateSibling(const std::string& vault, const std::string& arg) {
  QELT_ASSIGN_OR_RETURN(std::string absVault, path::Abs(vault));
  QELT_ASSIGN_OR_RETURN(std::string absArg, path::Abs(arg));
  auto outside = [](const Result<std::string>& r) {
    // Only ".." itself or a leading "../" climbs out; a file name that merely begins with two dots
    // is still inside.
    return !r || path::IsAbs(*r) || *r == ".." || r->starts_with("../");
  };
  auto rel = path::Rel(absVault, absArg);
  // `conflicts list` prints siblings relative to the vault. A relative argument is taken from the
  // current folder first; when that names nothing inside the vault, it is taken from the vault,
  // so a listed name works from anywhere.
  if (!path::IsAbs(arg)) {
    const std::string fromVault = path::Join({absVault, arg});
    struct stat st{};
    const bool cwdNames = !outside(rel) && ::lstat(absArg.c_str(), &st) == 0;
    // The vault reading wins when the first reading lies outside the vault, or lies inside but
    // names nothing while the vault one exists. With vault /v and current folder /home, a/x.md
    // first gives ../home/a/x.md, which is outside, so /v/a/x.md is used. If neither file exists
    // and the first reading was inside, it stays, and the later read reports the missing file.
    if (!cwdNames && (outside(rel) || ::lstat(fromVault.c_str(), &st) == 0)) {
      absArg = fromVault;
      rel = path::Rel(absVault, absArg);
    }
  }
  // Tested again because the switch to the vault may have changed rel: an argument that begins
  // with enough "../" still leads out when joined to the vault.
  if (outside(rel)) {
    return Fail(Errorf("{} is outside the vault {}", arg, vault));
  }
  // Compares whole path elements, so notes.git passes while .git is refused at any depth. For the
  // last element slash becomes rel->size(), which puts start one past the end and stops the loop.
  for (size_t start = 0; start <= rel->size();) {
    size_t slash = rel->find('/', start);
    if (slash == std::string::npos) slash = rel->size();
    std::string_view elem = std::string_view(*rel).substr(start, slash - start);
    if (elem == ".git" || elem == ".qelt") return Fail(Errorf("{} is in a reserved directory", arg));
    start = slash + 1;
  }
  // Checked before the base is derived, so that an ordinary note gets a different message from a
  // sibling whose name cannot be parsed.
  if (path::Base(arg).find(merge::kConflictMarker) == std::string::npos) {
    return Fail(Errorf("{} is not a sync-conflict sibling", arg));
  }
  auto base = merge::BasePath(*rel);
  if (!base) return Fail(Errorf("cannot reconstruct the base note path from {}", arg));
  return validSibling{absArg, path::Join({absVault, *base}), *base};
}

// The vault of a command whose first argument is the sibling.
std::string secondVault(const Args& args) { return vault::ResolveRoot(args.size() > 1 ? args[1] : "."); }

// args[0] exists because the command's RangeArgs(1, 2) rule refuses an empty argument list before
// this runs.
Status runDiff(Command& cmd, const Args& args, int context, bool full) {
  auto& out = cmd.OutOrStdout();
  const std::string vault = secondVault(args);
  QELT_TRY(vault::RequireRoot(vault));
  QELT_ASSIGN_OR_RETURN(validSibling v, validateSibling(vault, args[0]));
  QELT_ASSIGN_OR_RETURN(std::string mine, fileutil::ReadFile(v.absSibling));
  std::string base;
  bool baseExists = true;
  if (auto b = fileutil::ReadFile(v.absBase); b) {
    base = std::move(*b);
  } else if (errors::Is(b.error(), fileutil::ErrNotExist)) {
    // base stays empty here, so the parked text is compared with nothing and shows up as added
    // lines.
    baseExists = false;
  } else {
    return Fail(b.error());
  }
  if (!merge::IsText(mine) || (!base.empty() && !merge::IsText(base))) {
    return Fail("refusing to diff: one side is binary or oversize");
  }
  // Any spelling of the argument will do, since siblingMeta looks only at the file name.
  auto [user, date] = siblingMeta(args[0]);
  out << fmt::format("--- base (current team/curator version: {})\n", Sanitize(v.relBase));
  out << fmt::format("+++ mine (your parked version, {} {})\n", orNA(Sanitize(user)), orNA(Sanitize(date)));
  if (!baseExists) out << "note: the base note was deleted on the hub; resolve --take-mine would resurrect it.\n";
  // The note is the old side and the parked version the new one, so added lines are what take-mine
  // would bring in. A context of zero or less falls back to 3.
  std::string rendered = textdiff::Unified(
      base, mine, textdiff::Options{.Context = context > 0 ? context : 3, .Full = full, .Color = colorEnabled()});
  if (rendered.empty()) {
    out << "(no differences: your version matches the current note; resolve --keep-base to drop the sibling)\n";
  } else {
    out << rendered;
  }
  out.flush();
  return Ok();
}

// Drops the sibling without writing the note. baseBytes is the note as runResolve read it, passed
// on so that the removal step can compare it with what is there now.
Status runKeepBase(std::ostream& out, const std::string& arg, const validSibling& v, bool baseExisted,
                   const std::string& baseBytes) {
  if (!baseExisted) {
    return Fail(Errorf("base note {} does not exist: keeping it would lose your only copy. Use --take-mine to "
                       "restore it",
                       v.relBase));
  }
  struct stat st{};
  // stat follows symbolic links, so the target's type counts. If stat fails, the code goes on to
  // the read below, which tells a missing sibling from a real error.
  if (::stat(v.absSibling.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Fail(Errorf("{} is not a regular file", arg));
  }
  auto mine = fileutil::ReadFile(v.absSibling);
  if (!mine && isPlainNotFound(mine.error())) {
    out << "already resolved (sibling gone)." << std::endl;
    return Ok();
  }
  if (!mine) return Fail(mine.error());
  if (auto st2 = removeConflictSiblingIfUnchanged(v.absSibling, v.absBase, *mine, baseBytes); !st2) {
    // The sibling can vanish between the read and the removal, for instance through a second
    // resolve. That is the wanted end state, so it counts as success.
    if (isPlainNotFound(st2.error())) {
      out << "already resolved (sibling gone)." << std::endl;
      return Ok();
    }
    return st2;
  }
  out << fmt::format("resolved {}: kept the current note, dropped your parked version.", v.relBase) << std::endl;
  return Ok();
}

// Despite its name, a failure is both printed and returned. After a finished resolve it becomes
// the command's result; after an earlier error the callers join it to that error.
Status reindexBestEffort(const Context& ctx, const std::string& vault, std::ostream& out) {
  Status st = index::reconcileOneShotThroughOwner(ctx, vault, "qelt conflicts resolve");
  if (!st) {
    out << fmt::format("index stale: the conflict-resolution file state is durable, but the owning writer did not "
                       "make it queryable: {}",
                       fmtx::ErrorText(st.error()))
        << std::endl;
  }
  return st;
}

void printLines(std::ostream& out, const std::vector<std::string>& lines) {
  for (const auto& l : lines) out << l << '\n';
  out.flush();
}

// The order matters: read the sibling, replace the note, sync, discard the capture, judge the
// round, and only then remove the sibling. Until that last step the user's version still has its
// parked copy, so a failed push can be retried with the same command.
Status runTakeMine(Command& cmd, const std::string& vault, const std::string& arg, const validSibling& v,
                   bool baseExisted, const std::string& baseBytes) {
  auto& out = cmd.OutOrStdout();
  QELT_ASSIGN_OR_RETURN(std::string mine, fileutil::ReadFile(v.absSibling));
  out << fmt::format("taking your version for {}. note: this overwrites the current note (which may be a "
                     "curator/teammate merge); if it advanced, sync will re-park your version safely.",
                     Sanitize(v.relBase))
      << std::endl;
  // Both the bytes and baseExisted are passed because an empty note and a missing one have the
  // same empty baseBytes. An error here returns before any sync starts.
  QELT_ASSIGN_OR_RETURN(std::optional<resolutionCapture> oldBase,
                        replaceBaseIfUnchanged(v.absBase, baseBytes, baseExisted, mine));

  qeltclient::Summary sum;
  Status synced = syncTakeMine(vault, v.absBase, v.relBase, mine,
                               [](const std::string& d) { return qeltclient::SyncVault(d); }, &sum);
  // Runs even when the sync failed, so the capture is dealt with on both paths; the two results
  // are judged together below.
  Status discarded = discardResolutionCapture(oldBase);
  if (!synced || !discarded) {
    Error err = synced && !discarded ? discarded.error()
                : !synced && discarded ? synced.error()
                                       : Error::Join({synced.error(), discarded.error()});
    // Also true for an error that wraps or joins this sentinel, so a note found altered after the
    // sync takes this branch. A deferred note does not match by itself and goes to the other one.
    if (errors::Is(err, errConflictInputChanged)) {
      out << fmt::format("a conflict-resolution file changed after Qelt observed it, so Qelt cannot claim that your "
                         "parked bytes were what landed: {}",
                         fmtx::ErrorText(err))
          << '\n';
      out << fmt::format("your parked version is KEPT at {}; review the new base, then re-run resolve --take-mine if "
                         "it should still win.",
                         arg)
          << std::endl;
    } else {
      out << fmt::format("base written, but the push failed: {}", fmtx::ErrorText(err)) << '\n';
      out << fmt::format("your parked version is KEPT at {}; re-run resolve --take-mine when the hub is reachable.", arg)
          << std::endl;
    }
    // The note was already replaced on disk, so the index has to catch up even though the command
    // fails.
    Status re = reindexBestEffort(cmd.Context(), vault, out);
    return Fail(re ? err : Error::Join({err, re.error()}));
  }
  // syncTakeMine returns Ok for a refused or re-parked note, so both outcomes must be sorted out
  // here, before the sibling is removed.
  if (takeMineRejected(v.relBase, sum)) {
    printLines(out, takeMineRejectedReceipt(v.relBase, arg, sum));
    Status re = reindexBestEffort(cmd.Context(), vault, out);
    Error refused = Errorf("the hub refused {}, so nothing was pushed and your parked version was kept", v.relBase);
    return Fail(re ? refused : Error::Join({refused, re.error()}));
  }
  // A re-parked version is not treated as an error: the result is that of the reindex. The removal
  // below is skipped.
  if (takeMineReConflicted(v.relBase, sum)) {
    printLines(out, takeMineReConflictedReceipt(v.relBase, sum));
    return reindexBestEffort(cmd.Context(), vault, out);
  }
  // mine is passed for both files because after a successful take the note must hold the same
  // bytes as the sibling. A sibling that is already gone is accepted.
  if (auto st = removeConflictSiblingIfUnchanged(v.absSibling, v.absBase, mine, mine);
      !st && !isPlainNotFound(st.error())) {
    return st;
  }
  printLines(out, takeMineReceipt(v.relBase, sum));
  return reindexBestEffort(cmd.Context(), vault, out);
}

Status runResolve(Command& cmd, const Args& args, bool keepBase, bool takeMine) {
  // Equality covers both wrong uses at once: neither flag given, or both.
  if (keepBase == takeMine) return Fail("choose exactly one of --keep-base or --take-mine");
  const std::string vault = secondVault(args);
  QELT_TRY(vault::RequireRoot(vault));
  QELT_ASSIGN_OR_RETURN(validSibling v, validateSibling(vault, args[0]));
  std::string baseBytes;
  bool baseExisted = true;
  if (auto b = fileutil::ReadFile(v.absBase); b) {
    baseBytes = std::move(*b);
  } else if (errors::Is(b.error(), fileutil::ErrNotExist)) {
    // Not an error yet: keep-base refuses a missing note, while take-mine can recreate it. Any
    // other read error stops both.
    baseExisted = false;
  } else {
    return Fail(b.error());
  }
  if (keepBase) return runKeepBase(cmd.OutOrStdout(), args[0], v, baseExisted, baseBytes);
  return runTakeMine(cmd, vault, args[0], v, baseExisted, baseBytes);
}

constexpr const char* kConflictsLong =
    "When a true conflict happens, the hub version is kept at the note's path and your overwrite is parked in a "
    "*.sync-conflict sibling. These commands let you review your parked version against the current note (which "
    "may be a curator merge) and either keep the current note or take yours.";

std::unique_ptr<Command> conflictsListCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "list [vault]",
      .short_help = "List parked sync-conflict siblings and their status",
      .args = MaximumNArgs(1),
  });
  // The flag's storage is read through the pointer when the command runs, not when the lambda is
  // built.
  bool* asJSON = c->Flags().Bool("json", false, "emit rows as JSON");
  c->run = [asJSON](Command& cmd, const Args& args) { return listConflicts(vaultArg(args), *asJSON, cmd.OutOrStdout()); };
  return c;
}

std::unique_ptr<Command> conflictsDiffCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "diff <sibling> [vault]",
      .short_help = "Show your parked version (mine) against the current note (base)",
      .args = RangeArgs(1, 2),
  });
  int* context = c->Flags().Int("context", 3, "lines of context around a change");
  bool* full = c->Flags().Bool("full", false, "show the whole note, not just changed regions");
  c->run = [context, full](Command& cmd, const Args& args) { return runDiff(cmd, args, *context, *full); };
  return c;
}

std::unique_ptr<Command> conflictsResolveCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "resolve <sibling> --keep-base|--take-mine [vault]",
      .short_help = "Resolve a conflict: keep the current note, or take your parked version",
      .args = RangeArgs(1, 2),
  });
  // Both flags default to false, so leaving them out reaches runResolve as an equal pair and is
  // refused; no side is chosen silently.
  bool* keep = c->Flags().Bool("keep-base", false, "accept the current note (delete your parked sibling)");
  bool* take = c->Flags().Bool("take-mine", false, "overwrite the note with your parked version, then sync");
  c->run = [keep, take](Command& cmd, const Args& args) { return runResolve(cmd, args, *keep, *take); };
  return c;
}

}  // namespace

// Splits what follows the marker at dashes: the first field is the date, the last is dropped, and
// those between are joined again, since a user name may contain dashes. For example,
// 20260307-anna-lee-x1 gives four fields, then user anna-lee and date 2026-03-07.
std::pair<std::string, std::string> siblingMeta(std::string_view siblingPath) {
  std::string name = path::Base(siblingPath);
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  // The last marker counts, so a name that carries the marker twice is read from its newest
  // suffix.
  size_t at = name.rfind(merge::kConflictMarker);
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(name).substr(at + merge::kConflictMarker.size());
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dash = rest.find('-', start);
    if (dash == std::string_view::npos) {
      parts.push_back(rest.substr(start));
      break;
    }
    parts.push_back(rest.substr(start, dash - start));
    start = dash + 1;
  }
  // With two fields there is nothing between date and last field, so no user could be named.
  if (parts.size() <= 2) return {};
  std::string date(parts.front());
  // Only the length is checked; a first field of any other length is returned unchanged.
  if (date.size() == 8) date = date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
  std::string user;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (i > 1) user += "-";
    user += parts[i];
  }
  return {user, date};
}

std::string orNA(std::string_view s) { return trimSpace(s).empty() ? "?" : std::string(s); }

bool colorEnabled() {
  if (const char* nc = std::getenv("NO_COLOR"); nc != nullptr && *nc != '\0') return false;
  struct stat st{};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  // A pipe or a regular file is not a character device, so redirected diffs stay free of colour
  // codes.
  return S_ISCHR(st.st_mode);
}

namespace {

// Both sides are cleaned, so different spellings of one path still match.
bool inCleaned(std::string_view base, const std::vector<std::string>& list) {
  const std::string b = path::Clean(base);
  return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return path::Clean(p) == b; });
}

}  // namespace

bool takeMineDeferred(std::string_view base, const qeltclient::Summary& s) { return inCleaned(base, s.Deferred); }
bool takeMineRejected(std::string_view base, const qeltclient::Summary& s) { return inCleaned(base, s.Rejected); }

// Sorts the round's siblings by the note they belong to, and leans towards this note whenever that
// cannot be told. A wrong "ours" only keeps a sibling longer, while a wrong "others" would let
// runTakeMine go on to remove it.
RoundConflictsResult roundConflicts(std::string_view base, const qeltclient::Summary& s) {
  RoundConflictsResult r;
  if (s.Conflicts == 0) return r;
  // Fewer paths than conflicts means at least one is unnamed and could be this note. With
  // Conflicts at 2 and one path listed, that path goes to mine and ours is true; ours is true even
  // when no path is listed.
  if (static_cast<int>(s.ConflictSiblings.size()) < s.Conflicts) {
    r.mine = s.ConflictSiblings;
    r.ours = true;
    return r;
  }
  const std::string b = path::Clean(base);
  for (const auto& sib : s.ConflictSiblings) {
    auto sb = merge::BasePath(path::Clean(sib));
    // A sibling whose base cannot be derived is counted as this note's for the same reason.
    if (!sb || path::Clean(*sb) == b) {
      r.mine.push_back(sib);
    } else {
      r.others.push_back(sib);
    }
  }
  r.ours = !r.mine.empty();
  return r;
}

bool takeMineReConflicted(std::string_view base, const qeltclient::Summary& s) { return roundConflicts(base, s).ours; }

// The count is separate from the list because callers may pass the round's own conflict total;
// zero or less produces no lines.
std::vector<std::string> otherConflictLines(int n, const std::vector<std::string>& siblings) {
  std::vector<std::string> out;
  if (n <= 0) return out;
  out.push_back(fmt::format("  separately, {} OTHER note(s) conflicted in the same round and were re-parked (this is "
                            "not your note and does not change the outcome above); review them with `qelt conflicts "
                            "list`:",
                            n));
  for (const auto& s : siblings) out.push_back("    " + Sanitize(s));
  return out;
}

// runTakeMine gets here only after ruling out a conflict on this note, which is why all of
// s.Conflicts can be reported as other notes.
std::vector<std::string> takeMineReceipt(std::string_view base, const qeltclient::Summary& s) {
  std::vector<std::string> out;
  out.push_back(fmt::format("resolved {}: took your version and pushed it (HEAD {}).", Sanitize(base),
                            qeltclient::shortSHA(s.Head)));
  if (s.Remaining > 0) {
    out.push_back(fmt::format(
        "  the round was bounded: {} changed note(s) are still queued and NOT on the hub yet; {}. Run `qelt sync` "
        "again.",
        s.Remaining,
        s.Deferred.empty() ? "this note may be one of them because this Summary has no exact deferred-path list"
                           : "the resolved note was sent; the named deferred paths were not"));
  }
  for (auto& l : otherConflictLines(s.Conflicts, s.ConflictSiblings)) out.push_back(std::move(l));
  return out;
}

std::vector<std::string> takeMineReConflictedReceipt(std::string_view base, const qeltclient::Summary& s) {
  std::vector<std::string> out = s.HeadlineLines();
  auto rc = roundConflicts(base, s);
  out.push_back("the note advanced again, so your version was re-parked (no data lost):");
  for (const auto& sib : rc.mine) {
    // The path is quoted for the shell before it is made printable, so that the suggested command
    // can be pasted when the name contains spaces.
    out.push_back(fmt::format("  {}  (review: qelt conflicts diff {})", Sanitize(sib), Sanitize(shellpath::Quote(sib))));
  }
  for (auto& l : otherConflictLines(static_cast<int>(rc.others.size()), rc.others)) out.push_back(std::move(l));
  return out;
}

// siblingArg is shown as the user typed it, which matches the argument to use when resolve is run
// again.
std::vector<std::string> takeMineRejectedReceipt(std::string_view base, std::string_view siblingArg,
                                                 const qeltclient::Summary& s) {
  std::vector<std::string> out;
  out.push_back(fmt::format("the hub REFUSED {}: your version was NOT pushed and the team cannot see it (HEAD {}).",
                            Sanitize(base), qeltclient::shortSHA(s.Head)));
  out.push_back(
      "  a refusal means write access, not a merge: a viewer role, a folder ACL, the note's scope, a note that is too "
      "large or not text, or a path the hub does not accept (it takes .md notes under the vault, nothing hidden or "
      "reserved). Ask an admin for write access on this path.");
  out.push_back(fmt::format("  your version is KEPT in both places: at {} locally and in the parked sibling {}. "
                            "Nothing was deleted.",
                            Sanitize(base), siblingArg));
  out.push_back(
      "  the note stays queued as a local change, so every later `qelt sync` retries the push; re-run resolve "
      "--take-mine once the refusal is lifted to drop the sibling.");
  for (auto& l : otherConflictLines(s.Conflicts, s.ConflictSiblings)) out.push_back(std::move(l));
  return out;
}

// The caller must look at *out even after Ok, because refused and re-parked rounds return Ok too.
// *out is filled before the checks, so it is also set when they fail, but not when sync itself
// fails.
Status syncTakeMine(const std::string& vault, const std::string& absBase, const std::string& relBase,
                    std::string_view mine, const syncFunc& sync, qeltclient::Summary* out) {
  QELT_ASSIGN_OR_RETURN(qeltclient::Summary s, sync(vault));
  *out = s;
  // Checked first: a deferred note did not travel in this round, so comparing the local file would
  // prove nothing about the hub.
  if (takeMineDeferred(relBase, s)) {
    return Fail(wrapSentinel(errTakeMineDeferred, fmt::format("{} did not reach the hub; {} changed note(s) remain "
                                                              "queued",
                                                              relBase, s.Remaining)));
  }
  // In these two outcomes the note need not hold mine any more, so the comparison below does not
  // apply.
  if (takeMineRejected(relBase, s) || takeMineReConflicted(relBase, s)) return Ok();
  auto now = fileutil::ReadFile(absBase);
  if (!now) {
    return Fail(wrapSentinel(errTakeMineChangedDuringSync,
                             fmt::format("cannot verify the base after sync: {}", now.error().Message())));
  }
  // An edit made while the round ran could mean that other bytes were sent. Failing here makes
  // runTakeMine return before it removes the parked copy.
  if (*now != mine) return Fail(errTakeMineChangedDuringSync);
  return Ok();
}

std::unique_ptr<Command> conflictsCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "conflicts [vault]",
      .short_help = "List, diff, and resolve local sync-conflict siblings",
      .long_help = kConflictsLong,
      .args = MaximumNArgs(1),
  });
  // This flag is separate from the one on `list`: each command registers its own and its run
  // function reads only that one. Without a sub-command, `conflicts` does the same work as `list`.
  bool* asJSON = c->Flags().Bool("json", false, "emit rows as JSON");
  c->run = [asJSON](Command& cmd, const Args& args) { return listConflicts(vaultArg(args), *asJSON, cmd.OutOrStdout()); };
  c->AddCommand(conflictsListCmd());
  c->AddCommand(conflictsDiffCmd());
  c->AddCommand(conflictsResolveCmd());
  return c;
}

}  // namespace qelt::cmd
