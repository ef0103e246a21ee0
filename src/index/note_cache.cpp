/*
 * Holds each note packed under its id, with a second map from path to id in walk order, and beside
 * them the stamps of the files read, the notes last applied and the last written graph. Seed, or
 * Clear followed by Add, fills the cache; Apply folds in later changes, and Snapshot hands the
 * notes out for a graph build. Methods ending in Locked expect mu_ to be held and must not call
 * the public ones, which lock it again although it is not recursive. writtenCurrent_ ties the
 * graph to the contents: recording a graph sets it, and a change to what the build reads clears
 * it.
 */
#include "index/note_cache.h"

#include "index/compact_note.h"
#include "index/parallel_for.h"
#include "index/parse_files.h"
#include "index/retrieval_hash.h"
#include "index/rows.h"

namespace qelt::index {

void NoteCache::Seed(const std::vector<vault::ParsedNotePtr>& notes) {
  // Packed outside the lock, on every CPU for a large vault.
  std::vector<std::string> packed(notes.size());
  // Each call writes only its own element of packed, so the workers need no lock among themselves.
  ParallelFor(notes.size(), NumCPU(), 1024, [&](size_t i) { packed[i] = PackNote(*notes[i]); });
  std::lock_guard<std::mutex> lk(mu_);
  byID_.clear();
  byPath_.clear();
  recent_.clear();
  files_.clear();
  byID_.reserve(notes.size());
  for (size_t i = 0; i < notes.size(); i++) {
    const vault::ParsedNote& n = *notes[i];
    rememberLocked(n);
    const std::string& id = effectiveID(n);
    byID_.insert_or_assign(id, Entry{n.Path, std::move(packed[i])});
    // The notes come in walk order as a rule: each then goes in at the end, with one comparison.
    if (byPath_.empty() || walkOrderLess(byPath_.rbegin()->first, n.Path)) {
      byPath_.emplace_hint(byPath_.end(), n.Path, id);
    } else {
      byPath_[n.Path] = id;
    }
  }
  // The path list and the written graph describe the old contents. names_ is kept, because the
  // next build checks whether those tables fit.
  paths_.reset();
  written_.reset();
  writtenInput_.reset();
  writtenCurrent_ = false;
}

void NoteCache::Clear() { Seed({}); }

void NoteCache::rememberLocked(const vault::ParsedNote& n) {
  // Without a read time the stamp proves nothing, and an entry left from an earlier read would
  // vouch for a note that did not come from it.
  if (n.ReadAtNs == 0) {
    files_.erase(n.Path);  // read some other way: nothing to trust
    return;
  }
  files_.insert_or_assign(n.Path, Known{n.Stamp, n.ReadAtNs, retrievalHash(n)});
}

void NoteCache::Remember(const std::vector<FileRead>& files) {
  if (files.empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  for (const FileRead& f : files) {
    // A read without a time is skipped and leaves an existing entry alone, whereas rememberLocked
    // erases it.
    if (f.readAtNs != 0) files_.insert_or_assign(f.path, Known{f.stamp, f.readAtNs, f.hash});
  }
}

bool NoteCache::stillAsReadLocked(std::string_view path, const vault::FileStamp& now, std::string_view hash) const {
  auto it = files_.find(path);
  // Equal stamps alone are not enough: a file that changed close to the moment of the read could
  // change again under the same stamp, which RacilyClean rules out. An unknown path gives false,
  // so the file is read.
  return it != files_.end() && it->second.stamp == now && it->second.hash == hash &&
         vault::RacilyClean(it->second.stamp, it->second.readAtNs);
}

bool NoteCache::StillAsRead(std::string_view path, const vault::FileStamp& now, std::string_view hash) const {
  std::lock_guard<std::mutex> lk(mu_);
  return stillAsReadLocked(path, now, hash);
}

std::vector<uint8_t> NoteCache::StillAsRead(const std::vector<StampQuery>& files) const {
  std::vector<uint8_t> out(files.size(), 0);
  std::lock_guard<std::mutex> lk(mu_);
  // Answers keep the order of the queries; each now pointer must be non-null and stay valid during
  // the call.
  for (size_t i = 0; i < files.size(); i++) out[i] = stillAsReadLocked(files[i].path, *files[i].now, files[i].hash);
  return out;
}

void NoteCache::addLocked(std::string id, const vault::ParsedNote& n) {
  rememberLocked(n);
  // Only a path that sorts strictly after the last one may take the hinted insert, which would
  // leave an existing entry unchanged. A repeated path takes the other branch, where its id is
  // overwritten.
  if (byPath_.empty() || walkOrderLess(byPath_.rbegin()->first, n.Path)) {
    byPath_.emplace_hint(byPath_.end(), n.Path, id);
  } else {
    byPath_[n.Path] = id;
  }
  // id is moved from only here, after byPath_ has taken its copy.
  byID_.insert_or_assign(std::move(id), Entry{n.Path, PackNote(n)});
}

void NoteCache::Add(const vault::ParsedNote& note) {
  std::lock_guard<std::mutex> lk(mu_);
  addLocked(effectiveID(note), note);
  paths_.reset();
  // Add does not compare graph inputs as Apply does, so even an identical note marks the graph as
  // out of date.
  writtenCurrent_ = false;
}

std::vector<vault::ParsedNotePtr> NoteCache::Snapshot() const {
  std::vector<const std::string*> packed;
  std::vector<vault::ParsedNotePtr> out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    packed.reserve(byPath_.size());
    out.reserve(byPath_.size());
    for (const auto& [p, id] : byPath_) {
      auto it = byID_.find(id);
      // Skipping before either push keeps out and packed the same length, so index i means the
      // same note in both.
      if (it == byID_.end()) continue;
      auto r = recent_.find(id);
      // A null entry marks a note that still has to be unpacked below.
      out.push_back(r != recent_.end() ? r->second : nullptr);
      packed.push_back(&it->second.packed);
    }
    // Unpacked under the lock: the packed notes must not change meanwhile; every CPU takes part for
    // a large vault.
    ParallelFor(out.size(), NumCPU(), 2048, [&](size_t i) {
      if (!out[i]) out[i] = UnpackNote(*packed[i]);
    });
  }
  return out;
}

// The written graph stays the build of the contents when nothing goes and every upsert takes the
// place of a cached note (same path, same id) that fed the build the same inputs: the build then
// sees the same notes in the same order.
bool NoteCache::keepsGraphLocked(const std::vector<vault::ParsedNotePtr>& upserts,
                                 const std::vector<std::string>& packed,
                                 const std::vector<std::string>& removedIDs) const {
  // Any removed id counts as a change, even one that the cache does not hold.
  if (!removedIDs.empty()) return false;
  for (size_t i = 0; i < upserts.size(); i++) {
    auto it = byID_.find(effectiveID(*upserts[i]));
    if (it == byID_.end() || it->second.path != upserts[i]->Path ||
        GraphPart(it->second.packed) != GraphPart(packed[i])) {
      return false;
    }
  }
  return true;
}

bool NoteCache::KeepsGraph(const std::vector<vault::ParsedNotePtr>& upserts,
                           const std::vector<std::string>& removedIDs) const {
  // Packs before taking the lock, as Apply does, and then puts the same question without changing
  // the cache.
  std::vector<std::string> packed(upserts.size());
  for (size_t i = 0; i < upserts.size(); i++) packed[i] = PackNote(*upserts[i]);
  std::lock_guard<std::mutex> lk(mu_);
  return writtenCurrent_ && keepsGraphLocked(upserts, packed, removedIDs);
}

void NoteCache::SetGraphTablesCurrent() {
  std::lock_guard<std::mutex> lk(mu_);
  writtenCurrent_ = true;
}

bool NoteCache::GraphTablesCurrent() const {
  std::lock_guard<std::mutex> lk(mu_);
  return writtenCurrent_;
}

void NoteCache::Apply(const std::vector<vault::ParsedNotePtr>& upserts, const std::vector<std::string>& removedIDs) {
  std::vector<std::string> packed(upserts.size());
  for (size_t i = 0; i < upserts.size(); i++) packed[i] = PackNote(*upserts[i]);
  std::lock_guard<std::mutex> lk(mu_);
  // Must come before the maps change, since it compares with the packed notes still in byID_, and
  // before packed[i] is moved away below. Once false the flag stays false, because a later
  // harmless change does not undo an earlier one.
  if (writtenCurrent_) writtenCurrent_ = keepsGraphLocked(upserts, packed, removedIDs);
  recent_.clear();
  bool pathsChanged = false;
  for (const auto& id : removedIDs) {
    auto it = byID_.find(id);
    if (it == byID_.end()) continue;
    // The path is read through the iterator, so the byID_ entry has to be erased last.
    pathsChanged |= byPath_.erase(it->second.path) > 0;
    files_.erase(it->second.path);
    byID_.erase(it);
  }
  for (size_t i = 0; i < upserts.size(); i++) {
    const vault::ParsedNotePtr& n = upserts[i];
    const std::string& id = effectiveID(*n);
    // When the note with id x moves from a.md to b.md, a.md leaves byPath_ and files_ here, and
    // b.md is entered for x below.
    if (auto it = byID_.find(id); it != byID_.end() && it->second.path != n->Path) {
      pathsChanged |= byPath_.erase(it->second.path) > 0;  // the note moved
      files_.erase(it->second.path);
    }
    if (auto it = byPath_.find(n->Path); it != byPath_.end() && it->second != id) {
      byID_.erase(it->second);  // the file's id changed
      recent_.erase(it->second);
    }
    rememberLocked(*n);
    byID_.insert_or_assign(id, Entry{n->Path, std::move(packed[i])});
    recent_.insert_or_assign(id, n);
    // second is true only for a path that was not there yet; a new id at a known path leaves the
    // path list valid.
    pathsChanged |= byPath_.insert_or_assign(n->Path, id).second;
  }
  if (pathsChanged) paths_.reset();
}

size_t NoteCache::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return byID_.size();
}

