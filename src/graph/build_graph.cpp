#include "graph/build_graph.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "base/utf8.h"
#include "graph/cancel_watch.h"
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

template <class V>
using Map = std::unordered_map<std::string, V>;

struct Resolution {
  std::string id;
  std::string problem;
  bool found = false;
};

struct SupersedeClaim {
  std::string src_id;
  std::string when;
};

class Builder {
 public:
  Builder(const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes)
      : ctx_(ctx), watch_(ctx), notes_(notes) {
    const size_t n = notes.size();
    id_by_key_.reserve(n);
    path_by_key_.reserve(n);
    id_by_stable_key_.reserve(n);
    path_by_stable_key_.reserve(n);
    path_by_id_.reserve(n);
    anchors_by_id_.reserve(n);
    id_by_path_.reserve(n);
    path_by_path_key_.reserve(n);
  }

  Result<BuildResult> Run() {
    QELT_TRY(watch_.Check());
    g_ = Graph::NewSized(static_cast<int64_t>(notes_.size()));
    for (const auto& note : notes_) QELT_TRY(IndexNote(*note));
    for (const auto& note : notes_) QELT_TRY(AddNoteNodes(*note));
    for (const auto& note : notes_) QELT_TRY(AddSupersedes(*note));
    QELT_TRY(MarkSuperseded());
    QELT_TRY(g_->RecomputeDegreesContext(ctx_));
    QELT_TRY(watch_.Check());
    return BuildResult{std::move(g_), std::move(issues_)};
  }

 private:
  void Issue(const vault::ParsedNote& note, std::string_view kind, std::string msg) {
    issues_.push_back(vault::Issue{note.Path, std::string(kind), std::move(msg)});
  }

  // Pass 1: the lookup tables, and the issues of ids and names that several notes share.
  Status IndexNote(const vault::ParsedNote& note) {
    QELT_TRY(watch_.Check());
    issues_.insert(issues_.end(), note.Issues.begin(), note.Issues.end());
    const std::string& id = note.EffectiveID();
    const std::string& path = note.Path;
    const std::string& key = note.Key;

    if (note.FM.ID.empty()) Issue(note, "missing-id", "no frontmatter id; using filename (run qelt migrate)");

    if (auto it = path_by_id_.find(id); it != path_by_id_.end() && it->second != path) {
      Issue(note, "duplicate-id", "id " + id + " already used by " + it->second);
    }

    if (auto it = id_by_key_.find(key); it != id_by_key_.end() && it->second != id) {
      const std::string& earlier = path_by_key_[key];
      auto& paths = ambiguous_keys_[key];
      if (paths.empty()) paths.push_back(earlier);
      paths.push_back(path);
      Issue(note, "ambiguous-link-key",
            "[[" + key + "]] matches both " + earlier + " and " + path + "; links using this name resolve to neither");
    }

    const std::string stable = vault::canonicalLinkText(id);
    if (auto it = id_by_stable_key_.find(stable); it != id_by_stable_key_.end() && it->second != id) {
      const std::string earlier_id = it->second;
      auto& paths = ambiguous_stable_keys_[stable];
      if (paths.empty()) paths.push_back(path_by_stable_key_[stable]);
      paths.push_back(path);
      id_by_stable_key_.erase(it);
      Issue(note, "ambiguous-id-key",
            "ids " + earlier_id + " and " + id +
                " differ only by case or Unicode normalization; stable-id links using this name resolve to neither");
    } else if (!ambiguous_stable_keys_.contains(stable)) {
      id_by_stable_key_[stable] = id;
      path_by_stable_key_[stable] = path;
    }

    std::unordered_set<std::string> anchors;
    for (const auto& h : note.Headings) {
      QELT_TRY(watch_.Check());
      if (!h.Anchor.empty()) anchors.insert(h.Anchor);
    }
    anchors_by_id_[id] = std::move(anchors);

    path_by_id_[id] = path;
    path_by_key_[key] = path;
    id_by_key_[key] = id;

    const std::string pkey = vault::pathLinkKey(path);
    if (auto it = ambiguous_path_keys_.find(pkey); it != ambiguous_path_keys_.end()) {
      it->second.push_back(path);
      Issue(note, "ambiguous-path-key",
            "path " + path +
                " differs from another note path only by case or Unicode normalization; qualified links using this "
                "path resolve to neither");
    } else if (auto ip = id_by_path_.find(pkey); ip != id_by_path_.end() && ip->second != id) {
      const std::string earlier = path_by_path_key_[pkey];
      ambiguous_path_keys_[pkey] = {earlier, path};
      id_by_path_.erase(ip);
      Issue(note, "ambiguous-path-key",
            "paths " + earlier + " and " + path +
                " differ only by case or Unicode normalization; qualified links using this path resolve to neither");
    } else {
      id_by_path_[pkey] = id;
      path_by_path_key_[pkey] = path;
    }
    return Ok();
  }

