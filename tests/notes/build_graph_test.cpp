/*
 * Builds graphs from small notes written inline and compares nodes, edges, attributes and issues
 * with literal expectations. Notes go through MustParse into a vector whose order matters, since
 * it decides which of two clashing notes counts as the first and in what order issues come out.
 * EdgeList, NodeIDs and Kinds flatten a result into plain strings so that a whole graph can be
 * compared at once. The last two tests have no literal graph: one holds the edge forecast against
 * a real build, the other holds builds that carry lookup tables from step to step against builds
 * made from nothing.
 */
#include "graph/build_graph.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/context.h"
#include "support/parsed_note.h"
#include "vault/parse_md.h"

namespace qelt::graph {
namespace {

using testsupport::MustParse;
using vault::Issue;
using vault::ParsedNotePtr;

// "relation source -> target [loc]" for every edge of the graph, sorted.
std::vector<std::string> EdgeList(const Graph& g) {
  // Neighbors lists the edges that leave a node, so walking every node meets each edge once.
  // Nothing is deduplicated here: an edge the graph stored twice would show twice and fail the
  // comparison.
  std::vector<std::string> out;
  for (const auto& n : g.Nodes()) {
    for (const auto& e : g.Neighbors(n->ID)) {
      out.push_back(e.Relation + " " + e.Source + " -> " + e.Target + (e.SourceLoc.empty() ? "" : " " + e.SourceLoc));
    }
  }
  // Sorting frees the expectations from node order and edge order. Tests that care about the order
  // of a note's edges must read Neighbors directly.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> NodeIDs(const Graph& g) {
  std::vector<std::string> out;
  for (const auto& n : g.Nodes()) out.push_back(n->ID);
  std::sort(out.begin(), out.end());
  return out;
}

// Left unsorted on purpose of the comparison: the order of issues is part of what the tests check.
std::vector<std::string> Kinds(const std::vector<Issue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.Kind);
  return out;
}

// The graph pointer is dereferenced without a check, so an empty input must still give a graph
// object, only one with nothing in it.
TEST(BuildGraph, EmptyInput) {
  auto r = BuildGraph({});
  EXPECT_EQ(r.graph->NodeCount(), 0);
  EXPECT_EQ(r.graph->EdgeCount(), 0);
  EXPECT_TRUE(r.issues.empty());
}

// One note carries most input forms at once: links in the body, in related and in do, tags with
// and without a hash sign, and text to be trimmed. SourceLoc counts body lines from the first line
// after the frontmatter, so "# Alpha" is L1, "See [[b]]" is L3, "## Setup" is L5 and "[[#setup]]"
// is L7.
TEST(BuildGraph, NodesEdgesAndAttributes) {
  auto r = BuildGraph({
      MustParse("decisions/a.md",
           "---\nid: a\ntype: decision\ntitle: Alpha\nwhen: 2024-05-01\nscope: [eng, ' ops ']\ntags: ['#Ops', x]\n"
           "related: ['[[b]]']\ndo: use [[c]] <!-- not [[b]] -->\ndont: 'TODO: later'\nwhy: '  because  '\n---\n"
           "# Alpha\n\nSee [[b]] and [[b#Intro]] #ops #deploy\n\n## Setup\n\n[[#setup]] again [[b]]\n"),
      MustParse("b.md", "---\nid: b\n---\n## Intro\n"),
      MustParse("notes/c.md", "no frontmatter at all\n"),
  });
  // The tags '#Ops' in the frontmatter and #ops in the body meet in one node, tag:ops, because the
  // hash sign and the case are dropped.
  EXPECT_EQ(NodeIDs(*r.graph), (std::vector<std::string>{"note:a", "note:a#alpha", "note:a#setup", "note:b",
                                                          "note:b#intro", "note:c", "tag:deploy", "tag:ops",
                                                          "tag:x"}));
  // Note a links b four times in its body and frontmatter, yet one edge remains, with the location
  // of the first body link, L3. The link to c stands only in the do field, so its edge has no
  // location. A link to a heading, such as [[b#Intro]], gives an edge to the note and not to the
  // heading node.
  EXPECT_EQ(EdgeList(*r.graph), (std::vector<std::string>{
                                    "contains note:a -> note:a#alpha",
                                    "contains note:a -> note:a#setup",
                                    "contains note:b -> note:b#intro",
                                    "references note:a -> note:a L7",
                                    "references note:a -> note:b L3",
                                    "references note:a -> note:c",
                                    "tagged note:a -> tag:deploy",
                                    "tagged note:a -> tag:ops",
                                    "tagged note:a -> tag:x",
                                }));
  auto a = r.graph->Node("note:a");
  EXPECT_EQ(a->Label, "Alpha");
  EXPECT_EQ(a->NoteID, "a");
  EXPECT_EQ(a->NotePath, "decisions/a.md");
  ASSERT_TRUE(a->Attrs);
  EXPECT_EQ(*a->Attrs, (AttrMap{{"type", "decision"},
                                {"scope", "eng,ops"},
                                {"when", "2024-05-01"},
                                {"do", "use [[c]]"},
                                {"why", "because"}}));
  EXPECT_EQ(a->KnowledgeDegree, 2);  // b and c; the self link never counts
  // Eight edges leave the node: two contains, three references and three tagged. The self link
  // coming back in makes nine.
  EXPECT_EQ(a->Degree, 9);  // the self link is both outgoing and incoming
  EXPECT_EQ(a->Community, 0);

  auto c = r.graph->Node("note:c");
  EXPECT_EQ(c->Label, "c");  // no title: the file-name key
  // A note without frontmatter gets the type "note" and the scope "dev"; fields with no default,
  // such as when, are absent rather than empty.
  EXPECT_EQ(*c->Attrs, (AttrMap{{"type", "note"}, {"scope", "dev"}}));
  auto h = r.graph->Node("note:a#setup");
  EXPECT_EQ(h->Kind, "heading");
  EXPECT_EQ(h->Label, "Setup");
  EXPECT_EQ(h->NoteID, "a");
  EXPECT_EQ(h->NotePath, "decisions/a.md");
  EXPECT_EQ(h->Anchor, "setup");
  // A heading's location is its own line in the note body, while its path and NoteID repeat those
  // of the note that holds it.
  EXPECT_EQ(h->SourceLoc, "L5");
  auto tag = r.graph->Node("tag:ops");
  EXPECT_EQ(tag->Kind, "tag");
  EXPECT_EQ(tag->Label, "ops");
  EXPECT_TRUE(tag->NotePath.empty());
  // Attrs is a pointer that stays null for a tag, so readers must test it before they look up a
  // key.
  EXPECT_FALSE(tag->Attrs);

  // Only the note without an id is reported.
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0], (Issue{"notes/c.md", "missing-id", "no frontmatter id; using filename (run qelt migrate)"}));
}

