#include "index/drift.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/path.h"
#include "index/claim_ids.h"
#include "index/parallel_for.h"
#include "index/note_cache.h"
#include "index/retrieval_hash.h"
#include "index/sqlite.h"
#include "vault/fs.h"
#include "vault/walk.h"

namespace qelt::index {

namespace {

struct StoredNote {
  std::string id;
  std::string hash;
  int64_t mtime = 0;
};

// The walked path made relative to the vault root; the path as walked when that fails.
std::string relPath(const std::string& root, const std::string& walked) {
  if (auto rel = path::Rel(root, walked)) return std::move(*rel);
  return walked;
}

// The same for every walked path, as views into the walked paths or into other (kept in other).
// A walk returns clean paths that begin with the root it was given, so below a clean root (not "/"
// or ".", which the walk joins differently) the relative path is what follows the root and its
// separator, and no path needs cleaning again.
bool plainRoot(const std::string& root) {
  return !root.empty() && root != "/" && root != "." && path::Clean(root) == root;
}
std::vector<std::string_view> relPaths(const std::string& root, const std::vector<std::string>& walked,
                                       std::deque<std::string>& other) {
  std::vector<std::string_view> out;
  out.reserve(walked.size());
  const bool plain = plainRoot(root);
  for (const std::string& w : walked) {
    if (plain && w.size() > root.size() + 1 && w[root.size()] == '/' && w.starts_with(root)) {
      out.push_back(std::string_view(w).substr(root.size() + 1));
    } else {
      out.push_back(other.emplace_back(relPath(root, w)));
    }
  }
  return out;
}

// The delta of a change pass as it is put together: each file read is filed against its stored
// row (id and retrieval hash), and an id left behind is removed unless a note took it up.
struct DeltaBuilder {
  using Row = std::optional<std::pair<std::string_view, std::string_view>>;  // stored id and hash
  DriftDelta out;
  std::set<std::string> candidates;
  std::unordered_set<std::string> upserted;

  // A file that was read: its note, or the reason it is left out (why, or no note); row, what the
  // index holds under its path.
  void File(const std::string& rel, const vault::ParsedNotePtr& note, const Error& why, Row row) {
    if (!note || why) {
      out.Dropped.push_back(FileError{rel, why});
      if (row) Gone(rel, row->first);
      return;
    }
    const std::string& id = note->EffectiveID();
    if (row) {
      if (std::string hash = retrievalHash(*note); hash == row->second) {
        if (note->ReadAtNs != 0) out.Reread.push_back(FileRead{rel, note->Stamp, note->ReadAtNs, std::move(hash)});
        return;
      }
      out.Drift.Changed.push_back(rel);
      if (row->first != id) candidates.insert(std::string(row->first));
    } else {
      out.Drift.Added.push_back(rel);
    }
    out.Upserts.push_back(note);
    upserted.insert(id);
  }
  // An indexed path whose note is gone.
  void Gone(const std::string& rel, std::string_view id) {
    out.Drift.Removed.push_back(rel);
    candidates.insert(std::string(id));
  }
  // The delta, with the ids no note holds any more (std::set: already in byte order).
  DriftDelta Take() {
    for (const auto& id : candidates) {
      if (!upserted.contains(id)) out.RemovedIDs.push_back(id);
    }
    return std::move(out);
  }
};

// Hashing that finds std::string keys by string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The delta's copy of the note rows: the texts sit in a few large blocks, so that a pass frees a
// handful of blocks rather than three strings a row.
struct DeltaRow {
  std::string_view id, hash;
  int64_t mtime = 0;
  bool seen = false;  // the walk found the path
};
struct DeltaRows {
  std::deque<std::string> blocks;  // never grown past their capacity, so the views stay put
  std::unordered_map<std::string_view, DeltaRow> byPath;

  std::string_view Keep(std::string_view text) {
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < text.size()) {
      blocks.emplace_back().reserve(std::max<size_t>(text.size(), size_t{1} << 16));
    }
    std::string& b = blocks.back();
    const size_t at = b.size();
    b.append(text);
    return std::string_view(b).substr(at, text.size());
  }
};

// Calls each(path, id, retrieval hash, mtime) for every row of `notes`, checking ctx before each.
template <class Each>
Status eachStoredRow(Store& s, const Context& ctx, Each&& each) {
  return s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT path, id, retrieval_hash, mtime FROM notes"));
    for (;;) {
      QELT_TRY(CheckContext(ctx));
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      each(q.Text(0), q.Text(1), q.Text(2), q.Int64(3));
    }
  });
}

