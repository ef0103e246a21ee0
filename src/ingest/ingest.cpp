/*
 * Turns items pulled from a connector into markdown notes and keeps a time mark per connector so
 * that later pulls can ask for less. RunIncremental picks the start time, hands over to Run and
 * moves the mark only after a complete run. Run pulls once, orders the items, then cleans, names
 * and writes them one by one. Naming depends on a Batch that lives for a single run: its claims
 * and its look at the disk choose between the plain, legacy and disambiguated ids, so ordering has
 * to come before the first Render. The RFC 3339 parsers at the end share no state with this path.
 */
#include "ingest/ingest.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_tree.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "vault/create.h"
#include "vault/note.h"
#include "vault/note_write.h"

namespace qelt::ingest {

using namespace fileutil;
namespace {

// Six digest bytes give a suffix of 12 hex digits. Changing the count changes every disambiguated
// path, so notes already stored under such a name would no longer be found.
constexpr size_t fingerprintBytes = 6;
constexpr mode_t stateFileMode = 0600;
constexpr mode_t stateDirMode = 0700;
constexpr const char* stateFile = "ingest-state.json";

std::string today() { return fmtx::FormatTime(vault::Now(), "2006-01-02"); }

// A value of blanks only counts as empty, but a value that is kept is returned untrimmed.
std::string firstNonEmpty(std::string_view a, std::string_view b) {
  return utf8::TrimSpace(a).empty() ? std::string(b) : std::string(a);
}

// lstat does not follow links, so a dangling symlink still counts as an existing note. Any
// failure, not just a missing file, reads as absent.
bool existsAt(const std::string& root, const std::string& rel) {
  struct stat st;
  return ::lstat(path::Join({root, rel}).c_str(), &st) == 0;
}

}  // namespace

// A run of other characters only sets a flag, and the dash is written when the next kept character
// arrives; so there is never a leading, trailing or double dash. "Org/Repo#12" gives
// "org-repo-12". Bytes of non-ASCII characters act as separators, and an id made of nothing else
// gives "".
std::string legacySlugify(std::string_view s) {
  std::string out;
  bool dash = false;
  for (unsigned char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += static_cast<char>(c);
    } else {
      dash = true;
    }
  }
  return out;
}

std::string importedID(std::string_view name, std::string_view slug) { return fmt::format("{}-{}", name, slug); }

// The digest covers the raw id, not its slug, so ids that differ only in characters the slug loses
// still get different suffixes. It depends on nothing else, so the same item gets the same name in
// every run.
std::string disambiguatedID(std::string_view name, std::string_view externalID) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(externalID.data()), externalID.size(), digest);
  std::string hex;
  for (size_t i = 0; i < fingerprintBytes; ++i) hex += fmt::format("{:02x}", digest[i]);
  const std::string slug = vault::Slugify(externalID);
  // Without a slug the digest alone follows the name, which avoids an empty part between two
  // dashes.
  if (slug.empty()) return importedID(name, hex);
  return fmt::format("{}-{}-{}", name, slug, hex);
}

std::string importedPath(std::string_view name, std::string_view id) {
  return fmt::format("imported/{}/{}.md", name, id);
}

