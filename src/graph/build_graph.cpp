#include "graph/build_graph.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include <re2/re2.h>

#include "base/utf8.h"
#include "graph/cancel_watch.h"
#include "graph/dense_index.h"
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

class Builder {
 public:
  Builder(const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes)
      : ctx_(ctx), watch_(ctx), notes_(notes) {
    const size_t n = notes.size();
    by_key_.Reserve(n);
    by_stable_.Reserve(n);
    by_id_.Reserve(n);
    by_path_.Reserve(n);
  }

  Result<BuildResult> Run() {
    QELT_TRY(watch_.Check());
    g_ = Graph::NewSized(static_cast<int64_t>(notes_.size()));
    g_->DeferDegreeUpdates();  // the degrees are recomputed at the end
    for (NoteNo i = 0; i < notes_.size(); i++) QELT_TRY(IndexNote(i));
    for (NoteNo i = 0; i < notes_.size(); i++) QELT_TRY(AddNoteNodes(i));
    for (NoteNo i = 0; i < notes_.size(); i++) QELT_TRY(AddSupersedes(i));
    QELT_TRY(MarkSuperseded());
    QELT_TRY(g_->RecomputeDegreesContext(ctx_));
    QELT_TRY(watch_.Check());
    return BuildResult{std::move(g_), std::move(issues_)};
  }

 private:
  const vault::ParsedNote& NoteAt(NoteNo i) const { return *notes_[i]; }
  const std::string& IDOf(NoteNo i) const { return notes_[i]->EffectiveID(); }

  void Issue(const vault::ParsedNote& note, std::string_view kind, std::string msg) {
    issues_.push_back(vault::Issue{note.Path, std::string(kind), std::move(msg)});
  }