Status readDeltaRows(Store& s, const Context& ctx, DeltaRows& rows) {
  return eachStoredRow(s, ctx, [&](const std::string& path, const std::string& id, const std::string& hash,
                                   int64_t mtime) {
    DeltaRow r{rows.Keep(id), rows.Keep(hash), mtime};
    if (auto it = rows.byPath.find(path); it != rows.byPath.end()) {
      it->second = r;
    } else {
      rows.byPath.emplace(rows.Keep(path), r);
    }
  });
}

// Reads the rows of `notes`, checking ctx before each row.
Status readStored(Store& s, const Context& ctx, std::unordered_map<std::string, StoredNote>& byPath) {
  return eachStoredRow(s, ctx, [&](std::string path, std::string id, std::string hash, int64_t mtime) {
    byPath.insert_or_assign(std::move(path), StoredNote{std::move(id), std::move(hash), mtime});
  });
}

IDOwnerMap incumbentsOf(const std::unordered_map<std::string, StoredNote>& byPath) {
  IDOwnerMap out;
  out.reserve(byPath.size());
  for (const auto& [p, rec] : byPath) out.insert_or_assign(rec.id, p);
  return out;
}

// Parses the files at the given walk positions on every CPU; the result of each goes to its slot.
struct ParseSlot {
  vault::ParsedNotePtr note;
  Error err;
};
// Parses the files at the given walk positions on every CPU into their slots.
Status parseInto(const Context& ctx, const std::vector<std::string>& walked, const std::vector<size_t>& which,
                 std::vector<ParseSlot>& slots) {
  if (which.empty()) return Ok();
  std::vector<std::string> paths;
  paths.reserve(which.size());
  for (size_t i : which) paths.push_back(walked[i]);
  QELT_ASSIGN_OR_RETURN(ParsedFiles parsed, ParseFilesContext(ctx, paths, NumCPU()));
  // Both lists keep input order and every path is walked once, so a path names one slot.
  std::unordered_map<std::string_view, size_t> slotOf;
  slotOf.reserve(which.size());
  for (size_t i : which) slotOf.emplace(walked[i], i);
  for (auto& n : parsed.notes) {
    if (auto it = slotOf.find(n->Path); it != slotOf.end()) slots[it->second].note = std::move(n);
  }
  for (auto& fe : parsed.errors) {
    if (auto it = slotOf.find(fe.Path); it != slotOf.end()) slots[it->second].err = std::move(fe.Err);
  }
  return Ok();
}

Result<std::vector<ParseSlot>> parseAll(const Context& ctx, const std::vector<std::string>& walked,
                                        const std::vector<size_t>& which) {
  std::vector<ParseSlot> slots(walked.size());
  QELT_TRY(parseInto(ctx, walked, which, slots));
  return slots;
}

void sortDrift(Drift& d) {
  std::sort(d.Added.begin(), d.Added.end());
  std::sort(d.Changed.begin(), d.Changed.end());
  std::sort(d.Removed.begin(), d.Removed.end());
}

}  // namespace

Result<Drift> DriftReportContext(Store& s, const Context& ctx, std::string_view rootV) {
  return DriftReportContext(s, ctx, rootV, nullptr, nullptr);
}