  Resolution Resolve(const std::string& key) const {
    if (key.find('/') != std::string::npos) {
      if (auto it = ambiguous_path_keys_.find(key); it != ambiguous_path_keys_.end()) {
        return {"", "matches normalized paths " + JoinAnd(it->second) + "; rename one path so it is unique", false};
      }
      if (auto it = id_by_path_.find(key); it != id_by_path_.end()) return {it->second, "", true};
    }
    auto by_key = id_by_key_.find(key);
    auto by_stable = id_by_stable_key_.find(key);
    if (by_key != id_by_key_.end() && by_stable != id_by_stable_key_.end() && by_key->second != by_stable->second) {
      return {"",
              "matches note " + by_key->second + " by filename and note " + by_stable->second +
                  " by stable id; use the exact vault path",
              false};
    }
    if (auto it = ambiguous_keys_.find(key); it != ambiguous_keys_.end()) {
      return {"", "matches " + JoinAnd(it->second) + "; qualify it with the folder path", false};
    }
    if (by_key != id_by_key_.end()) return {by_key->second, "", true};
    if (auto it = ambiguous_stable_keys_.find(key); it != ambiguous_stable_keys_.end()) {
      return {"", "matches stable ids in " + JoinAnd(it->second) + "; use the exact vault path", false};
    }
    if (by_stable != id_by_stable_key_.end()) return {by_stable->second, "", true};
    return {};
  }

  void AddEdge(const std::string& source, std::string target, std::string_view relation, std::string loc = {}) {
    g_->AddEdge(Edge{source, std::move(target), std::string(relation), std::string(kExtracted), 1.0, 1.0,
                     std::move(loc)});
  }