std::shared_ptr<const std::vector<std::string>> NoteCache::Paths() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (!paths_) {
    auto out = std::make_shared<std::vector<std::string>>();
    out->reserve(byPath_.size());
    for (const auto& [p, id] : byPath_) out->push_back(p);
    // A change drops this pointer and never edits the list, so a caller may go on reading the one
    // it holds.
    paths_ = std::move(out);
  }
  return paths_;
}

std::shared_ptr<graph::Graph> NoteCache::WrittenGraph() const {
  std::lock_guard<std::mutex> lk(mu_);
  return written_;
}

std::shared_ptr<graph::Graph> NoteCache::CurrentGraph() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Null does not imply outdated tables: after SetGraphTablesCurrent they can be current with no
  // graph kept.
  return writtenCurrent_ ? written_ : nullptr;
}

std::shared_ptr<graph::BuildNames> NoteCache::TakeBuildNames() {
  std::lock_guard<std::mutex> lk(mu_);
  return std::move(names_);
}

void NoteCache::SetBuildNames(std::shared_ptr<graph::BuildNames> names) {
  std::lock_guard<std::mutex> lk(mu_);
  names_ = std::move(names);
}

std::shared_ptr<const graph::CommunityInput> NoteCache::WrittenCommunityInput() const {
  std::lock_guard<std::mutex> lk(mu_);
  return writtenInput_;
}