Result<Drift> DriftReportContext(Store& s, const Context& ctx, std::string_view rootV, ParsedFiles* files,
                                 std::vector<FileError>* leftOut) {
  const std::string root(rootV);
  QELT_TRY(CheckContext(ctx));
  std::unordered_map<std::string, StoredNote> stored;
  QELT_TRY(readStored(s, ctx, stored));
  const IDOwnerMap incumbents = incumbentsOf(stored);

  QELT_TRY(CheckContext(ctx));
  QELT_ASSIGN_OR_RETURN(std::vector<std::string> walked, vault::WalkContext(ctx, root));
  std::vector<size_t> all(walked.size());
  for (size_t i = 0; i < all.size(); i++) all[i] = i;
  QELT_ASSIGN_OR_RETURN(std::vector<ParseSlot> slots, parseAll(ctx, walked, all));

  Drift d;
  std::unordered_set<std::string> seen;
  seen.reserve(walked.size());
  std::vector<vault::ParsedNotePtr> parsed;
  parsed.reserve(walked.size());
  for (size_t i = 0; i < walked.size(); i++) {
    QELT_TRY(CheckContext(ctx));
    std::string rel = relPath(root, walked[i]);
    seen.insert(rel);
    if (slots[i].note) {
      slots[i].note->Path = std::move(rel);
      parsed.push_back(std::move(slots[i].note));
    } else {
      if (files) files->errors.push_back(FileError{walked[i], slots[i].err});
      if (leftOut) leftOut->push_back(FileError{rel, slots[i].err});
      if (stored.contains(rel)) d.Removed.push_back(std::move(rel));
    }
  }
  if (files) files->notes = parsed;

  QELT_TRY(CheckContext(ctx));
  ClaimedNotes claimed = ClaimUniqueIDs(parsed, &incumbents);
  for (const auto& fe : claimed.dropped) {
    if (stored.contains(fe.Path)) d.Removed.push_back(fe.Path);
    if (leftOut) leftOut->push_back(fe);
  }
  for (const auto& n : claimed.kept) {
    QELT_TRY(CheckContext(ctx));
    auto it = stored.find(n->Path);
    if (it == stored.end()) {
      d.Added.push_back(n->Path);
    } else if (retrievalHash(*n) != it->second.hash) {
      d.Changed.push_back(n->Path);
    }
  }
  for (const auto& [p, rec] : stored) {
    if (!seen.contains(p)) d.Removed.push_back(p);
  }
  sortDrift(d);
  QELT_TRY(CheckContext(ctx));
  return d;
}

Result<Drift> DriftReport(Store& s, std::string_view root) {
  return DriftReportContext(s, Context::Background(), root);
}

// The stamps of n vault-relative note paths (relOf(i)) handed to put(i, stamp) for each that a stat
// finds. Paths of one folder that follow one another are looked up through that folder, opened
// once: a stat by the whole path makes the kernel walk every folder of it again, which is most of
// what a pass over an unchanged vault costs. In walk order, every folder is opened once.
template <class RelOf, class Put>
void statNotes(const std::string& root, size_t n, RelOf relOf, Put put, int workers) {
  auto dirOf = [](std::string_view rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  };
  std::vector<size_t> starts;  // the first index of each run of one folder
  for (size_t i = 0; i < n; i++) {
    if (i == 0 || dirOf(relOf(i)) != dirOf(relOf(i - 1))) starts.push_back(i);
  }
  starts.push_back(n);
  const size_t runs = starts.size() - 1;
  const size_t perThread = std::max<size_t>(1, runs * 1024 / std::max<size_t>(n, 1));
  ParallelFor(runs, workers, perThread, [&](size_t r) {
    const std::string_view dir = dirOf(relOf(starts[r]));
    const std::string dirPath = dir.empty() ? root : root + "/" + std::string(dir);
    const int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string name;
    for (size_t i = starts[r]; i < starts[r + 1]; i++) {
      const std::string_view rel = relOf(i);
      struct stat st;
      int rc;
      if (fd >= 0) {
        name.assign(dir.empty() ? rel : rel.substr(dir.size() + 1));
        rc = ::fstatat(fd, name.c_str(), &st, 0);
      } else {
        rc = ::stat((root + "/" + std::string(rel)).c_str(), &st);
      }
      if (rc == 0) put(i, vault::StampOf(st));
    }
    if (fd >= 0) ::close(fd);
  });
}

namespace {
std::atomic<int64_t> listingClockAhead{0};
std::atomic<uint64_t> folderListings{0};
}  // namespace

