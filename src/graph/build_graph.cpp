#include "graph/build_graph.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <re2/re2.h>
#include <sched.h>

#include "base/utf8.h"
#include "graph/cancel_watch.h"
#include "graph/dense_index.h"
#include "graph/graph_store.h"
#include "graph/in_ranges.h"
#include "vault/blank.h"
#include "vault/note.h"

namespace qelt::graph {

namespace {

constexpr std::string_view kExtracted = "EXTRACTED";

// Names an agent writes for its own memory files: they never live in the vault.
const RE2& ForeignStoreID() {
  static const RE2 re("^(feedback|project|reference|user)_[a-z0-9]+(_[a-z0-9]+)+$");
  return re;
}

std::string LocStr(int line) { return line > 0 ? "L" + std::to_string(line) : std::string(); }

std::string JoinAnd(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += " and ";
    out += parts[i];
  }
  return out;
}

std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

// A note's number in the input list.
using NoteNo = uint32_t;
constexpr NoteNo kNoNote = detail::kNone;

// Text keys to the note that holds them (kNoNote once a key was dropped for being ambiguous). The
// keys are views of texts that outlive the table: the notes' own fields, or the per-note keys the
// builder keeps.
class NoteTable {
 public:
  void Reserve(size_t n) {
    keys_.Reserve(n);
    note_.reserve(n);
  }
  NoteNo Get(std::string_view key) const {
    const uint32_t i = keys_.Find(key);
    return i == detail::kNone ? kNoNote : note_[i];
  }
  void Set(std::string_view key, NoteNo n) {
    const uint32_t i = keys_.Insert(key);
    if (i == note_.size()) {
      note_.push_back(n);
    } else {
      note_[i] = n;
    }
  }
  // Whether the table holds key, also as one dropped for being ambiguous.
  bool Has(std::string_view key) const { return keys_.Find(key) != detail::kNone; }
  // Renumbers the notes the table names: note n becomes to[n].
  void Renumber(const std::vector<NoteNo>& to) {
    for (NoteNo& n : note_) {
      if (n != kNoNote) n = to[n];
    }
  }

 private:
  detail::DenseIndex<std::string_view> keys_;
  std::vector<NoteNo> note_;
};

// The keys whose holders are ambiguous, with the paths that share each. Rare, so a plain map.
using AmbiguousMap = std::unordered_map<std::string, std::vector<std::string>>;

const std::vector<std::string>* FindAmbiguous(const AmbiguousMap& m, std::string_view key) {
  if (m.empty()) return nullptr;
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

struct Resolution {
  NoteNo note = kNoNote;  // the note whose id the key means, when found
  std::string problem;
};

struct SupersedeClaim {
  std::string_view src_id;
  std::string_view when;
};

// A heading anchor of one note, for the anchor check of links.
struct NoteAnchor {
  NoteNo note;
  std::string_view anchor;
  bool operator==(const NoteAnchor&) const = default;
};
struct NoteAnchorHash {
  uint64_t operator()(const NoteAnchor& a) const { return detail::HashWords(detail::HashBytes(a.anchor), a.note); }
};

}  // namespace

// The lookup tables of a build's first step and what decides them: each note's frontmatter id,
// file key and path, in order. The tables hold views of the per-note keys kept here.
struct BuildNames {
  struct Who {
    std::string fmID, key, path;
    bool operator==(const Who&) const = default;
  };
  std::vector<Who> who;
  // File-name key -> the last note with it (idByKey and pathByKey).
  NoteTable by_key;
  // Stable key -> its note while unambiguous (idByStableKey and pathByStableKey).
  NoteTable by_stable;
  // Effective id -> the last note with it (pathByID, and the id's anchors).
  NoteTable by_id;
  // Path key -> its note while unambiguous (idByPath and pathByPathKey).
  NoteTable by_path;
  // Per note, kept for the tables' views; in the order the notes were entered, which is note order
  // unless notes were entered by Grow.
  std::deque<std::string> ids, keys;
  std::vector<const std::string*> id_at;  // per note in note order: its id in ids
  // Per note, sized once before the tables are filled: the tables' views of them stay good.
  std::vector<std::string> stable, path_key;
  std::deque<std::string> grown_keys;  // the stable and path keys of the notes Grow entered
  AmbiguousMap ambiguous_keys, ambiguous_stable_keys, ambiguous_path_keys;
  // Per note, the issues the first step found (after the note's own).
  std::vector<std::vector<vault::Issue>> issues;

  // Whether a build of notes would make exactly these tables.
  bool Fits(const std::vector<vault::ParsedNotePtr>& notes) const {
    if (notes.size() != who.size()) return false;
    for (size_t i = 0; i < notes.size(); i++) {
      const vault::ParsedNote& n = *notes[i];
      if (n.FM.ID != who[i].fmID || n.Key != who[i].key || n.Path != who[i].path) return false;
    }
    return true;
  }