// The second note with a taken id does not replace the node: label and path stay those of one.md.
// Its headings, tags and links are still added, and hang from the shared node note:same.
TEST(BuildGraph, DuplicateIdKeepsFirstNodeAndCollectsBothNotes) {
  auto r = BuildGraph({
      MustParse("one.md", "---\nid: same\ntitle: First\n---\n## Top\n#red [[x]]\n"),
      MustParse("two.md", "---\nid: same\ntitle: Second\n---\n## Other\n#blue [[y]]\n"),
      MustParse("x.md", "---\nid: x\n---\n"),
      MustParse("y.md", "---\nid: y\n---\n"),
  });
  auto n = r.graph->Node("note:same");
  EXPECT_EQ(n->Label, "First");
  EXPECT_EQ(n->NotePath, "one.md");
  EXPECT_EQ(EdgeList(*r.graph), (std::vector<std::string>{
                                    "contains note:same -> note:same#other",
                                    "contains note:same -> note:same#top",
                                    "references note:same -> note:x L2",
                                    "references note:same -> note:y L2",
                                    "tagged note:same -> tag:blue",
                                    "tagged note:same -> tag:red",
                                }));
  // The heading keeps the path of the file it was read from, though its parent node names one.md.
  // Code that opens a heading's file must therefore use the heading's own path.
  EXPECT_EQ(r.graph->Node("note:same#other")->NotePath, "two.md");
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0], (Issue{"two.md", "duplicate-id", "id same already used by one.md"}));
}