// The note rows a pass read, and what the index looked like when it started to read them. Any
// commit to the index moves the data version a connection of its own reads (one that never writes
// sees every commit, this process's writer's too), and an index file put in the place of the
// other has another stamp: while neither moved, the rows are still what the index holds, and a
// pass that trusts the files' stamps need not read them again.
struct StoredRowsMemo {
  struct Key {
    int64_t version = 0;
    vault::FileStamp file;
    bool operator==(const Key&) const = default;
  };
  std::string dbPath;
  std::optional<sql::DB> probe;
  std::optional<Key> key;  // of the rows; none until a read of them succeeded
  DeltaRows rows;
  // The notes the last walk found, with the stamp of every folder it read. Only adding, removing or
  // renaming an entry changes what a walk finds, and each of those changes the stamp of the folder
  // that holds the entry: while every folder keeps its stamp, the walk would find the same notes.
  // A folder changed within the racy window before the walk began may change again without a new
  // stamp, so a listing is only kept when none of its folders was.
  struct Listing {
    std::string root;
    std::shared_ptr<const std::vector<std::string>> walked;
    std::vector<std::pair<std::string, vault::FileStamp>> folders;

    bool Holds(const std::string& at) const {
      if (root != at) return false;
      for (const auto& [dir, stamp] : folders) {
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || vault::StampOf(st) != stamp) return false;
      }
      return true;
    }
  };
  std::optional<Listing> listing;

  // Where the index stands now; none when that cannot be told.
  std::optional<Key> Now(const std::string& path) {
    if (!probe || dbPath != path) {
      key.reset();
      probe.reset();
      dbPath = path;
      auto db = sql::DB::Open(path, sql::kReadOnly);
      if (!db) return std::nullopt;
      probe.emplace(std::move(*db));
    }
    Key k;
    // Read before the stamp: a file put in place after the version was read shows in the stamp.
    auto version = probe->QueryInt64("PRAGMA data_version");
    if (!version) {
      probe.reset();
      return std::nullopt;
    }
    k.version = *version;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    k.file = vault::StampOf(st);
    return k;
  }
};