void NoteCache::SetWrittenGraph(std::shared_ptr<graph::Graph> g, std::shared_ptr<const graph::CommunityInput> input) {
  std::shared_ptr<graph::Graph> old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    old = std::move(written_);
    written_ = std::move(g);
    writtenInput_ = written_ ? std::move(input) : nullptr;
    writtenCurrent_ = written_ != nullptr;
    // The input given with the same graph has already replaced the earlier one at this point.
    if (old == written_) return;  // the same graph again: nothing to release
  }
  if (!old) return;
  std::thread previous;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Taken out under the lock but joined outside it, so other callers are not held up by the
    // wait.
    previous = std::move(reaper_);
  }
  // Assigning to a std::thread that is still joinable ends the program, so the earlier one is
  // joined before reaper_ is set again.
  if (previous.joinable()) previous.join();  // long done, as a rule: one pass ago
  // The thread drops the cache's reference; the graph itself is freed there only if no caller
  // still holds it.
  std::thread next([old = std::move(old)]() mutable { old.reset(); });
  std::lock_guard<std::mutex> lk(mu_);
  reaper_ = std::move(next);
}

NoteCache::~NoteCache() {
  // Destroying a joinable std::thread would also end the program.
  if (reaper_.joinable()) reaper_.join();
}

}  // namespace qelt::index