  // Makes the tables fit notes when notes are the tables' notes, in their order, with a few new
  // notes among them whose id, file name, stable key and path key neither an earlier note nor
  // another new one has: a first step over notes then finds nothing that involves a new note but
  // its missing id, and makes these very tables with the new notes entered (an agent's write-back
  // adds such a note). Nothing changes when it returns false.
  bool Grow(const std::vector<vault::ParsedNotePtr>& notes);
};

namespace {

// The issue of a note without a frontmatter id.
vault::Issue MissingIDIssue(const vault::ParsedNote& note) {
  return vault::Issue{note.Path, "missing-id", "no frontmatter id; using filename (run qelt migrate)"};
}

}  // namespace

bool BuildNames::Grow(const std::vector<vault::ParsedNotePtr>& notes) {
  // More new notes than this are entered faster by a first step of their own, on several threads.
  constexpr size_t kMaxNew = 64;
  if (notes.size() <= who.size() || notes.size() - who.size() > kMaxNew) return false;
  // Where each known note now stands (paths are unique, so the first match is the one), and the
  // new notes.
  std::vector<NoteNo> to(who.size());
  std::vector<NoteNo> fresh;
  size_t j = 0;
  for (size_t i = 0; i < notes.size(); i++) {
    const vault::ParsedNote& n = *notes[i];
    if (j < who.size() && n.Path == who[j].path && n.Key == who[j].key && n.FM.ID == who[j].fmID) {
      to[j++] = static_cast<NoteNo>(i);
    } else {
      fresh.push_back(static_cast<NoteNo>(i));
      if (fresh.size() > notes.size() - who.size()) return false;
    }
  }
  if (j != who.size()) return false;
  struct Keys {
    std::string id, stable, path;
  };
  std::vector<Keys> keyed;
  for (NoteNo i : fresh) {
    const vault::ParsedNote& n = *notes[i];
    Keys k{n.EffectiveID(), vault::canonicalLinkText(n.EffectiveID()), vault::pathLinkKey(n.Path)};
    if (by_id.Has(k.id) || by_key.Has(n.Key) || by_stable.Has(k.stable) || by_path.Has(k.path) ||
        ambiguous_keys.contains(n.Key) || ambiguous_stable_keys.contains(k.stable) ||
        ambiguous_path_keys.contains(k.path)) {
      return false;
    }
    for (size_t o = 0; o < keyed.size(); o++) {
      const vault::ParsedNote& other = *notes[fresh[o]];
      if (keyed[o].id == k.id || other.Key == n.Key || keyed[o].stable == k.stable || keyed[o].path == k.path) {
        return false;
      }
    }
    keyed.push_back(std::move(k));
  }

  for (NoteTable* t : {&by_key, &by_stable, &by_id, &by_path}) t->Renumber(to);
  std::vector<Who> grownWho(notes.size());
  std::vector<const std::string*> grownIDs(notes.size());
  std::vector<std::vector<vault::Issue>> grownIssues(notes.size());
  for (size_t o = 0; o < to.size(); o++) {
    grownWho[to[o]] = std::move(who[o]);
    grownIDs[to[o]] = id_at[o];
    grownIssues[to[o]] = std::move(issues[o]);
  }
  for (size_t f = 0; f < fresh.size(); f++) {
    const NoteNo i = fresh[f];
    const vault::ParsedNote& n = *notes[i];
    grownWho[i] = {n.FM.ID, n.Key, n.Path};
    const std::string& id = ids.emplace_back(std::move(keyed[f].id));
    grownIDs[i] = &id;
    by_stable.Set(grown_keys.emplace_back(std::move(keyed[f].stable)), i);
    by_id.Set(id, i);
    by_key.Set(keys.emplace_back(n.Key), i);
    by_path.Set(grown_keys.emplace_back(std::move(keyed[f].path)), i);
    if (n.FM.ID.empty()) grownIssues[i].push_back(MissingIDIssue(n));
  }
  who = std::move(grownWho);
  id_at = std::move(grownIDs);
  issues = std::move(grownIssues);
  return true;
}

namespace {

class Builder {
 public:
  // reuse: the tables of an earlier build, taken over when they fit these notes.
  // keepNames: the caller takes the tables with what decides them (Names), to reuse in a later build.
  Builder(const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes,
          std::shared_ptr<BuildNames> reuse = nullptr, bool keepNames = false)
      : ctx_(ctx),
        watch_(ctx),
        notes_(notes),
        reused_(reuse && (reuse->Fits(notes) || reuse->Grow(notes))),
        keep_names_(keepNames),
        names_(reused_ ? std::move(reuse) : std::make_shared<BuildNames>()) {
    Reserve();
  }
  // A builder that owns the notes and lets each go once the build has no more use for it.
  Builder(const Context& ctx, std::vector<vault::ParsedNotePtr>&& notes)
      : ctx_(ctx), watch_(ctx), owned_(std::move(notes)), notes_(owned_), consume_(true) {
    Reserve();
  }
  // A builder that asks source for each of n notes when it needs it and lets it go again, so that
  // no more than a window of them is ever in memory.
  Builder(const Context& ctx, size_t n, std::function<vault::ParsedNotePtr(size_t)> source)
      : ctx_(ctx), watch_(ctx), owned_(n), source_(std::move(source)), notes_(owned_), consume_(true) {
    Reserve();
  }

  // The tables this build used (its own, or those it took over).
  std::shared_ptr<BuildNames> Names() const { return names_; }

  void Reserve() {
    if (reused_) return;
    const size_t n = notes_.size();
    by_key_.Reserve(n);
    by_stable_.Reserve(n);
    by_id_.Reserve(n);
    by_path_.Reserve(n);
    id_at_.reserve(n);
  }

  // Pass 1 over every note: the tables made, or taken over with the issues they gave.
  Status Pass1() {
    if (reused_) {
      for (NoteNo i = 0; i < notes_.size(); i++) {
        QELT_TRY(watch_.Check());
        const vault::ParsedNote& note = NoteAt(i);
        issues_.insert(issues_.end(), note.Issues.begin(), note.Issues.end());
        issues_.insert(issues_.end(), names_->issues[i].begin(), names_->issues[i].end());
      }
      return Ok();
    }
    QELT_TRY(ComputeNoteKeys());
    // A consuming build's tables are never taken over, nor those of a build whose caller does not
    // take them: what decides them is not kept.
    const bool keep = keep_names_ && !consume_;
    if (keep) {
      names_->who.reserve(notes_.size());
      names_->issues.resize(notes_.size());
    }
    for (NoteNo i = 0; i < notes_.size(); i++) {
      if (!keep) {
        QELT_TRY(IndexNote(i));
        continue;
      }
      const vault::ParsedNote& note = NoteAt(i);
      names_->who.push_back({note.FM.ID, note.Key, note.Path});
      // What the step finds after the note's own issues is kept with the tables.
      const size_t own = issues_.size() + note.Issues.size();
      QELT_TRY(IndexNote(i));
      names_->issues[i].assign(issues_.begin() + static_cast<std::ptrdiff_t>(own), issues_.end());
    }
    return Ok();
  }

  // The edges between non-heading nodes that the build gives the notes at these positions (see
  // ForecastNoteEdgesContext): pass 1, then each note's part of pass 2 and 3 without the graph.
  Result<std::vector<std::vector<std::string>>> ForecastEdges(const std::vector<size_t>& positions) {
    QELT_TRY(watch_.Check());
    QELT_TRY(Pass1());
    return EdgesAfterPass1(positions);
  }