// The delta. known (optional): what a long-running owner remembers reading; with mtimeFast, a file
// it read cleanly whose stamp has not changed since counts as unchanged without being read, and
// its cached paths (in walk order) are the files most likely on disk, whose stats start at once.
// mustRead (optional, vault-relative) are read whatever their stamps say.
Result<DriftDelta> driftDelta(Store& s, std::string_view rootV, bool mtimeFast, const NoteCache* known,
                              const std::vector<std::string>* mustRead, const UnchangedNote& unchanged) {
  const std::string root(rootV);
  const Context bg = Context::Background();
  // Without a record of what was read, no stamp can stand for a file's content.
  if (!known) mtimeFast = false;
  std::shared_ptr<const std::vector<std::string>> likelyHeld = known ? known->Paths() : nullptr;
  const std::vector<std::string>* likely = likelyHeld.get();
  vault::FileStamp noStat;
  noStat.size = -1;

  // The stats of the likely paths start at once, beside the walk; the walk then only has to stat
  // what they missed. A stat taken while the walk runs tells as much as one taken after it.
  const bool early = mtimeFast && likely && !likely->empty() && plainRoot(root);
  std::vector<vault::FileStamp> earlyStamp;
  std::future<void> earlyDone;
  if (early) {
    earlyStamp.assign(likely->size(), noStat);
    earlyDone = std::async(std::launch::async, [&] {
      // Half the CPUs: the walk beside them is what the pass waits for.
      statNotes(
          root, likely->size(), [&](size_t j) { return std::string_view((*likely)[j]); },
          [&](size_t j, const vault::FileStamp& st) { earlyStamp[j] = st; }, std::max(1, NumCPU() / 2));
    });
  }

  // The vault side (the walk, the relative paths and, with mtimeFast, every file's stamp) is
  // gathered on a thread of its own while the rows are read: neither needs the other. The stats
  // run on every CPU for a large vault.
  struct OnDisk {
    std::optional<Error> err;
    std::shared_ptr<const std::vector<std::string>> walked;
    std::vector<std::string_view> rels;  // into walked, or into otherRels
    std::deque<std::string> otherRels;
    std::vector<vault::FileStamp> stamp;  // size -1 when the stat failed or was not taken
    bool listed = false;                              // the folders were read again
    std::optional<StoredRowsMemo::Listing> listing;  // what the walk found, when it may serve again
  };
  // Taken before the vault side starts: that reads the listing the memo keeps.
  std::shared_ptr<StoredRowsMemo> memo = known ? known->TakeRowsMemo() : nullptr;
  if (known && !memo) memo = std::make_shared<StoredRowsMemo>();
  auto gather = std::async(std::launch::async, [&]() {
    OnDisk d;
    // A pass that reads every file also reads every folder.
    if (mtimeFast && memo && memo->listing && memo->listing->Holds(root)) {
      d.walked = memo->listing->walked;
    } else {
      d.listed = true;
      const int64_t listedAt = vault::WallClockNs() + listingClockAhead.load();
      folderListings++;
      std::vector<std::string> folders;
      auto walked = vault::WalkListing(root, folders);
      if (!walked) {
        d.err = walked.error();
        return d;
      }
      d.walked = std::make_shared<const std::vector<std::string>>(std::move(*walked));
      if (memo) {
        StoredRowsMemo::Listing l{root, d.walked, {}};
        l.folders.reserve(folders.size());
        bool settled = true;
        for (std::string& dir : folders) {
          struct stat st;
          if (::lstat(dir.c_str(), &st) != 0 || !vault::RacilyClean(vault::StampOf(st), listedAt)) {
            settled = false;
            break;
          }
          l.folders.emplace_back(std::move(dir), vault::StampOf(st));
        }
        if (settled) d.listing = std::move(l);
      }
    }
    const std::vector<std::string>& walked = *d.walked;
    d.rels = relPaths(root, walked, d.otherRels);
    d.stamp.assign(walked.size(), noStat);
    if (!mtimeFast) return d;
    std::vector<size_t> rest;  // the files whose stat is still to take
    if (early) {
      earlyDone.wait();
      // Both lists in walk order: one merge pairs them.
      size_t j = 0;
      for (size_t i = 0; i < walked.size(); i++) {
        while (j < likely->size() && walkOrderLess((*likely)[j], d.rels[i])) j++;
        if (j < likely->size() && (*likely)[j] == d.rels[i]) {
          d.stamp[i] = earlyStamp[j];
        } else {
          rest.push_back(i);
        }
      }
    } else {
      rest.resize(walked.size());
      for (size_t i = 0; i < rest.size(); i++) rest[i] = i;
    }
    if (plainRoot(root)) {
      statNotes(
          root, rest.size(), [&](size_t k) { return d.rels[rest[k]]; },
          [&](size_t k, const vault::FileStamp& st) { d.stamp[rest[k]] = st; }, NumCPU());
    } else {
      ParallelFor(rest.size(), NumCPU(), 1024, [&](size_t k) {
        struct stat st;
        if (::stat(walked[rest[k]].c_str(), &st) == 0) d.stamp[rest[k]] = vault::StampOf(st);
      });
    }
    return d;
  });
  // The rows the last pass of this owner read serve again while the index has not changed since:
  // an idle tick then only stats the files. A pass that reads every file reads the rows too.
  const std::optional<StoredRowsMemo::Key> key = memo ? memo->Now(s.Path()) : std::nullopt;
  const bool reuse = mtimeFast && key && memo->key == key;
  DeltaRows freshRows;
  Status read = Ok();
  if (reuse) {
    for (auto& [p, row] : memo->rows.byPath) row.seen = false;
  } else {
    if (likely) freshRows.byPath.reserve(likely->size());
    read = readDeltaRows(s, bg, freshRows);
    if (memo) memo->key.reset();
  }
  DeltaRows& storedRows = reuse ? memo->rows : freshRows;
  auto& stored = storedRows.byPath;
  OnDisk disk = gather.get();
  QELT_TRY(read);
  if (disk.err) return Fail(*disk.err);
  const std::vector<std::string>& walked = *disk.walked;
  const std::vector<std::string_view>& rels = disk.rels;

  // Each walked file's row, when the index holds its path; a file counts as unchanged without
  // being read when it is still as the owner last read it, with the note the index holds.
  std::unordered_set<std::string_view> forced;
  if (mustRead) forced.insert(mustRead->begin(), mustRead->end());
  std::vector<DeltaRow*> rowOf(walked.size(), nullptr);
  std::vector<uint8_t> fast(walked.size(), 0);
  std::vector<NoteCache::StampQuery> asked;
  std::vector<size_t> askedAt;
  for (size_t i = 0; i < walked.size(); i++) {
    if (auto it = stored.find(rels[i]); it != stored.end()) {
      rowOf[i] = &it->second;
      it->second.seen = true;
      if (mtimeFast && disk.stamp[i].size >= 0 && !forced.contains(rels[i])) {
        asked.push_back({rels[i], &disk.stamp[i], it->second.hash});
        askedAt.push_back(i);
      }
    }
  }
  if (!asked.empty()) {
    const std::vector<uint8_t> still = known->StillAsRead(asked);
    for (size_t k = 0; k < askedAt.size(); k++) fast[askedAt[k]] = still[k];
  }
  std::vector<size_t> toParse;
  for (size_t i = 0; i < walked.size(); i++) {
    if (!fast[i]) toParse.push_back(i);
  }
  std::vector<FileRead> reread;  // read again, and found to hold the note the index holds
  // The files are parsed a slice at a time, and a note whose retrieval hash is the one stored for
  // its path goes at once: it adds nothing to the delta and, like an unchanged file of the fast
  // path, owns its stored id (the hash covers the id). So the notes of a large vault are never all
  // in memory at once; only those that will be written are kept.
  // Only the files to read use their slots, by walk position: an idle pass reads none.
  std::vector<ParseSlot> slots(toParse.empty() ? 0 : walked.size());
  {
    constexpr size_t kSlice = 2048;
    std::vector<size_t> slice;
    for (size_t at = 0; at < toParse.size(); at += kSlice) {
      slice.assign(toParse.begin() + static_cast<std::ptrdiff_t>(at),
                   toParse.begin() + static_cast<std::ptrdiff_t>(std::min(toParse.size(), at + kSlice)));
      QELT_TRY(parseInto(bg, walked, slice, slots));
      for (size_t i : slice) {
        ParseSlot& sl = slots[i];
        if (!sl.note || !rowOf[i]) continue;
        std::string hash = retrievalHash(*sl.note);
        if (hash != rowOf[i]->hash) continue;
        if (known && sl.note->ReadAtNs != 0) {
          reread.push_back(FileRead{std::string(rels[i]), sl.note->Stamp, sl.note->ReadAtNs, hash});
        }
        if (unchanged) {
          sl.note->Path = std::string(rels[i]);
          sl.note->ReleaseContent(std::move(hash));
          unchanged(*sl.note);
        }
        sl.note.reset();
        fast[i] = 1;
      }
    }
    std::erase_if(toParse, [&](size_t i) { return fast[i] != 0; });
  }

  // The claims in walk order. An unchanged file claims its stored id for its path, and since the
  // index records that id under that very path, it keeps it against any other claimant: so every
  // other claim of such an id loses at once, and only the remaining claims need settling.
  // Only the ids the read files claim are looked up, and the index holds each id under one path,
  // so at most one unchanged file owns each of them.
  std::unordered_map<std::string_view, std::string_view> fastOwner;  // id -> path
  for (size_t i : toParse) {
    if (slots[i].note && !slots[i].note->EffectiveID().empty()) fastOwner.emplace(slots[i].note->EffectiveID(), "");
  }
  if (!fastOwner.empty()) {
    for (size_t i = 0; i < walked.size(); i++) {
      if (!fast[i]) continue;
      if (auto f = fastOwner.find(rowOf[i]->id); f != fastOwner.end() && f->second.empty()) f->second = rels[i];
    }
    std::erase_if(fastOwner, [](const auto& kv) { return kv.second.empty(); });
  }
  std::unordered_map<std::string, Error, TextHash, std::equal_to<>> dupErr;
  std::vector<vault::ParsedNotePtr> claims;
  claims.reserve(toParse.size());
  for (size_t i : toParse) {
    if (!slots[i].note) continue;
    slots[i].note->Path = rels[i];
    const std::string& id = slots[i].note->EffectiveID();
    if (auto f = fastOwner.find(id); f != fastOwner.end() && !id.empty()) {
      dupErr.emplace(std::string(rels[i]), duplicateIDErr(id, f->second));
      continue;
    }
    claims.push_back(slots[i].note);
  }
  // The incumbents (stored path by stored id) matter only for the ids claimed here.
  IDOwnerMap incumbents;
  if (!claims.empty()) {
    std::unordered_set<std::string_view> claimed;
    for (const auto& n : claims) claimed.insert(n->EffectiveID());
    for (const auto& [p, rec] : stored) {
      if (claimed.contains(rec.id)) incumbents.insert_or_assign(std::string(rec.id), std::string(p));
    }
  }
  ClaimedNotes claimed = ClaimUniqueIDs(claims, &incumbents);
  for (auto& fe : claimed.dropped) dupErr.emplace(fe.Path, std::move(fe.Err));

  DeltaBuilder delta;
  for (size_t i : toParse) {  // a fast-path file adds nothing
    const std::string rel(rels[i]);
    const DeltaRow* row = rowOf[i];
    Error why;
    if (!slots[i].note) {
      why = slots[i].err;
    } else if (auto d = dupErr.find(rel); d != dupErr.end()) {
      why = d->second;
    }
    delta.File(rel, slots[i].note, why, row ? DeltaBuilder::Row(std::pair(row->id, row->hash)) : std::nullopt);
  }
  for (const auto& [p, rec] : stored) {
    if (!rec.seen) delta.Gone(std::string(p), rec.id);
  }
  DriftDelta out = delta.Take();
  if (memo && disk.listed) memo->listing = std::move(disk.listing);
  if (memo && key) {
    if (!reuse) memo->rows = std::move(freshRows);
    memo->key = key;
    known->KeepRowsMemo(std::move(memo));
  }
  out.Reread.insert(out.Reread.end(), std::make_move_iterator(reread.begin()), std::make_move_iterator(reread.end()));
  sortDrift(out.Drift);
  std::stable_sort(out.Dropped.begin(), out.Dropped.end(),
                   [](const FileError& a, const FileError& b) { return a.Path < b.Path; });
  return out;
}