// Each case needs its linking note last and with the id l, since the loop reads the edges of
// note:l.
TEST(BuildGraph, AmbiguousNamesAndTheirLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> notes;  // path, content; the last one links
    // The complete issue list in order, so an extra issue fails a case as surely as a missing one.
    std::vector<Issue> want;
    std::vector<std::string> want_refs;  // references edges of the last note
  };
  // In the first case [[deploy]] fits two file names and makes no edge, while [[a/deploy]] and
  // [[A/Deploy.md]] both find a/Deploy.md, because case and the .md ending do not count, and merge
  // into one edge. In the third case no two notes clash on the same kind of name, so only the link
  // itself is reported. In the fourth, the third note's file name message names the note just
  // before it, but the link message lists all three paths.
  const std::vector<Case> cases = {
      {"same file name in two folders",
       {{"a/Deploy.md", "---\nid: x\n---\n"},
        {"b/deploy.md", "---\nid: y\n---\n"},
        {"l.md", "---\nid: l\n---\n[[deploy]] [[a/deploy]] [[A/Deploy.md]]\n"}},
       {{"b/deploy.md", "ambiguous-link-key",
         "[[deploy]] matches both a/Deploy.md and b/deploy.md; links using this name resolve to neither"},
        {"l.md", "ambiguous-link",
         "[[deploy]] matches a/Deploy.md and b/deploy.md; qualify it with the folder path"}},
       {"references note:l -> note:x L1"}},
      {"ids that differ only by case",
       {{"one.md", "---\nid: Deploy\n---\n"},
        {"two.md", "---\nid: deploy\n---\n"},
        {"l.md", "---\nid: l\n---\n[[DEPLOY]] [[one]]\n"}},
       {{"two.md", "ambiguous-id-key",
         "ids Deploy and deploy differ only by case or Unicode normalization; stable-id links using this name "
         "resolve to neither"},
        {"l.md", "ambiguous-link", "[[DEPLOY]] matches stable ids in one.md and two.md; use the exact vault path"}},
       {"references note:l -> note:Deploy L1"}},
      {"file name of one note is the id of another",
       {{"foo.md", "---\nid: a1\n---\n"},
        {"bar.md", "---\nid: foo\n---\n"},
        {"l.md", "---\nid: l\n---\n[[foo]] [[bar]]\n"}},
       {{"l.md", "ambiguous-link",
         "[[foo]] matches note a1 by filename and note foo by stable id; use the exact vault path"}},
       {"references note:l -> note:foo L1"}},
      {"paths that differ only by case",
       {{"Notes/A.md", "---\nid: p\n---\n"},
        {"notes/a.md", "---\nid: q\n---\n"},
        {"notes/A.MD", "---\nid: s\n---\n"},
        {"l.md", "---\nid: l\n---\n[[notes/a]]\n"}},
       {{"notes/a.md", "ambiguous-link-key",
         "[[a]] matches both Notes/A.md and notes/a.md; links using this name resolve to neither"},
        {"notes/a.md", "ambiguous-path-key",
         "paths Notes/A.md and notes/a.md differ only by case or Unicode normalization; qualified links using this "
         "path resolve to neither"},
        {"notes/A.MD", "ambiguous-link-key",
         "[[a]] matches both notes/a.md and notes/A.MD; links using this name resolve to neither"},
        {"notes/A.MD", "ambiguous-path-key",
         "path notes/A.MD differs from another note path only by case or Unicode normalization; qualified links "
         "using this path resolve to neither"},
        {"l.md", "ambiguous-link",
         "[[notes/a]] matches normalized paths Notes/A.md and notes/a.md and notes/A.MD; rename one path so it is "
         "unique"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ParsedNotePtr> notes;
    for (const auto& [path, content] : c.notes) notes.push_back(MustParse(path, content));
    auto r = BuildGraph(notes);
    EXPECT_EQ(r.issues, c.want);
    std::vector<std::string> refs;
    // Read in the graph's own order and not filtered by relation, so an unexpected heading or tag
    // edge of the linking note would fail here too.
    for (const auto& e : r.graph->Neighbors("note:l"))
      refs.push_back(e.Relation + " " + e.Source + " -> " + e.Target + " " + e.SourceLoc);
    EXPECT_EQ(refs, c.want_refs);
  }
}

TEST(BuildGraph, LinkAndAnchorIssues) {
  auto r = BuildGraph({
      MustParse("a.md",
           "---\nid: a\nrelated: [nowhere]\n---\n"
           "## Setup\n## Setup\n## !!!\n"
           "[[#Setup]] [[b#Missing]] [[b#Intro]] [[b]] [[b#]]\n"
           "[[feedback_testing_rules]] [[missing-note]] [[user_x]]\n"),
      MustParse("b.md", "---\nid: b\n---\n# Intro\n"),
  });
  // Within a note the heading issues come first, then the body links in their order, then the
  // related field. [[#Setup]] matches the anchor setup despite its case and raises nothing,
  // whereas the empty anchor of [[b#]] is reported as missing. Of the two names with underscores
  // only feedback_testing_rules gets the long message; user_x gets the plain one.
  EXPECT_EQ(r.issues,
            (std::vector<Issue>{
                {"a.md", "duplicate-anchor",
                 "heading anchor #setup on line 2 duplicates line 1; rename one heading so both sections are "
                 "addressable"},
                {"a.md", "broken-anchor", "[[b#Missing]] names missing heading #Missing in note b"},
                {"a.md", "broken-anchor", "[[b#]] names missing heading # in note b"},
                {"a.md", "broken-link",
                 "[[feedback_testing_rules]] looks like a Claude memory filename, not a note id in this vault. Those "
                 "live in a different store and will never resolve here: drop the brackets and leave it as "
                 "`feedback_testing_rules` in the prose, or link the vault note that covers the same ground."},
                {"a.md", "broken-link", "[[missing-note]] resolves to nothing"},
                {"a.md", "broken-link", "[[user_x]] resolves to nothing"},
                {"a.md", "broken-link", "[[nowhere]] resolves to nothing"},
            }));
  // The repeated Setup shares one node with the first, "## !!!" yields neither a node nor an
  // issue, and link targets that do not exist leave no placeholder nodes.
  EXPECT_EQ(NodeIDs(*r.graph),
            (std::vector<std::string>{"note:a", "note:a#setup", "note:b", "note:b#intro"}));
  // The self link and the link to b (first location kept) despite the broken anchors.
  EXPECT_EQ(EdgeList(*r.graph), (std::vector<std::string>{
                                    "contains note:a -> note:a#setup",
                                    "contains note:b -> note:b#intro",
                                    "references note:a -> note:a L4",
                                    "references note:a -> note:b L4",
                                }));
}

// Several notes may claim to supersede the same one: a is claimed by b and c, e by d and f, h by g
// and i. The field may be a single value or a list. In c's list the brackets and the anchor of
// '[[a#x]]' are stripped, with no complaint about the missing heading, the empty entry is skipped
// silently, and ghost and c itself are reported.
TEST(BuildGraph, Supersedes) {
  auto r = BuildGraph({
      MustParse("a.md", "---\nid: a\n---\n"),
      MustParse("b.md", "---\nid: b\nwhen: 2024-01-10\nsupersedes: a\n---\n"),
      MustParse("c.md", "---\nid: c\nwhen: 2024-03-02\nsupersedes: ['[[a#x]]', '', ghost, c]\n---\n"),
      MustParse("d.md", "---\nid: d\nsupersedes: [e]\n---\n"),
      MustParse("e.md", "---\nid: e\n---\n"),
      MustParse("f.md", "---\nid: f\nsupersedes: [e]\n---\n"),
      MustParse("g.md", "---\nid: g\nwhen: 2024-01-01\nsupersedes: [h]\n---\n"),
      MustParse("h.md", "---\nid: h\n---\n"),
      MustParse("i.md", "---\nid: i\nsupersedes: [h]\n---\n"),
  });
  EXPECT_EQ(r.issues, (std::vector<Issue>{
                          {"c.md", "broken-link", "supersedes: ghost resolves to nothing"},
                          {"c.md", "broken-link", "supersedes: c is this note itself"},
                      }));
  // Gives the winning claimant's bare id, without the "note:" prefix, or "-" if the attribute is
  // absent. The node must exist, since it is dereferenced unchecked.
  auto by = [&](const std::string& id) {
    auto n = r.graph->Node(id);
    if (!n->Attrs || !n->Attrs->contains("superseded_by")) return std::string("-");
    return n->Attrs->at("superseded_by").Text();
  };
  EXPECT_EQ(by("note:a"), "c");  // the most recent when wins
  EXPECT_EQ(by("note:e"), "f");  // equal (empty) when: the greater id
  // The date is compared before the id: i is the greater id, but its empty when loses to
  // 2024-01-01.
  EXPECT_EQ(by("note:h"), "g");  // a dated claim beats an undated one
  // The only claim on c is its own, which was rejected, so no attribute is set.
  EXPECT_EQ(by("note:c"), "-");
  // Losing claims keep their edges. Only the superseded_by attribute is limited to one winner, so
  // a has two incoming edges but names c alone.
  std::vector<std::string> sup;
  for (const auto& e : EdgeList(*r.graph))
    if (e.starts_with("supersedes")) sup.push_back(e);
  EXPECT_EQ(sup, (std::vector<std::string>{"supersedes note:b -> note:a", "supersedes note:c -> note:a",
                                           "supersedes note:d -> note:e", "supersedes note:f -> note:e",
                                           "supersedes note:g -> note:h", "supersedes note:i -> note:h"}));
}

TEST(BuildGraph, IssueOrderFollowsPassesThenNotes) {
  auto r = BuildGraph({
      MustParse("x/k.md", "---\nid: k1\n---\n[[gone]]\n<!-- open\n"),
      MustParse("y/k.md", "# T\n# T\n[[gone2]]\n"),
      MustParse("z.md", "---\nid: k1\nsupersedes: zz\n---\n"),
  });
  // The first four kinds come from a pass over all notes: the open comment of x/k.md, then the
  // missing id and shared file name of y/k.md, then the repeated id k1 of z.md. Only after that do
  // the link and heading issues follow, again by note: gone, the second T, gone2, and zz from the
  // supersedes field.
  EXPECT_EQ(Kinds(r.issues), (std::vector<std::string>{"unterminated-comment", "missing-id", "ambiguous-link-key",
                                                        "duplicate-id", "broken-link", "duplicate-anchor",
                                                        "broken-link", "broken-link"}));
  // Same input, same output.
  auto again = BuildGraph({
      MustParse("x/k.md", "---\nid: k1\n---\n[[gone]]\n<!-- open\n"),
      MustParse("y/k.md", "# T\n# T\n[[gone2]]\n"),
      MustParse("z.md", "---\nid: k1\nsupersedes: zz\n---\n"),
  });
  // A second build from freshly parsed notes must match in full, messages included, so the order
  // may not depend on addresses or on hash order.
  EXPECT_EQ(again.issues, r.issues);
}

// The context is cancelled before the build starts, so the outcome does not depend on timing. The
// error must be the very cause given to cancel, not a general cancellation error.
TEST(BuildGraph, CancellationReturnsOnlyTheError) {
  std::vector<ParsedNotePtr> notes;
  for (int i = 0; i < 100; i++) notes.push_back(MustParse("n" + std::to_string(i) + ".md", "[[n0]] #t\n"));
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  const Error cause = Error::New("stop");
  cancel(cause);
  auto r = BuildGraphContext(ctx, notes);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(cause));
}

TEST(BuildGraph, ForecastNoteEdgesMatchTheBuild) {
  // Every kind of edge between non-heading nodes, with the repeats, self links, anchors, broken and
  // ambiguous links and supersedes values that the build drops or keeps once.
  const std::vector<ParsedNotePtr> notes = {
      MustParse("a.md", "---\nid: a\ntags: [red, Red]\nrelated: ['[[c]]']\nsupersedes: [b, b, a, ghost]\n---\n"
                        "## Top\n#red #blue [[b]] [[b#Top]] [[b]] [[a]] [[#Top]] [[ghost]] [[dup]]\n"),
      MustParse("b.md", "---\nid: b\n---\n## Top\n[[a]] #blue\n"),
      MustParse("x/dup.md", "---\nid: dup1\n---\n"),
      MustParse("y/dup.md", "---\nid: dup2\n---\n[[x/dup]] [[c]]\n"),
      MustParse("c.md", "no frontmatter [[b]] #green\n"),
  };
  const BuildResult built = BuildGraph(notes);
  // Reversed positions, 4 down to 0 for five notes, show that answer k belongs to positions[k] and
  // not to notes[k]. In input order the two readings could not be told apart.
  std::vector<size_t> positions(notes.size());
  for (size_t i = 0; i < notes.size(); i++) positions[i] = notes.size() - 1 - i;  // any order
  auto forecast = ForecastNoteEdgesContext(Context::Background(), notes, positions);
  ASSERT_TRUE(forecast) << forecast.error().Message();
  ASSERT_EQ(forecast->size(), notes.size());
  for (size_t k = 0; k < positions.size(); k++) {
    const auto& note = *notes[positions[k]];
    SCOPED_TRACE(note.Path);
    std::vector<std::string> want;
    // The edges are looked up by node, so this comparison needs a different effective id for each
    // note; two notes with one id would have their edges merged here. For c.md, which has no id,
    // the effective id is c.
    for (const Edge& e : built.graph->Neighbors("note:" + note.EffectiveID())) {
      const NodePtr target = built.graph->Node(e.Target);
      // Headings are left out of the forecast, so their contains edges are dropped before
      // comparing. The order is kept, which means the forecast must also list targets as the graph
      // does.
      if (target && target->Kind != "heading") want.push_back(e.Target);
    }
    EXPECT_EQ((*forecast)[k], want);
  }
  // The position 5 is one past the last of the five notes and must give an error instead of a
  // partial answer.
  EXPECT_FALSE(ForecastNoteEdgesContext(Context::Background(), notes, {notes.size()}));
}

TEST(BuildGraph, TakenOverLookupTablesGiveTheSameGraphAndIssues) {
  // Names several notes share (file names, ids up to case, paths up to case), missing and
  // duplicate ids: the tables of the first step and the issues they raise.
  auto notes = [](const std::string& aBody, const std::string& cID) {
    // The files named dup share a file name key, dup1 and Dup1 differ only by case, x/dup.md and
    // X/Dup.md are paths that differ only by case, the last note repeats the id a, and c.md has no
    // id while cID is empty. Each call parses new note objects.
    return std::vector<ParsedNotePtr>{
        MustParse("a.md", "---\nid: a\n---\n" + aBody),
        MustParse("x/dup.md", "---\nid: dup1\n---\n## H\n[[a]]\n"),
        MustParse("y/dup.md", "---\nid: Dup1\n---\n[[dup]] [[x/dup#h]]\n"),
        MustParse("c.md", cID.empty() ? "[[a]] #t\n" : "---\nid: " + cID + "\n---\n[[a]] #t\n"),
        MustParse("X/Dup.md", "---\nid: a\n---\nsame id as a.md\n"),
    };
  };
  struct Step {
    const char* what;
    std::vector<ParsedNotePtr> notes;
    // Reuse depends on paths and ids, not on the note objects: the second step parses every note
    // again and still expects the tables to be kept.
    bool reused;  // whether the previous step's tables fit
  };
  // Later steps keep most note objects of the one before, as a live index does, so that what
  // pass 2 made of them is taken over too, unless some note's heading anchors moved.
  std::vector<Step> steps = {
      {"first", notes("[[c]] [[y/dup#h]]\n## Top", ""), false},
      {"body and links change", notes("[[dup]] [[x/dup]] #t\n## Top\n", ""), true},
  };
  auto with = [&](const char* what, size_t at, ParsedNotePtr n, bool reused) {
    // Copies the pointers of the latest step, so all notes but one are the same objects as before
    // and can keep what was worked out for them.
    std::vector<ParsedNotePtr> next = steps.back().notes;
    next[at] = std::move(n);
    steps.push_back({what, std::move(next), reused});
  };
  // a.md links a heading of c.md that comes and goes while a.md stays as it is.
  with("one note's links change", 0, MustParse("a.md", "---\nid: a\n---\n[[c#new]] [[x/dup]] #t\n## Top\n"), true);
  // Position 3 is c.md. The object of a.md is untouched, yet its link [[c#new]] stops being a
  // broken anchor here and becomes one again in the next step. Keeping a.md's earlier result
  // unexamined would leave a stale issue.
  with("a heading appears that another note links", 3, MustParse("c.md", "## New\n[[a]] #t\n"), true);
  with("and goes again", 3, MustParse("c.md", "## Old\n[[a]] #t\n"), true);
  with("another note's tag changes", 3, MustParse("c.md", "[[a]] #u\n"), true);
  // The effective id is c before and after, but the missing-id issue has to go, so the old tables
  // no longer fit.
  with("an id is set", 3, MustParse("c.md", "---\nid: c\n---\n[[a]] #u\n"), false);
  with("links change again", 0, MustParse("a.md", "---\nid: a\n---\n[[c]] [[missing]] [[y/dup#h]]\n## Top\n"), true);
  // New notes that share no name with another are entered into the tables; one that does, or two
  // new notes that share one, make the tables anew.
  auto inserting = [&](const char* what, std::vector<std::pair<size_t, ParsedNotePtr>> added, bool reused) {
    std::vector<ParsedNotePtr> next = steps.back().notes;
    // Positions apply one after another, each counting the notes already put in: with {0, ...} and
    // {4, ...} the second lands at 4 of the list that already holds the first.
    for (auto& [at, n] : added) next.insert(next.begin() + static_cast<std::ptrdiff_t>(at), std::move(n));
    steps.push_back({what, std::move(next), reused});
  };
  // Until now the [[missing]] link of a.md resolved to nothing. The file name and the id of the
  // new note are the same word, which is no clash, as both belong to one note.
  inserting("a new note that a link was waiting for",
            {{1, MustParse("b/missing.md", "---\nid: missing\n---\n## Sub\n[[a]] [[c]] [[a#top]] #t #new\n")}}, true);
  // The two notes link each other, so both must be in the tables before either's links are
  // resolved. 0.md also raises a missing-id issue, which has to appear although the tables are
  // kept.
  inserting("two new notes, one without an id", {{0, MustParse("0.md", "[[missing#sub]] [[1]]\n")},
                                                 {4, MustParse("w/one.md", "---\nid: 1\n---\n[[0]] #t\n")}},
            true);
  // a.md has moved from position 0 to 1, because 0.md now stands before it.
  with("a known note changes after the new ones", 1, MustParse("a.md", "---\nid: a\n---\n[[missing]] [[0]]\n"), true);
  inserting("a new note with a known file name", {{3, MustParse("q/c.md", "---\nid: qc\n---\n")}}, false);
  inserting("a new id that differs from a known one only by case", {{0, MustParse("m.md", "---\nid: MISSING\n---\n")}},
            false);
  // At this step no other path matches b/other.md in any case, so the note can simply be entered.
  // The clash comes with the next step, whose id other2 keeps the two notes apart by id.
  inserting("a new path that differs from a known one only by case", {{0, MustParse("B/Other.md", "")}}, true);
  inserting("and its twin", {{0, MustParse("b/other.md", "---\nid: other2\n---\n")}}, false);
  // Neither name is known yet; the clash is between the two added notes, so checking each against
  // the old tables alone would not find it.
  inserting("two new notes that share a name", {{0, MustParse("s1/same.md", "---\nid: s1\n---\n")},
                                                {1, MustParse("s2/same.md", "---\nid: s2\n---\n")}},
            false);
  // Lives outside the loop because it is the state under test: each build receives the tables the
  // step before left here and may replace them.
  std::shared_ptr<BuildNames> names;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const BuildResult fresh = BuildGraph(step.notes);
    const BuildNames* before = names.get();
    BuildOptions options;
    options.names = &names;
    auto memo = BuildGraphContext(Context::Background(), step.notes, options);
    ASSERT_TRUE(memo) << memo.error().Message();
    ASSERT_NE(names, nullptr);
    // Pointer equality stands for reuse. In the first step before is null and names must be set by
    // then, which matches the expected false.
    EXPECT_EQ(names.get() == before, step.reused);
    EXPECT_EQ(memo->issues, fresh.issues);
    // Guards the fixture itself: if an edit to the notes removed one of these clashes, the later
    // comparisons would still pass but cover less.
    if (std::string(step.what) == "first") {
      // The fixture raises every kind of issue the first step finds.
      const std::vector<std::string> kinds = Kinds(fresh.issues);
      for (const char* kind : {"missing-id", "duplicate-id", "ambiguous-link-key", "ambiguous-id-key",
                               "ambiguous-path-key"}) {
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
      }
    }
    EXPECT_EQ(EdgeList(*memo->graph), EdgeList(*fresh.graph));
    EXPECT_EQ(NodeIDs(*memo->graph), NodeIDs(*fresh.graph));
    for (const auto& n : fresh.graph->Nodes()) {
      const NodePtr m = memo->graph->Node(n->ID);
      // Stops the test before the null pointer is dereferenced below.
      ASSERT_NE(m, nullptr) << n->ID;
      EXPECT_EQ(m->Label, n->Label);
      EXPECT_EQ(m->Attrs, n->Attrs);
      EXPECT_EQ(m->Degree, n->Degree);
      EXPECT_EQ(m->KnowledgeDegree, n->KnowledgeDegree);
      // EdgeList sorts, so it cannot show a changed order. This compares each node's edges in
      // sequence, which must be the same whether the tables were taken over or made anew.
      auto inOrder = [](const std::vector<Edge>& edges) {
        std::vector<std::string> out;
        for (const Edge& e : edges) out.push_back(e.Relation + " " + e.Target + " " + e.SourceLoc);
        return out;
      };
      EXPECT_EQ(inOrder(memo->graph->Neighbors(n->ID)), inOrder(fresh.graph->Neighbors(n->ID))) << n->ID;
    }
  }
}

}  // namespace
}  // namespace qelt::graph