  // The forecast from the tables of pass 1.
  Result<std::vector<std::vector<std::string>>> EdgesAfterPass1(const std::vector<size_t>& positions) const {
    auto home = Graph::New();  // only a home for the nodes Prepare makes
    BulkWriter w(*home);
    Scratch sc(w.Arena());
    std::vector<std::vector<std::string>> out;
    for (size_t pos : positions) {
      if (pos >= notes_.size()) return Fail(Errorf("note position {} of {}", pos, notes_.size()));
      Prepared p;
      QELT_TRY(Prepare(static_cast<NoteNo>(pos), p, sc));
      std::vector<std::string>& edges = out.emplace_back();
      // Tags come once per note already; a repeated link or supersedes value makes no second edge.
      for (const std::string& key : p.tags) edges.push_back("tag:" + key);
      std::vector<NoteNo> refs;
      for (const Prepared::Ref& r : p.refs) {
        if (std::find(refs.begin(), refs.end(), r.note) != refs.end()) continue;
        refs.push_back(r.note);
        edges.push_back("note:" + IDOf(r.note));
      }
      const vault::ParsedNote& note = NoteAt(static_cast<NoteNo>(pos));
      const std::string& id = note.EffectiveID();
      std::vector<NoteNo> superseded;
      for (const auto& value : note.FM.Supersedes) {
        QELT_TRY(watch_.Check());
        const std::string key = vault::linkKey(value);
        if (key.empty()) continue;
        const Resolution r = Resolve(key);
        if (!r.problem.empty() || r.note == kNoNote || IDOf(r.note) == id) continue;
        if (std::find(superseded.begin(), superseded.end(), r.note) != superseded.end()) continue;
        superseded.push_back(r.note);
        edges.push_back("note:" + IDOf(r.note));
      }
    }
    return out;
  }

  Result<BuildResult> Run(const BuildOptions* options = nullptr) {
    const EdgeForecast* forecast = options && options->forecast.ready ? &options->forecast : nullptr;
    if (options && options->headingNode) heading_node_ = options->headingNode;
    QELT_TRY(watch_.Check());
    if (source_) {
      // Pass 1 asks for each note once and lets it go; the graph is sized from what it counted.
      QELT_TRY(Pass1FromSource());
      g_ = SizedGraph();
      g_->DeferDegreeUpdates();
      return Finish();
    }
    g_ = SizedGraph();
    g_->DeferDegreeUpdates();  // the degrees are recomputed at the end
    // The anchor table and the broken-link pattern are made on first use, which in a large vault
    // comes within its first notes: the note-order apply would then wait for them. They are made
    // beside pass 1 instead.
    std::jthread ahead;
    if (WorkersFor(notes_.size()) > 1) {
      ahead = std::jthread([this] {
        IndexAnchors();
        (void)ForeignStoreID();
      });
    }
    QELT_TRY(Pass1());
    if (forecast) {
      QELT_ASSIGN_OR_RETURN(auto edges, EdgesAfterPass1(forecast->positions));
      forecast->ready(std::move(edges));
    }
    // The anchors must be read while every note is still here.
    if (consume_) IndexAnchors();
    return Finish();
  }

  // The steps after pass 1, on the sized graph with its degrees deferred: the notes' nodes and
  // edges, the supersedes links, and the degrees once at the end.
  Result<BuildResult> Finish() {
    QELT_TRY(AddAllNoteNodes());
    for (NoteNo i = 0; i < notes_.size(); i++) QELT_TRY(AddSupersedes(i));
    QELT_TRY(MarkSuperseded());
    QELT_TRY(g_->RecomputeDegreesContext(ctx_));
    QELT_TRY(watch_.Check());
    return BuildResult{std::move(g_), std::move(issues_)};
  }

 private:
  // Note i; from the source, asked once until it is let go, when the builder has one. Two threads
  // never ask for one note at once: pass 1 runs on one thread and pass 2 gives each note to one.
  const vault::ParsedNote& NoteAt(NoteNo i) const {
    if (!source_) return *notes_[i];
    if (!owned_[i]) owned_[i] = source_(i);
    return *owned_[i];
  }
  // The path of note i, kept by the builder when the notes come from a source.
  const std::string& PathOf(NoteNo j) const { return source_ ? paths_[j] : NoteAt(j).Path; }

  // A graph with room for what the notes can make: a node per note and heading and a few tags,
  // an edge per heading, tag, link and related value (repeats and broken links make it an upper
  // bound, and room never used costs no memory).
  std::shared_ptr<Graph> SizedGraph() const {
    size_t headings = headings_seen_, edges = edges_seen_;
    if (!source_) {
      for (const auto& n : notes_) {
        headings += n->Headings.size();
        edges += n->Headings.size() + n->Tags.size() + n->FM.Tags.size() + n->Links.size() + n->FM.Related.size() +
                 n->FM.Supersedes.size();
      }
    }
    if (heading_node_) {
      edges -= std::min(edges, headings);
      headings = 0;
    }
    const size_t notes = notes_.size();
    return Graph::NewSized(static_cast<int64_t>(notes + headings + notes / 8 + 16), static_cast<int64_t>(edges));
  }
  // The id of note i, from the builder's own copy: valid after the note was let go.
  const std::string& IDOf(NoteNo i) const { return *id_at_[i]; }

  // Lets note i go when the builder owns the notes, unless pass 3 still reads it. Only the
  // applier calls it, for a note whose Prepare is done; no other step reads a note but its own.
  void Release(NoteNo i) {
    if (consume_ && owned_[i] && owned_[i]->FM.Supersedes.empty()) owned_[i].reset();
  }