// In UTF-8 every byte of a non-ASCII character is 0x80 or more, so a byte test is enough and
// nothing has to be decoded.
bool ambiguousSlug(std::string_view externalID) {
  return std::any_of(externalID.begin(), externalID.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

void OrderForResolution(std::vector<Doc>& docs) {
  // The first item to claim a path keeps it, so the order here decides which one of a clashing
  // pair gets the suffix. The partition must be stable to keep the service's order within each
  // group.
  std::stable_partition(docs.begin(), docs.end(), [](const Doc& d) { return !ambiguousSlug(d.ExternalID); });
}

Result<std::string> renderDocAs(const std::string& connector, const std::string& id, const Doc& d) {
  vault::Frontmatter fm;
  fm.ID = id;
  fm.Type = vault::NoteType(std::string("note"));
  fm.Title = d.Title;
  const std::string day = today();
  // An item without a creation date is dated with the day of the import, and a later import of it
  // uses that later day.
  fm.When = firstNonEmpty(d.CreatedAt, day);
  fm.Created = fm.When;
  fm.Tags = vault::StringList{"imported", connector};
  fm.Author = d.Author;
  fm.Source = "import:" + connector;
  fm.SourceURL = d.SourceURL;
  fm.ImportedAt = day;
  QELT_ASSIGN_OR_RETURN(std::string yaml, vault::MarshalFrontmatter(fm));
  std::string out;
  out.reserve(yaml.size() + d.Title.size() + d.Body.size() + d.SourceURL.size() + 32);
  out += "---\n";
  out += yaml;
  // The closing fence must start on a line of its own, whether or not the YAML ends with a line
  // break.
  if (!yaml.empty() && yaml.back() != '\n') out += '\n';
  out += "---\n\n# ";
  out += d.Title;
  out += "\n\n";
  out += utf8::TrimSpace(d.Body);
  out += '\n';
  if (!d.SourceURL.empty()) {
    out += "\n[source](";
    out += d.SourceURL;
    out += ")\n";
  }
  return out;
}

namespace {

// The plain id, or the legacy id that an earlier import wrote the note under.
std::string candidateID(const std::string& name, const Doc& d, const Batch::Exists& exists) {
  const std::string plain = importedID(name, vault::Slugify(d.ExternalID));
  if (!exists) return plain;
  const std::string legacySlug = legacySlugify(d.ExternalID);
  if (!legacySlug.empty()) {
    const std::string legacy = importedID(name, legacySlug);
    // The legacy name is used only when its file is there and the plain one is not. Once a plain
    // note exists it wins, even if a legacy note lies beside it.
    if (legacy != plain && !exists(importedPath(name, plain)) && exists(importedPath(name, legacy))) return legacy;
  }
  return plain;
}

}  // namespace

Result<Batch::Rendered> RenderDocResolved(const std::string& connector, const Doc& d, const Batch::Exists& exists) {
  const std::string id = candidateID(connector, d, exists);
  QELT_ASSIGN_OR_RETURN(std::string text, renderDocAs(connector, id, d));
  return Batch::Rendered{importedPath(connector, id), std::move(text)};
}

Result<Batch::Rendered> Batch::claimDisambiguated(const Doc& d) {
  const std::string id = disambiguatedID(connector_, d.ExternalID);
  const std::string path = importedPath(connector_, id);
  // A path claimed by the same ExternalID is no clash: an item that appears twice in a pull
  // renders to the same path both times. Only a different id on this path is refused.
  if (auto it = claimed_.find(path); it != claimed_.end() && it->second != d.ExternalID) {
    return Fail(Errorf("ingest: {} and {} both resolve to {}; refusing to overwrite one import with the other",
                       fmtx::Quote(it->second), fmtx::Quote(d.ExternalID), path));
  }
  // The claim is recorded before rendering, so it stands even if the rendering fails.
  claimed_[path] = d.ExternalID;
  QELT_ASSIGN_OR_RETURN(std::string text, renderDocAs(connector_, id, d));
  return Rendered{path, std::move(text)};
}

Result<Batch::Rendered> Batch::Render(const Doc& d) {
  // An item that once had to be disambiguated keeps that name.
  if (exists_ && exists_(importedPath(connector_, disambiguatedID(connector_, d.ExternalID)))) {
    return claimDisambiguated(d);
  }
  const std::string id = candidateID(connector_, d, exists_);
  const std::string path = importedPath(connector_, id);
  // If "a" already holds the path and "b" resolves to it too, "b" moves to its digest name while
  // the claim of "a" stays untouched.
  if (auto it = claimed_.find(path); it != claimed_.end() && it->second != d.ExternalID) return claimDisambiguated(d);
  claimed_[path] = d.ExternalID;
  QELT_ASSIGN_OR_RETURN(std::string text, renderDocAs(connector_, id, d));
  return Rendered{path, std::move(text)};
}

std::string stripControls(std::string_view s, bool oneLine) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const utf8::Decoded dec = utf8::DecodeRune(s.substr(i));
    char32_t cp = dec.rune;
    const size_t n = static_cast<size_t>(dec.size);
    // The size tells a decoding failure from a real U+FFFD in the text, which takes three bytes
    // and is copied like any other character. Advancing by one byte lets decoding pick up again at
    // the next valid character.
    if (cp == utf8::kRuneError && n == 1) {  // not valid UTF-8
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    if (cp == '\r') {
      // CR LF and a lone CR are one line break.
      if (i + 1 < s.size() && s[i + 1] == '\n') {
        // Only the CR is skipped; the LF is handled in the next round, so the pair yields one
        // break.
        i += 1;
        continue;
      }
      cp = '\n';
    }
    if (cp == '\n') {
      out += oneLine ? ' ' : '\n';
    } else if (cp == '\t') {
      out += '\t';
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
      // dropped: NUL, ESC and the other control characters
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string shownItem(std::string_view externalID) {
  std::string s = stripControls(externalID, true);
  if (s.size() <= 80) return s;
  // The cut applies to the stripped text, but the count is that of the raw id. An ASCII id of 100
  // letters shows its first 80 followed by "... (100 bytes)".
  return std::string(utf8::TruncateBytes(s, 80)) + fmt::format("... ({} bytes)", externalID.size());
}

namespace {

// The longest file name most file systems take.
constexpr size_t maxFileNameBytes = 255;

Doc cleaned(const Doc& d) {
  Doc c;
  // The id stays raw because the slug, the digest and the claims are computed from it; stripping
  // it could make two different ids equal. It goes through shownItem before it appears as a failed
  // item.
  c.ExternalID = d.ExternalID;
  c.Title = stripControls(d.Title, true);
  c.Body = stripControls(d.Body, false);
  c.Author = stripControls(d.Author, true);
  c.SourceURL = stripControls(d.SourceURL, true);
  c.CreatedAt = stripControls(d.CreatedAt, true);
  return c;
}

}  // namespace

Result<RunResult> Run(const Context& ctx, const std::string& vaultRoot, const Connector& c, const Since& since) {
  // A pull error returns here, before any folder is made or note written.
  QELT_ASSIGN_OR_RETURN(Pulled pulled, c.Pull(ctx, since));
  const std::string name = c.Name();
  const std::string folder = "imported/" + name;
  QELT_TRY(MkdirAll(path::Join({vaultRoot, folder}), 0755));
  OrderForResolution(pulled.docs);
  // The existence test looks at the disk at each call, so it also sees notes written earlier in
  // this run.
  Batch batch = NewBatch(name, [&](const std::string& rel) { return existsAt(vaultRoot, rel); });
  // Failed starts out with the entries the connector could not read, so a single bad one is enough
  // for RunIncremental to leave the mark alone.
  RunResult out{name, static_cast<int>(pulled.docs.size() + pulled.bad.size()), 0, folder, pulled.more, pulled.bad};
  // One item that cannot be named or written costs that item alone.
  for (const Doc& raw : pulled.docs) {
    const Doc d = cleaned(raw);
    auto r = batch.Render(d);
    if (!r) {
      out.Failed.push_back({shownItem(d.ExternalID), r.error().Message()});
      continue;
    }
    // The limit applies to the last path component in bytes, not characters. Checking first gives
    // a reason that names the id instead of a bare system error.
    if (const std::string base = path::Base(r->path); base.size() > maxFileNameBytes) {
      out.Failed.push_back({shownItem(d.ExternalID),
                            fmt::format("its id makes a file name of {} bytes, longer than the {} a file system takes",
                                        base.size(), maxFileNameBytes)});
      continue;
    }
    if (Status st = vault::WriteNoteAtomic(path::Join({vaultRoot, r->path}), r->text); !st) {
      out.Failed.push_back({shownItem(d.ExternalID), st.error().Message()});
      continue;
    }
    ++out.Written;
  }
  return out;
}

IncrementalResult RunIncremental(const Context& ctx, const std::string& vaultRoot, const Connector& c,
                                 const Opts& opts) {
  auto marks = loadState(vaultRoot);
  Since since = opts.SinceTime;
  // An explicit SinceTime comes first, then Full, which leaves `since` empty, then the saved mark.
  // A missing, zero or negative mark also means pulling everything.
  if (!since && !opts.Full) {
    if (auto it = marks.find(c.Key()); it != marks.end() && it->second > 0) {
      since = Time(std::chrono::seconds(it->second));
    }
  }
  // Taken before the pull so that changes made while it runs are not lost. With a pull from 10:00
  // to 10:05, an item edited at 10:03 is after the 10:00 mark and is asked for next time.
  const auto started = std::chrono::system_clock::now();
  auto res = Run(ctx, vaultRoot, c, since);
  if (!res) return {std::nullopt, res.error()};
  // A truncated pull, or one with items that failed, leaves the mark: the next run pulls them again.
  if (!res->Truncated && res->Failed.empty()) {
    // Cutting to whole seconds moves the mark back, never forward, so the next pull may overlap a
    // little but leaves no gap. A Full run moves the mark as well.
    marks[c.Key()] = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
    if (auto st = saveState(vaultRoot, marks); !st) {
      // The result goes along with the error because the notes are already on disk.
      return {*res, Error::Wrap(st.error(), "ingest: pull succeeded but persisting the high-water mark failed (next "
                                            "run will re-pull)")};
    }
  }
  return {*res, Error()};
}

std::map<std::string, int64_t> loadState(const std::string& vaultRoot) {
  std::map<std::string, int64_t> out;
  auto data = fileutil::ReadFile(path::Join({vaultRoot, ".qelt", stateFile}));
  if (!data) return out;
  std::string err;
  nlohmann::json j = json::Parse(*data, &err);
  if (!err.empty() || !j.is_object()) return out;
  auto it = j.find("last_run");
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_number_integer()) {
      out[k] = v.get<int64_t>();
    } else {
      // Marks read so far are dropped too, so every connector without an explicit start time pulls
      // everything on its next run.
      return {};  // a value that is not a mark: the file does not decode
    }
  }
  return out;
}

Status saveState(const std::string& vaultRoot, const std::map<std::string, int64_t>& marks) {
  const std::string dir = path::Join({vaultRoot, ".qelt"});
  QELT_TRY(MkdirAll(dir, stateDirMode));
  json::Writer w;
  w.BeginObject().Key("last_run").BeginObject();
  for (const auto& [k, v] : marks) w.Key(k).Int(v);
  w.EndObject().EndObject();
  const std::string text = json::Indent(w.str(), "", "  ");

  // The temporary file sits in the target's own directory because rename replaces a file
  // atomically only within one file system. mkstemp writes the chosen name back into tmpl, which
  // later steps rely on.
  std::string tmpl = dir + "/.ingest-state-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(PathError("open", tmpl, errno));
  Error first;
  // Only the first error is kept, since later ones are often its consequence. The steps still run
  // on to close, so the descriptor is released on every path.
  auto keep = [&](Error e) {
    if (!first && e) first = std::move(e);
  };
  if (int e = WriteAll(fd, text); e != 0) keep(PathError("write", tmpl, e));
  if (::fchmod(fd, stateFileMode) != 0) keep(PathError("chmod", tmpl, errno));
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file.
  if (::fsync(fd) != 0) keep(PathError("sync", tmpl, errno));
  if (::close(fd) != 0) keep(PathError("close", tmpl, errno));
  if (first) {
    ::unlink(tmpl.c_str());
    return Fail(first);
  }
  const std::string target = path::Join({dir, stateFile});
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    // Saved at once because unlink may overwrite errno.
    const int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(Error::New(fmt::format("rename {} {}: {}", tmpl, target, ErrnoText(e))));
  }
  // Syncing the directory makes the rename itself survive a crash. Failures are only logged, as
  // the new file is already in place.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    log::Debug("ingest: cannot open dir to fsync", {{"dir", dir}, {"err", ErrnoText(errno)}});
  } else {
    if (::fsync(dfd) != 0) log::Debug("ingest: dir fsync failed", {{"dir", dir}, {"err", ErrnoText(errno)}});
    ::close(dfd);
  }
  return Ok();
}

