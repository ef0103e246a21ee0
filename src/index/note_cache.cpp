#include "index/note_cache.h"

#include "index/rows.h"

namespace qelt::index {

namespace {

// Whether two notes give the graph build the same inputs: every field of a parsed note that the
// builder reads (it reads neither the body nor the raw frontmatter, nor the modification time).
// Line numbers count: they go into the graph's source locations.
bool sameGraphInputs(const vault::ParsedNote& a, const vault::ParsedNote& b) {
  return a.Path == b.Path && a.Key == b.Key && a.FM == b.FM && a.Headings == b.Headings && a.Links == b.Links &&
         a.Tags == b.Tags && a.Issues == b.Issues;
}

}  // namespace

bool walkOrderLess(std::string_view a, std::string_view b) {
  for (;;) {
    const size_t sa = a.find('/');
    const size_t sb = b.find('/');
    const std::string_view ea = a.substr(0, sa);
    const std::string_view eb = b.substr(0, sb);
    if (ea != eb) return ea < eb;
    // Same element: a path that ends here (the folder itself) comes before what lies inside it.
    if (sa == std::string_view::npos || sb == std::string_view::npos) return sa == std::string_view::npos && sb != sa;
    a.remove_prefix(sa + 1);
    b.remove_prefix(sb + 1);
  }
}

void NoteCache::Seed(const std::vector<vault::ParsedNotePtr>& notes) {
  std::unordered_map<std::string, vault::ParsedNotePtr> byID;
  std::map<std::string, std::string, WalkOrder> byPath;
  byID.reserve(notes.size());
  for (const auto& n : notes) {
    const std::string& id = effectiveID(*n);
    byID[id] = n;
    // The notes come in walk order as a rule: each then goes in at the end, with one comparison.
    if (byPath.empty() || walkOrderLess(byPath.rbegin()->first, n->Path)) {
      byPath.emplace_hint(byPath.end(), n->Path, id);
    } else {
      byPath[n->Path] = id;
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  byID_ = std::move(byID);
  byPath_ = std::move(byPath);
  paths_.reset();
  written_.reset();
  writtenInput_.reset();
  writtenCurrent_ = false;
}

std::vector<vault::ParsedNotePtr> NoteCache::Snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<vault::ParsedNotePtr> out;
  out.reserve(byPath_.size());
  for (const auto& [p, id] : byPath_) {
    if (auto it = byID_.find(id); it != byID_.end()) out.push_back(it->second);
  }
  return out;
}

void NoteCache::Apply(const std::vector<vault::ParsedNotePtr>& upserts, const std::vector<std::string>& removedIDs) {
  std::lock_guard<std::mutex> lk(mu_);
  // The written graph stays the build of the contents when nothing goes and every upsert takes the
  // place of a cached note (same path, same id) that fed the build the same inputs: the build then
  // sees the same notes in the same order.
  if (writtenCurrent_ && !removedIDs.empty()) writtenCurrent_ = false;
  for (size_t i = 0; writtenCurrent_ && i < upserts.size(); i++) {
    const vault::ParsedNote& n = *upserts[i];
    auto it = byID_.find(effectiveID(n));
    if (it == byID_.end() || !sameGraphInputs(*it->second, n)) writtenCurrent_ = false;
  }
  bool pathsChanged = false;
  for (const auto& id : removedIDs) {
    auto it = byID_.find(id);
    if (it == byID_.end()) continue;
    pathsChanged |= byPath_.erase(it->second->Path) > 0;
    byID_.erase(it);
  }
  for (const auto& n : upserts) {
    const std::string& id = effectiveID(*n);
    if (auto it = byID_.find(id); it != byID_.end() && it->second->Path != n->Path) {
      pathsChanged |= byPath_.erase(it->second->Path) > 0;  // the note moved
    }
    if (auto it = byPath_.find(n->Path); it != byPath_.end() && it->second != id) {
      byID_.erase(it->second);  // the file's id changed
    }
    byID_[id] = n;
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
    if (old == written_) return;  // the same graph again: nothing to release
  }
  if (!old) return;
  std::thread previous;
  {
    std::lock_guard<std::mutex> lk(mu_);
    previous = std::move(reaper_);
  }
  if (previous.joinable()) previous.join();  // long done, as a rule: one pass ago
  std::thread next([old = std::move(old)]() mutable { old.reset(); });
  std::lock_guard<std::mutex> lk(mu_);
  reaper_ = std::move(next);
}

NoteCache::~NoteCache() {
  if (reaper_.joinable()) reaper_.join();
}

}  // namespace qelt::index