  // Every heading anchor into the anchor table, once: on the first anchored link, or ahead of time
  // (see Run). A consuming build copies them, so that the check of anchored links no longer needs
  // the notes it lets go. Safe from several threads.
  void IndexAnchors() const {
    if (anchors_ready_.load(std::memory_order_acquire)) return;  // spares call_once's own set-up
    std::call_once(anchors_once_, [this] {
      for (NoteNo i = 0; i < notes_.size(); i++) {
        for (const auto& h : NoteAt(i).Headings) {
          if (h.Anchor.empty()) continue;
          anchors_.Insert(NoteAnchor{i, consume_ ? anchor_text_.Store(h.Anchor) : std::string_view(h.Anchor)});
        }
      }
      anchors_ready_.store(true, std::memory_order_release);
    });
  }

  void Issue(const vault::ParsedNote& note, std::string_view kind, std::string msg) {
    issues_.push_back(vault::Issue{note.Path, std::string(kind), std::move(msg)});
  }

  // Pass 1: the lookup tables, and the issues of ids and names that several notes share.
  Status IndexNote(NoteNo i) {
    QELT_TRY(watch_.Check());
    const vault::ParsedNote& note = NoteAt(i);
    issues_.insert(issues_.end(), note.Issues.begin(), note.Issues.end());
    // The tables keep views of the ids and keys: copies of the builder's own, which outlive notes
    // let go on the way.
    const std::string& id = ids_.emplace_back(note.EffectiveID());
    id_at_.push_back(&id);
    const std::string& path = note.Path;
    const std::string& key = keys_.emplace_back(note.Key);

    if (note.FM.ID.empty()) issues_.push_back(MissingIDIssue(note));

    if (NoteNo j = by_id_.Get(id); j != kNoNote && PathOf(j) != path) {
      Issue(note, "duplicate-id", "id " + id + " already used by " + PathOf(j));
    }

    if (NoteNo j = by_key_.Get(key); j != kNoNote && IDOf(j) != id) {
      const std::string& earlier = PathOf(j);
      auto& paths = ambiguous_keys_[key];
      if (paths.empty()) paths.push_back(earlier);
      paths.push_back(path);
      Issue(note, "ambiguous-link-key",
            "[[" + key + "]] matches both " + earlier + " and " + path + "; links using this name resolve to neither");
    }

    const std::string& stable = stable_[i];
    if (NoteNo j = by_stable_.Get(stable); j != kNoNote && IDOf(j) != id) {
      auto& paths = ambiguous_stable_keys_[stable];
      if (paths.empty()) paths.push_back(PathOf(j));
      paths.push_back(path);
      by_stable_.Set(stable, kNoNote);
      Issue(note, "ambiguous-id-key",
            "ids " + IDOf(j) + " and " + id +
                " differ only by case or Unicode normalization; stable-id links using this name resolve to neither");
    } else if (!ambiguous_stable_keys_.contains(stable)) {
      by_stable_.Set(stable, i);
    }

    // The anchors of the id are this note's from now on (the anchor check reads them through by_id_).
    for (size_t h = 0; h < note.Headings.size(); h++) QELT_TRY(watch_.Check());
    by_id_.Set(id, i);
    by_key_.Set(key, i);

    const std::string& pkey = path_key_[i];
    if (auto it = ambiguous_path_keys_.find(pkey); it != ambiguous_path_keys_.end()) {
      it->second.push_back(path);
      Issue(note, "ambiguous-path-key",
            "path " + path +
                " differs from another note path only by case or Unicode normalization; qualified links using this "
                "path resolve to neither");
    } else if (NoteNo j = by_path_.Get(pkey); j != kNoNote && IDOf(j) != id) {
      const std::string& earlier = PathOf(j);
      ambiguous_path_keys_[pkey] = {earlier, path};
      by_path_.Set(pkey, kNoNote);
      Issue(note, "ambiguous-path-key",
            "paths " + earlier + " and " + path +
                " differ only by case or Unicode normalization; qualified links using this path resolve to neither");
    } else {
      by_path_.Set(pkey, i);
    }
    return Ok();
  }

  // Pass 1 over notes that come from the source: each note asked for once, its keys, its place in
  // the tables and its anchors taken, and let go again (what later steps read of it is kept).
  Status Pass1FromSource() {
    const size_t n = notes_.size();
    stable_.resize(n);
    path_key_.resize(n);
    // The notes come a slice at a time: asked for, and their keys computed, on several threads;
    // then filed in order, and let go.
    constexpr size_t kSlice = 4096;
    for (size_t lo = 0; lo < n; lo += kSlice) {
      const size_t hi = std::min(n, lo + kSlice);
      QELT_TRY(watch_.Check());
      const size_t ranges = WorkersFor(hi - lo);
      detail::InRanges(ranges, hi - lo, [&](size_t, size_t a, size_t b) {
        for (size_t i = lo + a; i < lo + b; i++) {
          const vault::ParsedNote& note = NoteAt(static_cast<NoteNo>(i));
          stable_[i] = vault::canonicalLinkText(note.EffectiveID());
          path_key_[i] = vault::pathLinkKey(note.Path);
        }
      });
      for (NoteNo i = static_cast<NoteNo>(lo); i < hi; i++) {
        QELT_TRY(watch_.Check());
        const vault::ParsedNote& note = NoteAt(i);
        paths_.push_back(note.Path);
        headings_seen_ += note.Headings.size();
        edges_seen_ += note.Headings.size() + note.Tags.size() + note.FM.Tags.size() + note.Links.size() +
                       note.FM.Related.size() + note.FM.Supersedes.size();
        QELT_TRY(IndexNote(i));
        for (const auto& h : note.Headings) {
          if (!h.Anchor.empty()) anchors_.Insert(NoteAnchor{i, anchor_text_.Store(h.Anchor)});
        }
        owned_[i].reset();
      }
    }
    std::call_once(anchors_once_, [] {});
    anchors_ready_.store(true, std::memory_order_release);
    return Ok();
  }

  // The stable and path keys of every note, which pass 1 files the notes under: computed
  // apart from the tables (Unicode folding is most of pass 1), on several threads for a large
  // vault.
  Status ComputeNoteKeys() {
    const size_t n = notes_.size();
    stable_.resize(n);
    path_key_.resize(n);
    auto compute = [&](size_t begin, size_t end) -> Status {
      for (size_t i = begin; i < end; i++) {
        QELT_TRY(watch_.Check());
        stable_[i] = vault::canonicalLinkText(notes_[i]->EffectiveID());
        path_key_[i] = vault::pathLinkKey(notes_[i]->Path);
      }
      return Ok();
    };
    const size_t ranges = WorkersFor(n);
    std::vector<Status> results(ranges, Ok());
    detail::InRanges(ranges, n, [&](size_t t, size_t lo, size_t hi) { results[t] = compute(lo, hi); });
    for (Status& st : results) QELT_TRY(std::move(st));
    return Ok();
  }

