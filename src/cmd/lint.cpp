// qelt lint: what keeps notes out of retrieval (errors) and what is unfinished authoring (notices).
// Reads and parses the vault's notes; never opens the index.
#include <fmt/format.h>

#include <ostream>

#include "base/path.h"
#include "base/utf8.h"
#include "cmd/commands.h"
#include "graph/build_graph.h"
#include "index/parse_files.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

// Applies to each section separately. The help text of --all spells out the same 15, so the two
// must change together.
constexpr size_t kLintSectionLimit = 15;

constexpr const char* kLintLong =
    "Check vault health.\n"
    "\n"
    "Lint reports two different things and does not conflate them:\n"
    "\n"
    "  ERRORS   break retrieval. A note that will not parse is invisible to search and the\n"
    "           graph; a duplicate or ambiguous id makes one note absorb another's links.\n"
    "           These are defects. Non-zero exit.\n"
    "\n"
    "  NOTICES  are work, not damage. A [[link]] to a note nobody has written yet is a\n"
    "           deliberate marker (see the vault structure standard), and an unfilled\n"
    "           do/dont/why on a decision is authoring debt only a human can settle, which\n"
    "           is why no tool fills them in. Zero exit.\n"
    "\n"
    "This split exists because the old single count reported ~1100 \"problems\" for a vault\n"
    "whose retrieval was entirely healthy, so the number meant nothing and got ignored. A\n"
    "check that cannot fail meaningfully is worse than no check.";

struct LintItem {
  std::string loc;
  std::string text;
};

// `files` counts the paths walked, including those that failed to parse. A single entry in
// `errors` makes the command fail; entries in `notices` never do.
struct LintReport {
  size_t files = 0;
  std::vector<LintItem> errors;
  std::vector<LintItem> notices;
};

// The name without its extension (from the last "." of the name).
std::string_view Stem(std::string_view name) {
  // "a.b.md" gives "a.b", a name without a dot is returned whole, and ".md" gives an empty stem,
  // which both callers below reject.
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// Accepts ASCII lower-case letters, digits and hyphens only: "my-note-2.md" passes, "My-note.md"
// fails at the M, and "a.b.md" fails at the dot left in its stem.
bool isKebab(std::string_view name) {
  const auto stem = Stem(name);
  if (stem.empty()) return false;
  for (char c : stem) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// README, CHANGELOG, AGENTS, CONTRIBUTING: no lower-case letter of any script.
bool isConventionalDoc(std::string_view name) {
  std::string_view stem = Stem(name);
  if (stem.empty()) return false;
  // Steps by whole code points, since a lower-case letter outside ASCII takes several bytes.
  // Digits, punctuation and scripts without case pass: "README.md" is accepted, "ReadMe.md" fails
  // at the first e.
  while (!stem.empty()) {
    const auto [r, size] = utf8::DecodeRune(stem);
    if (utf8::IsLower(r)) return false;
    stem.remove_prefix(static_cast<size_t>(size));
  }
  return true;
}

Result<LintReport> lintVault(const Context& ctx, const std::string& vault) {
  QELT_ASSIGN_OR_RETURN(auto paths, vault::WalkContext(ctx, vault));
  if (paths.empty()) return Fail(noNotesError(vault));
  QELT_ASSIGN_OR_RETURN(auto parsed, index::ParseFilesContext(ctx, paths, 0));
  // Done before the graph is built, so that it too works from vault-relative paths. A path that
  // cannot be made relative stays as it was.
  for (auto& n : parsed.notes) {
    if (auto rel = path::Rel(vault, n->Path)) n->Path = *rel;
  }
  QELT_ASSIGN_OR_RETURN(auto built, graph::BuildGraphContext(ctx, parsed.notes));

  LintReport rep;
  rep.files = paths.size();
  for (const auto& fe : parsed.errors) {
    rep.errors.push_back(
        {fe.Path, "will not parse, so it is invisible to search and the graph: " + fe.Err.Message()});
  }
  for (const auto& is : built.issues) {
    // Just these two kinds are notices. Any other kind, including one added later, counts as an
    // error and makes the exit status non-zero.
    if (is.Kind == "broken-link" || is.Kind == "unterminated-comment") {
      rep.notices.push_back({is.Path, is.Msg});
    } else {
      rep.errors.push_back({is.Path, is.Kind + ": " + is.Msg});
    }
  }
  for (const auto& n : parsed.notes) {
    for (auto& msg : n->FM.Validate()) {
      // Without this skip, one note lacking an id would be listed and counted twice.
      if (msg == "missing id") continue;  // reported as the missing-id issue already
      // The sorting goes by the wording of the messages, so rewording them in Validate would
      // silently move unfinished authoring from the notices to the errors.
      if (msg.find("not filled") != std::string::npos || msg == "missing when") {
        rep.notices.push_back({n->Path, std::move(msg)});
      } else {
        rep.errors.push_back({n->Path, std::move(msg)});
      }
    }
    const std::string name = path::Base(n->Path);
    if (!isKebab(name) && !isConventionalDoc(name)) rep.notices.push_back({n->Path, "filename is not kebab-case"});
  }
  return rep;
}

void printSection(std::ostream& out, std::string_view label, const std::vector<LintItem>& items, bool all) {
  if (items.empty()) return;
  out << fmt::format("\n{} ({}):\n", label, items.size());
  // With 20 items and no --all, 15 are printed and the last line says "and 5 more"; with exactly
  // 15 there is no such line.
  const size_t shown = all || items.size() <= kLintSectionLimit ? items.size() : kLintSectionLimit;
  for (size_t i = 0; i < shown; i++) out << fmt::format("  {}: {}\n", items[i].loc, items[i].text);
  if (shown < items.size()) {
    out << fmt::format("  ... and {} more (--all to list every one)\n", items.size() - shown);
  }
}

}  // namespace

std::unique_ptr<Command> lintCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "lint [vault]",
      .short_help = "Check vault health: ERRORS break retrieval, NOTICES are authoring debt",
      .long_help = kLintLong,
      .args = MaximumNArgs(1),
  });
  // The flag set provides the variable, and the lambda copies only the pointer, so the value is
  // read when the command runs, after the flags are parsed.
  bool* all = c->Flags().Bool("all", false, "list every item instead of the first 15 per section");
  c->run = [all](Command& cmd, const Args& args) -> Status {
    QELT_ASSIGN_OR_RETURN(const std::string vault, existingVaultArg(args));
    QELT_ASSIGN_OR_RETURN(LintReport rep, lintVault(cmd.Context(), vault));
    auto& out = cmd.OutOrStdout();
    // These are the full totals, whatever the section limit hides below.
    out << fmt::format("lint {}: {} files, {} errors, {} notices\n", vault, rep.files, rep.errors.size(),
                       rep.notices.size());
    printSection(out, "ERRORS (these break retrieval)", rep.errors, *all);
    printSection(out, "NOTICES (work, not damage)", rep.notices, *all);
    // Comes after both sections are printed, so a failing run still shows its findings. A vault
    // with notices alone goes on to the healthy line and exits with zero.
    if (!rep.errors.empty()) return Fail(Errorf("{} error(s) break retrieval", rep.errors.size()));
    out << "\nno errors: retrieval is healthy\n";
    return Ok();
  };
  return c;
}

}  // namespace qelt::cmd