  // Pass 1: the lookup tables, and the issues of ids and names that several notes share.
  Status IndexNote(NoteNo i) {
    QELT_TRY(watch_.Check());
    const vault::ParsedNote& note = NoteAt(i);
    issues_.insert(issues_.end(), note.Issues.begin(), note.Issues.end());
    const std::string& id = note.EffectiveID();
    const std::string& path = note.Path;
    const std::string& key = note.Key;

    if (note.FM.ID.empty()) Issue(note, "missing-id", "no frontmatter id; using filename (run qelt migrate)");

    if (NoteNo j = by_id_.Get(id); j != kNoNote && NoteAt(j).Path != path) {
      Issue(note, "duplicate-id", "id " + id + " already used by " + NoteAt(j).Path);
    }

    if (NoteNo j = by_key_.Get(key); j != kNoNote && IDOf(j) != id) {
      const std::string& earlier = NoteAt(j).Path;
      auto& paths = ambiguous_keys_[key];
      if (paths.empty()) paths.push_back(earlier);
      paths.push_back(path);
      Issue(note, "ambiguous-link-key",
            "[[" + key + "]] matches both " + earlier + " and " + path + "; links using this name resolve to neither");
    }

    const std::string& stable = stable_.emplace_back(vault::canonicalLinkText(id));
    if (NoteNo j = by_stable_.Get(stable); j != kNoNote && IDOf(j) != id) {
      auto& paths = ambiguous_stable_keys_[stable];
      if (paths.empty()) paths.push_back(NoteAt(j).Path);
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

    const std::string& pkey = path_key_.emplace_back(vault::pathLinkKey(path));
    if (auto it = ambiguous_path_keys_.find(pkey); it != ambiguous_path_keys_.end()) {
      it->second.push_back(path);
      Issue(note, "ambiguous-path-key",
            "path " + path +
                " differs from another note path only by case or Unicode normalization; qualified links using this "
                "path resolve to neither");
    } else if (NoteNo j = by_path_.Get(pkey); j != kNoNote && IDOf(j) != id) {
      const std::string& earlier = NoteAt(j).Path;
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

  // Whether the note that now holds id has a heading with that anchor.
  bool HasAnchor(std::string_view id, std::string_view anchor) {
    const NoteNo holder = by_id_.Get(id);
    if (holder == kNoNote) return false;
    if (!anchors_built_) {
      // Built on the first anchored link: most vaults have few of them.
      for (NoteNo i = 0; i < notes_.size(); i++) {
        for (const auto& h : NoteAt(i).Headings) {
          if (!h.Anchor.empty()) anchors_.Insert(NoteAnchor{i, h.Anchor});
        }
      }
      anchors_built_ = true;
    }
    return anchors_.Find(NoteAnchor{holder, anchor}) != detail::kNone;
  }

  void AddEdge(std::string_view source, std::string_view target, std::string_view relation,
               std::string_view loc = {}) {
    g_->AddEdgeView(EdgeView{source, target, relation, kExtracted, 1.0, 1.0, loc});
  }

  // Pass 2: nodes and edges of one note.
  Status AddNoteNodes(NoteNo i) {
    QELT_TRY(watch_.Check());
    const vault::ParsedNote& note = NoteAt(i);
    const std::string& id = note.EffectiveID();
    const std::string node_id = "note:" + id;

    graph::Node node;
    node.ID = node_id;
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
    g_->AddNode(std::move(node));

    // Headings: one node per distinct non-empty anchor.
    first_line_.Clear();
    first_line_no_.clear();
    for (const auto& h : note.Headings) {
      QELT_TRY(watch_.Check());
      if (h.Anchor.empty()) continue;
      bool fresh = false;
      const uint32_t at = first_line_.Insert(h.Anchor, &fresh);
      if (!fresh) {
        Issue(note, "duplicate-anchor",
              "heading anchor #" + h.Anchor + " on line " + std::to_string(h.Line) + " duplicates line " +
                  std::to_string(first_line_no_[at]) + "; rename one heading so both sections are addressable");
        continue;
      }
      first_line_no_.push_back(h.Line);
      graph::Node hn;
      id_buf_.assign(node_id).append("#").append(h.Anchor);
      hn.ID = id_buf_;
      hn.Kind = "heading";
      hn.Label = h.Text;
      hn.NoteID = id;
      hn.NotePath = note.Path;
      hn.Anchor = h.Anchor;
      hn.SourceLoc = LocStr(h.Line);
      g_->AddNode(std::move(hn));
      AddEdge(node_id, id_buf_, "contains");
    }

    // Tags: inline ones first, then the frontmatter's, each once per note.
    seen_tags_.Clear();
    tag_keys_.clear();
    auto add_tag = [&](std::string_view raw) -> Status {
      QELT_TRY(watch_.Check());
      if (raw.starts_with('#')) raw.remove_prefix(1);
      std::string key = vault::canonicalLinkText(raw);
      if (key.empty()) return Ok();
      const std::string& kept = tag_keys_.emplace_back(std::move(key));
      bool fresh = false;
      seen_tags_.Insert(kept, &fresh);
      if (!fresh) return Ok();
      id_buf_.assign("tag:").append(kept);
      bool new_tag = false;
      tags_.Insert(kept, &new_tag);
      // The first note that uses a tag makes its node; the graph would drop any later one.
      if (new_tag) {
        graph::Node tn;
        tn.ID = id_buf_;
        tn.Kind = "tag";
        tn.Label = kept;
        g_->AddNode(std::move(tn));
      }
      AddEdge(node_id, id_buf_, "tagged");
      return Ok();
    };
    for (const auto& t : note.Tags) QELT_TRY(add_tag(t.Name));
    for (const auto& t : note.FM.Tags) QELT_TRY(add_tag(t));

    // Links: the body's, then related values, then wikilinks inside do, dont and why.
    for (const auto& l : note.Links) QELT_TRY(LinkStep(note, node_id, l.Target, l.Line));
    for (const auto& r : note.FM.Related) QELT_TRY(LinkStep(note, node_id, r, 0));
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
        link_scratch_.Links.clear();
        link_scratch_.appendLinks(line, 0);
        for (const auto& l : link_scratch_.Links) QELT_TRY(LinkStep(note, node_id, l.Target, 0));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    return Ok();
  }

  Status LinkStep(const vault::ParsedNote& note, std::string_view node_id, std::string_view raw, int line) {
    QELT_TRY(watch_.Check());
    const std::string_view t = utf8::TrimSpace(raw);
    const size_t hash = t.find('#');
    const bool has_anchor = hash != std::string_view::npos;
    const std::string_view target_part = t.substr(0, hash);
    const std::string_view anchor = has_anchor ? utf8::TrimSpace(t.substr(hash + 1)) : std::string_view();
    const std::string key = vault::linkKey(target_part);
    if (key.empty() && anchor.empty()) return Ok();

    std::string_view linked;
    if (key.empty()) {
      linked = note.EffectiveID();  // [[#Setup]]: a heading of this very note
    } else {
      Resolution r = Resolve(key);
      if (!r.problem.empty()) {
        Issue(note, "ambiguous-link", "[[" + std::string(t) + "]] " + r.problem);
        return Ok();
      }
      if (r.note == kNoNote) {
        Issue(note, "broken-link", "[[" + std::string(t) + "]] " + brokenLinkReason(t));
        return Ok();
      }
      linked = IDOf(r.note);
    }
    if (has_anchor) {
      const std::string slug = vault::Slugify(anchor);
      if (slug.empty() || !HasAnchor(linked, slug)) {
        Issue(note, "broken-anchor",
              "[[" + std::string(t) + "]] names missing heading #" + std::string(anchor) + " in note " +
                  std::string(linked));
      }
    }
    target_buf_.assign("note:").append(linked);
    AddEdge(node_id, target_buf_, "references", LocStr(line));
    return Ok();
  }

  // Pass 3: supersedes edges and the claims behind the superseded marks.
  Status AddSupersedes(NoteNo i) {
    QELT_TRY(watch_.Check());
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
  const std::vector<vault::ParsedNotePtr>& notes_;
  std::shared_ptr<Graph> g_;
  std::vector<vault::Issue> issues_;

  // File-name key -> the last note with it (idByKey and pathByKey).
  NoteTable by_key_;
  // Stable key -> its note while unambiguous (idByStableKey and pathByStableKey).
  NoteTable by_stable_;
  // Effective id -> the last note with it (pathByID, and the id's anchors).
  NoteTable by_id_;
  // Path key -> its note while unambiguous (idByPath and pathByPathKey).
  NoteTable by_path_;
  std::deque<std::string> stable_, path_key_;  // per note, kept for the tables' views
  AmbiguousMap ambiguous_keys_, ambiguous_stable_keys_, ambiguous_path_keys_;

  detail::DenseIndex<NoteAnchor, NoteAnchorHash> anchors_;
  bool anchors_built_ = false;

  // Per-note scratch of pass 2.
  detail::DenseIndex<std::string_view> first_line_;  // anchors of the note's headings
  std::vector<int> first_line_no_;
  detail::DenseIndex<std::string_view> seen_tags_;
  std::deque<std::string> tag_keys_;
  vault::ParsedNote link_scratch_;
  std::string id_buf_, target_buf_;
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

BuildResult BuildGraph(const std::vector<vault::ParsedNotePtr>& notes) {
  return *BuildGraphContext(Context::Background(), notes);
}

}  // namespace qelt::graph