  Resolution Resolve(std::string_view key) const {
    if (key.find('/') != std::string_view::npos) {
      if (const auto* paths = FindAmbiguous(ambiguous_path_keys_, key)) {
        return {kNoNote, "matches normalized paths " + JoinAnd(*paths) + "; rename one path so it is unique"};
      }
      if (NoteNo j = by_path_.Get(key); j != kNoNote) return {j, ""};
    }
    const NoteNo by_key = by_key_.Get(key);
    const NoteNo by_stable = by_stable_.Get(key);
    if (by_key != kNoNote && by_stable != kNoNote && IDOf(by_key) != IDOf(by_stable)) {
      return {kNoNote, "matches note " + IDOf(by_key) + " by filename and note " + IDOf(by_stable) +
                           " by stable id; use the exact vault path"};
    }
    if (const auto* paths = FindAmbiguous(ambiguous_keys_, key)) {
      return {kNoNote, "matches " + JoinAnd(*paths) + "; qualify it with the folder path"};
    }
    if (by_key != kNoNote) return {by_key, ""};
    if (const auto* paths = FindAmbiguous(ambiguous_stable_keys_, key)) {
      return {kNoNote, "matches stable ids in " + JoinAnd(*paths) + "; use the exact vault path"};
    }
    if (by_stable != kNoNote) return {by_stable, ""};
    return {};
  }

  // Whether the note that now holds id has a heading with that anchor. Safe from several threads.
  bool HasAnchor(std::string_view id, std::string_view anchor) const {
    const NoteNo holder = by_id_.Get(id);
    if (holder == kNoNote) return false;
    IndexAnchors();
    return anchors_.Find(NoteAnchor{holder, anchor}) != detail::kNone;
  }

  // What pass 2 makes of one note, computed apart from the graph (so that notes can be prepared
  // on several threads) and then put into the graph in note order.
  struct Prepared {
    struct Made {
      graph::Node* node;  // made in place in the graph's node arena
      uint64_t id_hash;
    };
    std::string node_id;
    Made node;
    std::vector<Made> headings;  // each gets a contains edge
    std::vector<graph::Node> heading_values;  // the same, when they go to the heading sink
    std::vector<std::string> tags;      // canonical keys, each once, in order
    struct Ref {
      NoteNo note;  // the note whose id the link means
      int line;
    };
    std::vector<Ref> refs;  // references edges, in order
    std::vector<vault::Issue> issues;
  };
  // Per-thread scratch of Prepare.
  struct Scratch {
    explicit Scratch(NodeArena& arena) : lane(arena) {}
    NodeArena::Lane lane;
    detail::DenseIndex<std::string_view> first_line;  // anchors of the note's headings
    std::vector<int> first_line_no;
    detail::DenseIndex<std::string_view> seen_tags;
    std::deque<std::string> tag_keys;
    vault::ParsedNote links;
  };

  static void IssueTo(std::vector<vault::Issue>& to, const vault::ParsedNote& note, std::string_view kind,
                      std::string msg) {
    to.push_back(vault::Issue{note.Path, std::string(kind), std::move(msg)});
  }