  // Pass 2: nodes and edges of one note.
  Status AddNoteNodes(const vault::ParsedNote& note) {
    QELT_TRY(watch_.Check());
    const std::string& id = note.EffectiveID();
    const std::string node_id = "note:" + id;

    auto node = std::make_shared<graph::Node>();
    node->ID = node_id;
    node->Kind = "note";
    node->Label = note.FM.Title.empty() ? note.Key : note.FM.Title;
    node->NoteID = id;
    node->NotePath = note.Path;
    AttrMap attrs;
    attrs["type"] = AttrValue(static_cast<const std::string&>(note.FM.Type));
    attrs["scope"] = AttrValue(JoinComma(note.FM.EffectiveScopes()));
    if (!note.FM.When.empty()) attrs["when"] = AttrValue(note.FM.When);
    const std::pair<const char*, const std::string*> guidance[] = {
        {"do", &note.FM.Do}, {"dont", &note.FM.Dont}, {"why", &note.FM.Why}};
    for (const auto& [name, value] : guidance) {
      QELT_TRY(watch_.Check());
      std::string v(utf8::TrimSpace(vault::StripComments(*value)));
      if (!vault::Unfilled(v)) attrs[name] = AttrValue(std::move(v));
    }
    node->Attrs = std::move(attrs);
    g_->AddNode(std::move(node));

    // Headings: one node per distinct non-empty anchor.
    std::unordered_map<std::string, int> first_line;
    for (const auto& h : note.Headings) {
      QELT_TRY(watch_.Check());
      if (h.Anchor.empty()) continue;
      if (auto it = first_line.find(h.Anchor); it != first_line.end()) {
        Issue(note, "duplicate-anchor",
              "heading anchor #" + h.Anchor + " on line " + std::to_string(h.Line) + " duplicates line " +
                  std::to_string(it->second) + "; rename one heading so both sections are addressable");
        continue;
      }
      first_line.emplace(h.Anchor, h.Line);
      auto hn = std::make_shared<graph::Node>();
      hn->ID = node_id + "#" + h.Anchor;
      hn->Kind = "heading";
      hn->Label = h.Text;
      hn->NoteID = id;
      hn->NotePath = note.Path;
      hn->Anchor = h.Anchor;
      hn->SourceLoc = LocStr(h.Line);
      const std::string heading_id = hn->ID;
      g_->AddNode(std::move(hn));
      AddEdge(node_id, heading_id, "contains");
    }

    // Tags: inline ones first, then the frontmatter's, each once per note.
    std::unordered_set<std::string> seen_tags;
    auto add_tag = [&](std::string_view raw) -> Status {
      QELT_TRY(watch_.Check());
      if (raw.starts_with('#')) raw.remove_prefix(1);
      std::string key = vault::canonicalLinkText(raw);
      if (key.empty() || !seen_tags.insert(key).second) return Ok();
      auto tn = std::make_shared<graph::Node>();
      tn->ID = "tag:" + key;
      tn->Kind = "tag";
      tn->Label = key;
      const std::string tag_id = tn->ID;
      g_->AddNode(std::move(tn));
      AddEdge(node_id, tag_id, "tagged");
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
        vault::ParsedNote scratch;
        scratch.appendLinks(line, 0);
        for (const auto& l : scratch.Links) QELT_TRY(LinkStep(note, node_id, l.Target, 0));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    return Ok();
  }

  Status LinkStep(const vault::ParsedNote& note, const std::string& node_id, std::string_view raw, int line) {
    QELT_TRY(watch_.Check());
    const std::string t(utf8::TrimSpace(raw));
    const size_t hash = t.find('#');
    const bool has_anchor = hash != std::string::npos;
    const std::string_view target_part = std::string_view(t).substr(0, hash);
    const std::string anchor = has_anchor ? std::string(utf8::TrimSpace(std::string_view(t).substr(hash + 1))) : "";
    const std::string key = vault::linkKey(target_part);
    if (key.empty() && anchor.empty()) return Ok();

    std::string linked;
    if (key.empty()) {
      linked = note.EffectiveID();  // [[#Setup]]: a heading of this very note
    } else {
      Resolution r = Resolve(key);
      if (!r.problem.empty()) {
        Issue(note, "ambiguous-link", "[[" + t + "]] " + r.problem);
        return Ok();
      }
      if (!r.found) {
        Issue(note, "broken-link", "[[" + t + "]] " + brokenLinkReason(t));
        return Ok();
      }
      linked = std::move(r.id);
    }
    if (has_anchor) {
      const std::string slug = vault::Slugify(anchor);
      auto it = anchors_by_id_.find(linked);
      if (slug.empty() || it == anchors_by_id_.end() || !it->second.contains(slug)) {
        Issue(note, "broken-anchor", "[[" + t + "]] names missing heading #" + anchor + " in note " + linked);
      }
    }
    AddEdge(node_id, "note:" + linked, "references", LocStr(line));
    return Ok();
  }

  // Pass 3: supersedes edges and the claims behind the superseded marks.
  Status AddSupersedes(const vault::ParsedNote& note) {
    QELT_TRY(watch_.Check());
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
      if (!r.found) {
        Issue(note, "broken-link", "supersedes: " + v + " " + brokenLinkReason(v));
        continue;
      }
      if (r.id == id) {
        Issue(note, "broken-link", "supersedes: " + v + " is this note itself");
        continue;
      }
      AddEdge(node_id, "note:" + r.id, "supersedes");
      auto [it, fresh] = claims_.try_emplace(r.id);
      if (fresh) claim_order_.push_back(r.id);
      it->second.push_back({id, note.FM.When});
    }
    return Ok();
  }

  // The most recent claim (by `when` as text, then by id) marks each superseded note.
  Status MarkSuperseded() {
    for (const auto& target : claim_order_) {
      QELT_TRY(watch_.Check());
      auto& claims = claims_[target];
      std::sort(claims.begin(), claims.end(), [](const SupersedeClaim& a, const SupersedeClaim& b) {
        if (a.when != b.when) return a.when > b.when;
        return a.src_id > b.src_id;
      });
      QELT_TRY(watch_.Check());
      g_->SetNodeAttr("note:" + target, "superseded_by", AttrValue(claims.front().src_id));
    }
    return Ok();
  }

  Context ctx_;
  CancelWatch watch_;
  const std::vector<vault::ParsedNotePtr>& notes_;
  std::shared_ptr<Graph> g_;
  std::vector<vault::Issue> issues_;

  Map<std::string> id_by_key_, path_by_key_;
  Map<std::string> id_by_stable_key_, path_by_stable_key_;
  Map<std::string> path_by_id_;
  Map<std::unordered_set<std::string>> anchors_by_id_;
  Map<std::string> id_by_path_, path_by_path_key_;
  Map<std::vector<std::string>> ambiguous_keys_, ambiguous_stable_keys_, ambiguous_path_keys_;
  Map<std::vector<SupersedeClaim>> claims_;
  std::vector<std::string> claim_order_;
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