void SetListingClockAheadForTest(int64_t aheadNs) { listingClockAhead = aheadNs; }
uint64_t FolderListingsForTest() { return folderListings.load(); }

Result<DriftDelta> DriftDeltaReport(Store& s, std::string_view root, bool mtimeFast) {
  return driftDelta(s, root, mtimeFast, nullptr, nullptr, {});
}

Result<DriftDelta> DriftDeltaReport(Store& s, std::string_view root, bool mtimeFast, const NoteCache& known,
                                    const std::vector<std::string>* mustRead) {
  return driftDelta(s, root, mtimeFast, &known, mustRead, {});
}

Result<DriftDelta> DriftDeltaReport(Store& s, std::string_view root, const UnchangedNote& unchanged) {
  return driftDelta(s, root, /*mtimeFast=*/false, nullptr, nullptr, unchanged);
}

namespace {

// Whether the vault-relative path rel names a note file that a walk of the vault finds: a regular
// file with a note's name, below folders the walk enters (none skipped, none hidden, none a link).
bool walkedNote(const std::string& root, std::string_view rel) {
  if (rel.empty() || rel.starts_with('/') || path::Clean(rel) != rel || rel == ".." || rel.starts_with("../")) {
    return false;
  }
  std::string at = root;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string_view name = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    at += '/';
    at += name;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (slash == std::string_view::npos) return S_ISREG(st.st_mode) && vault::IsNoteFileName(name);
    if (!S_ISDIR(st.st_mode) || vault::IsSkipDir(name) || name.starts_with('.')) return false;
    start = slash + 1;
  }
}