  // Pass 2, first half: the nodes, edge ends and issues of one note. Reads only the notes and the
  // tables of pass 1.
  Status Prepare(NoteNo i, Prepared& p, Scratch& sc) const {
    QELT_TRY(watch_.Check());
    const vault::ParsedNote& note = NoteAt(i);
    const std::string& id = note.EffectiveID();
    p.node_id = "note:" + id;

    graph::Node& node = *sc.lane.New();
    p.node = {&node, detail::HashBytes(p.node_id)};
    node.ID = p.node_id;
    node.Kind = "note";
    node.Label = note.FM.Title.empty() ? note.Key : note.FM.Title;
    node.NoteID = id;
    node.NotePath = note.Path;
    const std::pair<const char*, const std::string*> guidance[] = {
        {"do", &note.FM.Do}, {"dont", &note.FM.Dont}, {"why", &note.FM.Why}};
    std::string filled[3];
    bool keep[3] = {false, false, false};
    size_t count = note.FM.When.empty() ? 2 : 3;
    for (size_t f = 0; f < 3; f++) {
      QELT_TRY(watch_.Check());
      std::string v(utf8::TrimSpace(vault::StripComments(*guidance[f].second)));
      if (vault::Unfilled(v)) continue;
      filled[f] = std::move(v);
      keep[f] = true;
      count++;
    }
    AttrMap attrs;
    attrs.reserve(count);  // exactly: a note node keeps its attributes for the graph's life
    attrs["type"] = AttrValue(static_cast<const std::string&>(note.FM.Type));
    attrs["scope"] = AttrValue(JoinComma(note.FM.EffectiveScopes()));
    if (!note.FM.When.empty()) attrs["when"] = AttrValue(note.FM.When);
    for (size_t f = 0; f < 3; f++) {
      if (keep[f]) attrs[guidance[f].first] = AttrValue(std::move(filled[f]));
    }
    node.Attrs = std::move(attrs);

    // Headings: one node per distinct non-empty anchor.
    sc.first_line.Clear();
    sc.first_line_no.clear();
    for (const auto& h : note.Headings) {
      QELT_TRY(watch_.Check());
      if (h.Anchor.empty()) continue;
      bool fresh = false;
      const uint32_t at = sc.first_line.Insert(h.Anchor, &fresh);
      if (!fresh) {
        IssueTo(p.issues, note, "duplicate-anchor",
                "heading anchor #" + h.Anchor + " on line " + std::to_string(h.Line) + " duplicates line " +
                    std::to_string(sc.first_line_no[at]) + "; rename one heading so both sections are addressable");
        continue;
      }
      sc.first_line_no.push_back(h.Line);
      if (heading_node_) {
        // Handed over in Apply, in the order the graph would have taken it.
        graph::Node& hn = p.heading_values.emplace_back();
        hn.ID.reserve(p.node_id.size() + 1 + h.Anchor.size());
        hn.ID.append(p.node_id).append("#").append(h.Anchor);
        hn.Kind = "heading";
        hn.Label = h.Text;
        hn.NoteID = id;
        hn.NotePath = note.Path;
        hn.Anchor = h.Anchor;
        hn.SourceLoc = LocStr(h.Line);
        continue;
      }
      graph::Node& hn = *sc.lane.New();
      hn.ID.reserve(p.node_id.size() + 1 + h.Anchor.size());
      hn.ID.append(p.node_id).append("#").append(h.Anchor);
      p.headings.push_back({&hn, detail::HashBytes(hn.ID)});
      hn.Kind = "heading";
      hn.Label = h.Text;
      hn.NoteID = id;
      hn.NotePath = note.Path;
      hn.Anchor = h.Anchor;
      hn.SourceLoc = LocStr(h.Line);
    }

    // Tags: inline ones first, then the frontmatter's, each once per note.
    sc.seen_tags.Clear();
    sc.tag_keys.clear();
    auto add_tag = [&](std::string_view raw) -> Status {
      QELT_TRY(watch_.Check());
      if (raw.starts_with('#')) raw.remove_prefix(1);
      std::string key = vault::canonicalLinkText(raw);
      if (key.empty()) return Ok();
      const std::string& kept = sc.tag_keys.emplace_back(std::move(key));
      bool fresh = false;
      sc.seen_tags.Insert(kept, &fresh);
      if (fresh) p.tags.push_back(kept);
      return Ok();
    };
    for (const auto& t : note.Tags) QELT_TRY(add_tag(t.Name));
    for (const auto& t : note.FM.Tags) QELT_TRY(add_tag(t));

    // Links: the body's, then related values, then wikilinks inside do, dont and why.
    for (const auto& l : note.Links) QELT_TRY(LinkStep(i, l.Target, l.Line, p));
    for (const auto& r : note.FM.Related) QELT_TRY(LinkStep(i, r, 0, p));
    for (const std::string* field : {&note.FM.Do, &note.FM.Dont, &note.FM.Why}) {
      QELT_TRY(watch_.Check());
      if (field->empty()) continue;
      const std::string clean = vault::StripNonContent(*field).text;
      size_t start = 0;
      for (;;) {
        QELT_TRY(watch_.Check());
        const size_t nl = clean.find('\n', start);
        const std::string_view line =
            std::string_view(clean).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        sc.links.Links.clear();
        sc.links.appendLinks(line, 0);
        for (const auto& l : sc.links.Links) QELT_TRY(LinkStep(i, l.Target, 0, p));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    return Ok();
  }

  Status LinkStep(NoteNo self, std::string_view raw, int line, Prepared& p) const {
    const vault::ParsedNote& note = NoteAt(self);
    QELT_TRY(watch_.Check());
    const std::string_view t = utf8::TrimSpace(raw);
    const size_t hash = t.find('#');
    const bool has_anchor = hash != std::string_view::npos;
    const std::string_view target_part = t.substr(0, hash);
    const std::string_view anchor = has_anchor ? utf8::TrimSpace(t.substr(hash + 1)) : std::string_view();
    const std::string key = vault::linkKey(target_part);
    if (key.empty() && anchor.empty()) return Ok();

    std::string_view linked;
    NoteNo linked_note = self;
    if (key.empty()) {
      linked = note.EffectiveID();  // [[#Setup]]: a heading of this very note
    } else {
      Resolution r = Resolve(key);
      if (!r.problem.empty()) {
        IssueTo(p.issues, note, "ambiguous-link", "[[" + std::string(t) + "]] " + r.problem);
        return Ok();
      }
      if (r.note == kNoNote) {
        IssueTo(p.issues, note, "broken-link", "[[" + std::string(t) + "]] " + brokenLinkReason(t));
        return Ok();
      }
      linked = IDOf(r.note);
      linked_note = r.note;
    }
    if (has_anchor) {
      const std::string slug = vault::Slugify(anchor);
      if (slug.empty() || !HasAnchor(linked, slug)) {
        IssueTo(p.issues, note, "broken-anchor",
                "[[" + std::string(t) + "]] names missing heading #" + std::string(anchor) + " in note " +
                    std::string(linked));
      }
    }
    p.refs.push_back({linked_note, line});
    return Ok();
  }

  void AddEdge(std::string_view source, std::string_view target, std::string_view relation,
               std::string_view loc = {}) {
    g_->AddEdgeView(EdgeView{source, target, relation, kExtracted, 1.0, 1.0, loc});
  }

  // The numbers pass 2 writes with, kept so that each id is looked up once.
  struct Numbers {
    uint32_t contains, tagged, references;  // relations
    uint32_t plain;                          // the other values of an edge without location
    std::vector<uint32_t> note_slot;         // per note: the slot of its note node id, once known
    std::vector<uint32_t> tag_slot;          // per tag (in tags_ order): the slot of its node
    std::vector<uint32_t> extra_at_line;     // per line number: the other values of a reference
  };

  uint32_t NoteSlot(BulkWriter& w, Numbers& k, NoteNo j) {
    uint32_t& slot = k.note_slot[j];
    if (slot == detail::kNone) slot = w.Slot("note:" + IDOf(j));
    return slot;
  }

  uint32_t ExtraAtLine(BulkWriter& w, Numbers& k, int line) {
    if (line <= 0) return k.plain;
    const auto l = static_cast<size_t>(line);
    if (l >= (1u << 20)) return w.Extra(kExtracted, LocStr(line), 1.0, 1.0);
    if (l >= k.extra_at_line.size()) k.extra_at_line.resize(l + 1, detail::kNone);
    uint32_t& extra = k.extra_at_line[l];
    if (extra == detail::kNone) extra = w.Extra(kExtracted, LocStr(line), 1.0, 1.0);
    return extra;
  }

  // Pass 2, second half: one prepared note into the graph, in the order of the steps that made it
  // (the note node, each heading node and its contains edge, each tag's node when new and its
  // tagged edge, the references edges).
  void Apply(BulkWriter& w, Numbers& k, NoteNo i, Prepared& p) {
    const uint32_t source = w.AdoptNode(p.node.node, p.node.id_hash);
    k.note_slot[i] = source;
    for (const Prepared::Made& hn : p.headings) {
      w.AddEdge(source, w.AdoptNode(hn.node, hn.id_hash), k.contains, k.plain);
    }
    for (const graph::Node& hn : p.heading_values) heading_node_(hn, p.node_id);
    for (const std::string& key : p.tags) {
      bool new_tag = false;
      const uint32_t t = tags_.Insert(key, &new_tag);
      // The first note that uses a tag makes its node; the graph would drop any later one.
      if (new_tag) {
        graph::Node tn;
        tn.ID = "tag:" + key;
        tn.Kind = "tag";
        tn.Label = key;
        k.tag_slot.push_back(w.AddNode(std::move(tn)));
      }
      w.AddEdge(source, k.tag_slot[t], k.tagged, k.plain);
    }
    for (const Prepared::Ref& r : p.refs) {
      w.AddEdge(source, NoteSlot(w, k, r.note), k.references, ExtraAtLine(w, k, r.line));
    }
    issues_.insert(issues_.end(), std::make_move_iterator(p.issues.begin()),
                   std::make_move_iterator(p.issues.end()));
  }

  // Pass 2 over every note: prepared on worker threads for a large vault, applied in note order
  // on this one, so the graph and the issues come out exactly as a one-by-one pass makes them.
  Status AddAllNoteNodes() {
    const size_t n = notes_.size();
    BulkWriter w(*g_);
    Numbers k;
    k.contains = w.Text("contains");
    k.tagged = w.Text("tagged");
    k.references = w.Text("references");
    k.plain = w.Extra(kExtracted, "", 1.0, 1.0);
    k.note_slot.assign(n, detail::kNone);
    const size_t workers = WorkersFor(n);
    if (workers <= 1) {
      Scratch sc(w.Arena());
      for (NoteNo i = 0; i < n; i++) {
        Prepared p;
        QELT_TRY(Prepare(i, p, sc));
        Apply(w, k, i, p);
        Release(i);
      }
      return Ok();
    }
    // A window of prepared notes: workers run at most kWindow notes ahead of the applier. Notes that
    // come from a source are held while in the window: a smaller one keeps fewer of them.
    const size_t kWindow = source_ ? 512 : 2048;
    std::vector<Prepared> ring(kWindow);
    std::unique_ptr<std::atomic<uint32_t>[]> ready(new std::atomic<uint32_t>[kWindow]);
    for (size_t k = 0; k < kWindow; k++) ready[k].store(0, std::memory_order_relaxed);
    std::atomic<size_t> next{0};
    std::atomic<size_t> applied{0};
    std::atomic<bool> stop{false};
    std::mutex err_mu;
    Status err = Ok();
    // A failed worker stops everyone: the values waited on change, so that every waiter wakes
    // and finds stop set.
    auto fail = [&](Status st) {
      {
        std::lock_guard g(err_mu);
        if (err) err = std::move(st);
      }
      stop.store(true);
      applied.store(n + kWindow);
      applied.notify_all();
      for (size_t k = 0; k < kWindow; k++) {
        ready[k].store(UINT32_MAX, std::memory_order_release);
        ready[k].notify_all();
      }
    };
    {
      std::vector<std::jthread> pool;
      for (size_t t = 0; t < workers; t++) {
        pool.emplace_back([&] {
          Scratch sc(w.Arena());
          for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= n || stop.load()) return;
            for (size_t a = applied.load(); i >= a + kWindow; a = applied.load()) {
              if (stop.load()) return;
              applied.wait(a);
            }
            if (stop.load()) return;
            Prepared& p = ring[i % kWindow];
            p = Prepared();  // what the applier left of the note a window ago, freed off its path
            if (auto st = Prepare(static_cast<NoteNo>(i), p, sc); !st) return fail(std::move(st));
            ready[i % kWindow].store(static_cast<uint32_t>(i + 1), std::memory_order_release);
            ready[i % kWindow].notify_one();
          }
        });
      }
      for (size_t i = 0; i < n; i++) {
        std::atomic<uint32_t>& r = ready[i % kWindow];
        for (uint32_t v = r.load(std::memory_order_acquire); v != i + 1; v = r.load(std::memory_order_acquire)) {
          if (stop.load()) break;
          r.wait(v);
        }
        if (stop.load()) break;
        Prepared& p = ring[i % kWindow];
        Apply(w, k, static_cast<NoteNo>(i), p);
        Release(static_cast<NoteNo>(i));
        applied.store(i + 1);
        // Workers wait only when a whole window ahead: waking them in batches is enough.
        if ((i + 1) % 256 == 0) applied.notify_all();
      }
      if (!stop.load()) stop.store(true);
      applied.notify_all();
    }  // joins the workers
    std::lock_guard g(err_mu);
    return err;
  }