namespace {

// Reads exactly n decimal digits from pos and refuses a range that runs past the end, so callers
// need no length check of their own. After a failure `out` may hold a partial value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The shortest accepted form, "2024-03-05T10:11:12Z", has 20 characters. The size test has to
  // stand before the direct index reads, which would otherwise run past the end of a short text.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The first fraction digit is worth 100,000,000 ns and each further one a tenth of that: ".25"
    // gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are
    // accepted but add nothing.
    int64_t scale = 100000000;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) {
      return std::nullopt;
    }
    // The offset is in seconds east of UTC and is subtracted later: "+01:30" gives 5400, "-01:30"
    // gives -5400.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // The calendar check refuses dates such as February 30. A leap second written as 60 is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset) + nanoseconds(nanos);
  return time_point_cast<system_clock::duration>(t);
}

Result<std::string> dateOfRFC3339(std::string_view s) {
  if (s.empty()) return std::string("0001-01-01");
  if (!ParseRFC3339(s)) {
    return Fail(Errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", fmtx::Quote(s)));
  }
  // The day is copied from the text, not converted to UTC: "2024-03-05T23:30:00-05:00" gives
  // "2024-03-05", although it is already March 6 in UTC. The successful parse guarantees that
  // these ten characters are a valid date.
  return std::string(s.substr(0, 10));
}

}  // namespace qelt::ingest