struct PathRow {
  std::string id, hash;
};

}  // namespace

Result<DriftDelta> DriftDeltaForPaths(Store& s, std::string_view rootV, const std::vector<std::string>& paths) {
  const std::string root(rootV);
  const Context bg = Context::Background();
  // The candidates in walk order, each once.
  std::vector<std::string> cand(paths.begin(), paths.end());
  std::sort(cand.begin(), cand.end(), [](const std::string& a, const std::string& b) { return walkOrderLess(a, b); });
  cand.erase(std::unique(cand.begin(), cand.end()), cand.end());

  // The stored row of each candidate path.
  std::vector<std::optional<PathRow>> rowOf(cand.size());
  QELT_TRY(s.ReadContext(bg, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Prepare("SELECT id, retrieval_hash FROM notes WHERE path = ?"));
    for (size_t i = 0; i < cand.size(); i++) {
      q.Reset(true);
      q.Bind(1, cand[i]);
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (row) rowOf[i] = PathRow{q.Text(0), q.Text(1)};
    }
    return Ok();
  }));

  // The note files among them, parsed.
  std::vector<std::string> walked;  // the candidates that are note files, as a walk names them
  std::vector<size_t> candOf;       // walked position -> candidate
  for (size_t i = 0; i < cand.size(); i++) {
    if (!walkedNote(root, cand[i])) continue;
    walked.push_back(path::Join({root, cand[i]}));
    candOf.push_back(i);
  }
  std::vector<size_t> all(walked.size());
  for (size_t k = 0; k < all.size(); k++) all[k] = k;
  QELT_ASSIGN_OR_RETURN(std::vector<ParseSlot> slots, parseAll(bg, walked, all));

  // The claims. An id the index holds under a path that is no candidate stays with that file,
  // which this pass trusts to be unchanged; the other claims are settled among the candidates,
  // against the index's record of the ids they claim.
  std::unordered_set<std::string> candSet(cand.begin(), cand.end());
  IDOwnerMap incumbents;
  std::unordered_map<std::string, std::string> keeper;  // id -> the unchanged file that keeps it
  QELT_TRY(s.ReadContext(bg, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Prepare("SELECT path FROM notes WHERE id = ?"));
    for (auto& sl : slots) {
      if (!sl.note) continue;
      const std::string& id = sl.note->EffectiveID();
      if (id.empty() || incumbents.contains(id) || keeper.contains(id)) continue;
      q.Reset(true);
      q.Bind(1, id);
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) continue;
      std::string at = q.Text(0);
      if (candSet.contains(at)) {
        incumbents.emplace(id, std::move(at));
      } else {
        keeper.emplace(id, std::move(at));
      }
    }
    return Ok();
  }));
  std::unordered_map<std::string, Error> dupErr;
  std::vector<vault::ParsedNotePtr> claims;
  for (size_t k = 0; k < slots.size(); k++) {
    if (!slots[k].note) continue;
    slots[k].note->Path = cand[candOf[k]];
    const std::string& id = slots[k].note->EffectiveID();
    if (auto f = keeper.find(id); f != keeper.end()) {
      dupErr.emplace(cand[candOf[k]], duplicateIDErr(id, f->second));
      continue;
    }
    claims.push_back(slots[k].note);
  }
  ClaimedNotes claimed = ClaimUniqueIDs(claims, &incumbents);
  for (auto& fe : claimed.dropped) dupErr.emplace(fe.Path, std::move(fe.Err));

  DeltaBuilder delta;
  std::vector<uint8_t> seen(cand.size(), 0);
  for (size_t k = 0; k < slots.size(); k++) {
    const size_t i = candOf[k];
    seen[i] = 1;
    const std::string& rel = cand[i];
    const std::optional<PathRow>& row = rowOf[i];
    Error why;
    if (!slots[k].note) {
      why = slots[k].err;
    } else if (auto d = dupErr.find(rel); d != dupErr.end()) {
      why = d->second;
    }
    delta.File(rel, slots[k].note, why,
               row ? DeltaBuilder::Row(std::pair<std::string_view, std::string_view>(row->id, row->hash)) : std::nullopt);
  }
  // Indexed paths that are no note file any more.
  for (size_t i = 0; i < cand.size(); i++) {
    if (!seen[i] && rowOf[i]) delta.Gone(cand[i], rowOf[i]->id);
  }
  DriftDelta out = delta.Take();
  sortDrift(out.Drift);
  std::stable_sort(out.Dropped.begin(), out.Dropped.end(),
                   [](const FileError& a, const FileError& b) { return a.Path < b.Path; });
  return out;
}

Status NoteHashes(Store& s, std::map<std::string, std::string>& out) {
  return s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT path, retrieval_hash FROM notes"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out.insert_or_assign(q.Text(0), q.Text(1));
    }
  });
}

}  // namespace qelt::index
