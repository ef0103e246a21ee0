// NoteCache: the parsed notes that the index holds, kept in memory between the passes of a
// long-running owner, so that an incremental pass rebuilds the graph without reading the vault.
//
// Notes are keyed by id (the frontmatter id, else the file key) and by vault-relative path; each
// cached note's path maps to the id under which the cache holds it. Snapshot lists the notes in the
// vault walk's order (each folder's entries by name, folders entered where their name sorts), the
// order a full pass builds its graph in, so both passes give the same graph for the same notes.
//
// The notes are kept packed (compact_note.h): a cached note costs a few hundred bytes instead of a
// few kilobytes, and Snapshot unpacks them afresh, as notes whose content is released (good for
// graph builds, not for computing rows). The notes of the last Apply are also kept as they were
// given, and Snapshot hands out those very objects.
//
// Thread-safe: one mutex guards both maps for the whole of each operation; Snapshot unpacks the
// notes after copying what it needs, outside the lock. A replaced written graph is released on a
// thread of the cache's own, which its destructor joins.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "graph/build_graph.h"
#include "graph/graph.h"
#include "vault/parse_md.h"
#include "vault/walk.h"

namespace qelt::index {

// Whether vault-relative path a comes before b in walk order (vault::WalkOrderLess).
inline bool walkOrderLess(std::string_view a, std::string_view b) { return vault::WalkOrderLess(a, b); }

// One note file as a pass read it: its vault-relative path, its stamp and the moment it was read
// (vault::ParsedNote's Stamp and ReadAtNs), and the retrieval hash its note gave.
struct FileRead {
  std::string path;
  vault::FileStamp stamp;
  int64_t readAtNs = 0;
  std::string hash;
};

class NoteCache {
 public:
  NoteCache() = default;
  ~NoteCache();
  NoteCache(const NoteCache&) = delete;
  NoteCache& operator=(const NoteCache&) = delete;

  // Replaces the contents with these notes (the kept notes of a full pass: one per id). The written
  // graph is forgotten.
  void Seed(const std::vector<vault::ParsedNotePtr>& notes);
  // The same, one note at a time in walk order, for a caller that lets each go once it is packed:
  // Clear, then Add each note (an id or path given again replaces the earlier note).
  void Clear();
  void Add(const vault::ParsedNote& note);
  // Every cached note, in walk order of their paths.
  std::vector<vault::ParsedNotePtr> Snapshot() const;
  // Folds one incremental change in: the removed ids first, then the upserts (a note that moved
  // leaves its old path; a path whose note changed id leaves its old id).
  void Apply(const std::vector<vault::ParsedNotePtr>& upserts, const std::vector<std::string>& removedIDs);
  size_t Size() const;

  // What the cache remembers of the files behind its notes: each note that enters it (Seed, Add,
  // Apply) brings the stamp of the file it was read from, and Remember records the files a pass read
  // again without finding a change (a touched file, or one too recently changed to trust its stamp).
  void Remember(const std::vector<FileRead>& files);
  // Whether the file at path, whose stamp is now `now`, still holds a note with the retrieval hash
  // hash without being read: the last read of it gave that hash, its stamp is the one of that read,
  // and it had last changed clearly before that read (vault::RacilyClean). Otherwise it must be read.
  bool StillAsRead(std::string_view path, const vault::FileStamp& now, std::string_view hash) const;
  // The same for many files at once (one take of the lock): 1 for each file still as read.
  struct StampQuery {
    std::string_view path;
    const vault::FileStamp* now;
    std::string_view hash;
  };
  std::vector<uint8_t> StillAsRead(const std::vector<StampQuery>& files) const;
  // The paths of the cached notes, in walk order (one list kept until the set of paths changes).
  std::shared_ptr<const std::vector<std::string>> Paths() const;

  // The graph whose rows the index's graph tables hold, when the cache's owner knows it (set after
  // each write of those tables); an incremental pass then writes only the rows that changed.
  std::shared_ptr<graph::Graph> WrittenGraph() const;
  // Records g as the written graph; g must be the graph (communities included) that a build of the
  // current contents gives. input, when given, is g's community input (Graph::CommunityInputContext).
  void SetWrittenGraph(std::shared_ptr<graph::Graph> g, std::shared_ptr<const graph::CommunityInput> input = nullptr);
  // The community input of the written graph when it was recorded with it, else null.
  std::shared_ptr<const graph::CommunityInput> WrittenCommunityInput() const;
  // The lookup tables of the last graph build, for the next one to take over when they fit (the
  // build checks that they do). Taking them leaves none, so that two builds never share them.
  std::shared_ptr<graph::BuildNames> TakeBuildNames();
  void SetBuildNames(std::shared_ptr<graph::BuildNames> names);
  // Records that the index's graph tables hold the build of the current contents although no
  // written graph is kept (a first pass that found the index in line with the vault builds none).
  void SetGraphTablesCurrent();
  // Whether the graph tables hold the build of the current contents (with or without a written
  // graph kept): true after SetWrittenGraph or SetGraphTablesCurrent until an Apply changes what
  // the build reads (as CurrentGraph tells).
  bool GraphTablesCurrent() const;
  // Whether Apply of this change would leave the graph tables current (GraphTablesCurrent).
  bool KeepsGraph(const std::vector<vault::ParsedNotePtr>& upserts, const std::vector<std::string>& removedIDs) const;
  // The written graph while it is still exactly what a build of the current contents would give:
  // every Apply since it was recorded only replaced notes by notes that feed the graph build the
  // same things (same path and id, same frontmatter, headings, links, tags and parse issues; a
  // body edit that moves none of them). Otherwise null, and the graph must be built again.
  std::shared_ptr<graph::Graph> CurrentGraph() const;

 private:
  struct WalkOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return walkOrderLess(a, b); }
  };
  struct Entry {
    std::string path;
    std::string packed;  // PackNote
  };
  void addLocked(std::string id, const vault::ParsedNote& n);
  void rememberLocked(const vault::ParsedNote& n);
  bool stillAsReadLocked(std::string_view path, const vault::FileStamp& now, std::string_view hash) const;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Known {
    vault::FileStamp stamp;
    int64_t readAtNs = 0;
    std::string hash;
  };
  bool keepsGraphLocked(const std::vector<vault::ParsedNotePtr>& upserts, const std::vector<std::string>& packed,
                        const std::vector<std::string>& removedIDs) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> byID_;
  std::unordered_map<std::string, vault::ParsedNotePtr> recent_;  // the last Apply's notes, by id
  std::map<std::string, std::string, WalkOrder> byPath_;
  std::unordered_map<std::string, Known, TextHash, std::equal_to<>> files_;  // by path
  mutable std::shared_ptr<const std::vector<std::string>> paths_;  // made by Paths, dropped on change
  std::shared_ptr<graph::Graph> written_;
  std::shared_ptr<const graph::CommunityInput> writtenInput_;
  std::shared_ptr<graph::BuildNames> names_;
  bool writtenCurrent_ = false;  // the graph tables (and written_, when kept) hold the build of the contents
  // Releases replaced graphs: freeing a graph of a large vault takes tens of milliseconds, which a
  // pass need not wait for.
  std::thread reaper_;
};

}  // namespace qelt::index