  static size_t WorkersFor(size_t notes) {
    // Below this many notes the threads cost more than they save.
    constexpr size_t kParallelFrom = 1024;
    if (notes < kParallelFrom) return 1;
    // The CPUs this process may run on, at most 8 (the note-order apply is the limit beyond).
    size_t cpus = std::max<unsigned>(1, std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
    return std::min<size_t>(cpus, 8);
  }

  // Pass 3: supersedes edges and the claims behind the superseded marks.
  Status AddSupersedes(NoteNo i) {
    QELT_TRY(watch_.Check());
    if (!notes_[i]) return Ok();  // let go: it supersedes nothing
    const vault::ParsedNote& note = NoteAt(i);
    if (note.FM.Supersedes.empty()) return Ok();
    const std::string& id = note.EffectiveID();
    const std::string node_id = "note:" + id;
    for (const auto& value : note.FM.Supersedes) {
      QELT_TRY(watch_.Check());
      const std::string key = vault::linkKey(value);
      if (key.empty()) continue;
      const std::string v(utf8::TrimSpace(value));
      Resolution r = Resolve(key);
      if (!r.problem.empty()) {
        Issue(note, "ambiguous-link", "supersedes: " + v + " " + r.problem);
        continue;
      }
      if (r.note == kNoNote) {
        Issue(note, "broken-link", "supersedes: " + v + " " + brokenLinkReason(v));
        continue;
      }
      const std::string& target = IDOf(r.note);
      if (target == id) {
        Issue(note, "broken-link", "supersedes: " + v + " is this note itself");
        continue;
      }
      target_buf_.assign("note:").append(target);
      AddEdge(node_id, target_buf_, "supersedes");
      const uint32_t at = claimed_.Insert(target);
      if (at == claims_.size()) claims_.emplace_back();
      claims_[at].push_back({id, note.FM.When});
    }
    return Ok();
  }

  // The most recent claim (by `when` as text, then by id) marks each superseded note.
  Status MarkSuperseded() {
    for (uint32_t at = 0; at < claims_.size(); at++) {
      QELT_TRY(watch_.Check());
      auto& claims = claims_[at];
      std::sort(claims.begin(), claims.end(), [](const SupersedeClaim& a, const SupersedeClaim& b) {
        if (a.when != b.when) return a.when > b.when;
        return a.src_id > b.src_id;
      });
      QELT_TRY(watch_.Check());
      g_->SetNodeAttr("note:" + std::string(claimed_.KeyAt(at)), "superseded_by",
                      AttrValue(std::string(claims.front().src_id)));
    }
    return Ok();
  }

  Context ctx_;
  CancelWatch watch_;
  mutable std::vector<vault::ParsedNotePtr> owned_;  // the notes, when the builder owns them
  // Where the notes come from when the builder asks for them one by one, and what it keeps of each.
  std::function<vault::ParsedNotePtr(size_t)> source_;
  std::deque<std::string> paths_;
  size_t headings_seen_ = 0, edges_seen_ = 0;  // what SizedGraph counts, counted by pass 1
  // Where heading nodes go instead of into the graph (see BuildOptions::headingNode).
  std::function<void(const Node& heading, std::string_view note_node)> heading_node_;
  const std::vector<vault::ParsedNotePtr>& notes_;
  const bool consume_ = false;
  std::shared_ptr<Graph> g_;
  std::vector<vault::Issue> issues_;

  // The tables of pass 1 (see BuildNames), under the names the passes use.
  const bool reused_ = false;
  const bool keep_names_ = false;  // whether Names goes to the caller
  std::shared_ptr<BuildNames> names_ = std::make_shared<BuildNames>();
  NoteTable& by_key_ = names_->by_key;
  NoteTable& by_stable_ = names_->by_stable;
  NoteTable& by_id_ = names_->by_id;
  NoteTable& by_path_ = names_->by_path;
  std::deque<std::string>& ids_ = names_->ids;
  std::vector<const std::string*>& id_at_ = names_->id_at;
  std::deque<std::string>& keys_ = names_->keys;
  std::vector<std::string>& stable_ = names_->stable;
  std::vector<std::string>& path_key_ = names_->path_key;
  AmbiguousMap& ambiguous_keys_ = names_->ambiguous_keys;
  AmbiguousMap& ambiguous_stable_keys_ = names_->ambiguous_stable_keys;
  AmbiguousMap& ambiguous_path_keys_ = names_->ambiguous_path_keys;

  mutable detail::DenseIndex<NoteAnchor, NoteAnchorHash> anchors_;
  mutable std::once_flag anchors_once_;
  mutable std::atomic<bool> anchors_ready_{false};  // the anchor table is complete
  mutable detail::TextArena anchor_text_;  // the anchors' texts, when the notes are let go

  std::string target_buf_;
  detail::StringIndex tags_;  // tags whose node exists

  // Superseded ids in the order first claimed, and their claims.
  detail::DenseIndex<std::string_view> claimed_;
  std::vector<std::vector<SupersedeClaim>> claims_;
};

}  // namespace

std::string brokenLinkReason(std::string_view target) {
  if (RE2::FullMatch(re2::StringPiece(target.data(), target.size()), ForeignStoreID())) {
    return "looks like a Claude memory filename, not a note id in this vault. Those live in a different store and "
           "will never resolve here: drop the brackets and leave it as `" +
           std::string(target) + "` in the prose, or link the vault note that covers the same ground.";
  }
  return "resolves to nothing";
}

Result<BuildResult> BuildGraphContext(const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes) {
  QELT_TRY(ContextCause(ctx));
  return Builder(ctx, notes).Run();
}

Result<BuildResult> BuildGraphContext(const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes,
                                      const BuildOptions& options) {
  QELT_TRY(ContextCause(ctx));
  Builder b(ctx, notes, options.names ? *options.names : nullptr, /*keepNames=*/options.names != nullptr);
  auto r = b.Run(&options);
  if (r && options.names) *options.names = b.Names();
  return r;
}

Result<BuildResult> BuildGraphConsumingContext(const Context& ctx, std::vector<vault::ParsedNotePtr>&& notes) {
  QELT_TRY(ContextCause(ctx));
  return Builder(ctx, std::move(notes)).Run();
}

Result<BuildResult> BuildGraphFromSourceContext(const Context& ctx, size_t n,
                                                std::function<vault::ParsedNotePtr(size_t)> note,
                                                const BuildOptions& options) {
  QELT_TRY(ContextCause(ctx));
  BuildOptions own;
  own.headingNode = options.headingNode;
  return Builder(ctx, n, std::move(note)).Run(&own);
}

Result<std::vector<std::vector<std::string>>> ForecastNoteEdgesContext(const Context& ctx,
                                                                       const std::vector<vault::ParsedNotePtr>& notes,
                                                                       const std::vector<size_t>& positions) {
  QELT_TRY(ContextCause(ctx));
  return Builder(ctx, notes).ForecastEdges(positions);
}

BuildResult BuildGraph(const std::vector<vault::ParsedNotePtr>& notes) {
  return *BuildGraphContext(Context::Background(), notes);
}

}  // namespace qelt::graph
