// qelt code: reindex, search and context over the source-code index.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "cmd/commands.h"
#include "code/code_index.h"
#include "code/note_code_links.h"
#include "index/oneshot.h"
#include "index/store.h"
#include "qeltcfg/config.h"
#include "shellpath/shellpath.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

std::string joinArgs(const Args& args, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += sep;
    out += args[i];
  }
  return out;
}

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const size_t c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

// The tags the code index parses, in the order they are listed to the user.
constexpr std::string_view kParsedLangs = "go, py, ts, tsx, js, jsx, mjs, cjs, svelte, astro";

// The admitted tags: an empty list admits every tag; entries are trimmed and lower-cased. A tag
// the index does not parse, or a list that names no tag at all, is refused: it would parse
// nothing and drop the files indexed before.
Result<code::LangSet> codeLangSet(const std::vector<std::string>& list, std::string_view from) {
  if (list.empty()) return code::LangSet(std::nullopt);
  std::set<std::string> out;
  for (const auto& l : list) {
    std::string t = utf8::ToLower(utf8::TrimSpace(l));
    if (t.empty()) continue;
    if (code::Lang("." + t) != t) {
      return Fail(Errorf("{}: the code index does not parse {}; it parses {}", from, fmtx::Quote(t), kParsedLangs));
    }
    out.insert(std::move(t));
  }
  if (out.empty()) return Fail(Errorf("{} names no language; the code index parses {}", from, kParsedLangs));
  return code::LangSet(std::move(out));
}

struct Roots {
  std::vector<std::string> given;  // as the user wrote them (blank ones left out), for the report
  std::vector<std::string> abs;    // what is walked and recorded, one per given root
};

std::vector<std::string> nonBlank(std::vector<std::string> roots) {
  std::erase_if(roots, [](const std::string& r) { return utf8::TrimSpace(r).empty(); });
  return roots;
}

// The flag's roots, else QELT_CODE_ROOTS, else the configuration's. The first two are taken
// relative to the working directory and the configuration's relative to the vault, and all are
// recorded absolute, so that later passes resolve them the same way from anywhere.
Roots resolveRoots(const std::vector<std::string>& flagRoots, const cfg::Config& conf, const std::string& vault) {
  Roots r;
  if (!flagRoots.empty()) {
    r.given = nonBlank(flagRoots);
    r.abs = index::AbsCodeRoots(r.given, "");
  } else if (const char* env = std::getenv("QELT_CODE_ROOTS"); env && *env) {
    r.given = nonBlank(splitComma(env));
    r.abs = index::AbsCodeRoots(r.given, "");
  } else {
    r.given = nonBlank(conf.Code.Roots);
    r.abs = index::AbsCodeRoots(r.given, vault);
  }
  return r;
}

std::string joinList(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

struct ReindexFlags {
  std::vector<std::string>* roots;
  std::string* languages;
  bool* full;
};

// Every root must be a folder that is there: a walk of a missing one would fail after the index
// was claimed, with the system's words.
Status checkRoots(const Roots& roots) {
  for (size_t i = 0; i < roots.abs.size(); i++) {
    struct stat st {};
    const std::string& shown = i < roots.given.size() ? roots.given[i] : roots.abs[i];
    if (::stat(roots.abs[i].c_str(), &st) != 0) {
      return Fail(Errorf("code root {} does not exist (looked for {})", fmtx::Quote(shown), roots.abs[i]));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("code root {} is a file, not a folder", fmtx::Quote(shown)));
  }
  return Ok();
}

// "skipped: 367 files in languages it does not parse (.cpp 200, .h 150, ...)": the five most
// common extensions by count, then how many more there were.
std::string skippedLine(const std::map<std::string, int64_t>& skipped) {
  int64_t total = 0;
  std::vector<std::pair<std::string, int64_t>> byCount(skipped.begin(), skipped.end());
  for (const auto& [_, n] : byCount) total += n;
  std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string list;
  for (size_t i = 0; i < byCount.size() && i < 5; i++) {
    list += fmt::format("{}{} {}", i ? ", " : "", byCount[i].first, byCount[i].second);
  }
  if (byCount.size() > 5) list += fmt::format(", {} more extension(s)", byCount.size() - 5);
  return fmt::format("  skipped: {} file(s) not parsed ({}); the code index parses {}\n", total, list, kParsedLangs);
}

Status runReindex(Command& cmd, const Args& args, const ReindexFlags& f) {
  const std::string vault = vaultArg(args);
  QELT_TRY(vault::RequireRoot(vault));
  // Roots and languages are settled before the index is claimed: a refusal leaves it untouched.
  const std::string qeltDir = path::Join({vault, ".qelt"});
  const std::string dbPath = path::Join({qeltDir, "qelt.db"});
  {
    struct stat st {};
    if (::stat(dbPath.c_str(), &st) != 0) {
      return Fail(Errorf("no index at {} yet (run: qelt index {} first; the code index is kept beside the notes)",
                         dbPath, shellpath::Quote(vault)));
    }
  }
  cfg::Config conf;
  if (auto c = cfg::LoadConfigContext(cmd.Context(), qeltDir)) conf = std::move(*c);
  const Roots roots = resolveRoots(*f.roots, conf, vault);
  if (roots.abs.empty()) {
    return Fail(Errorf("no code roots: set [code] roots in {} or pass --root", path::Join({qeltDir, "config.toml"})));
  }
  QELT_TRY(checkRoots(roots));
  QELT_ASSIGN_OR_RETURN(const code::LangSet langs,
                        f.languages->empty()
                            ? codeLangSet(conf.Code.Languages, "[code] languages in " + path::Join({qeltDir, "config.toml"}))
                            : codeLangSet(splitComma(*f.languages), "--languages"));

  auto opened = index::openOneShotCurrent(vault, "qelt code reindex");
  if (!opened) {
    if (errors::Is(opened.error(), index::ErrOwnerHeld)) {
      return Fail(Error::Wrap(opened.error(),
                              "qelt code reindex must update the code tables exclusively; stop the live qelt "
                              "mcp/watch owner, run qelt code reindex, then restart it"));
    }
    return Fail(opened.error());
  }
  struct Closer {
    std::function<void()> close;
    ~Closer() { close(); }
  } closer{opened->close};
  index::Store& store = *opened->store;

  const auto start = std::chrono::steady_clock::now();
  QELT_ASSIGN_OR_RETURN(index::CodeStats st, *f.full ? index::ReindexCodeFull(store, roots.abs, langs)
                                                     : index::ReindexCode(store, roots.abs, langs));
  int64_t links = 0;
  if (auto l = index::LinkNotesToCode(store, vault)) {
    links = *l;
  } else {
    cmd.ErrOrStderr() << fmt::format(
        "warning: note<->code bridge not refreshed ({}); the note-link count below is not a real 0\n",
        fmtx::ErrorText(l.error()));
  }
  const auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  cmd.OutOrStdout() << fmt::format(
      "code index: {} files parsed ({} unchanged, {} removed), {} symbols, {} edges, {} note links in {}\n"
      "  roots: {}\n  db:    {}\n",
      st.Files, st.Unchanged, st.Removed, st.Symbols, st.Edges, links, fmtx::Duration(took),
      joinList(roots.given, ", "), store.Path());
  if (!st.Skipped.empty()) cmd.OutOrStdout() << skippedLine(st.Skipped);
  return Ok();
}

// The read-only store of a search command, closed when the guard goes.
struct ReadStore {
  std::unique_ptr<index::Store> store;
  ~ReadStore() {
    if (store) (void)store->Close();
  }
};

Result<std::unique_ptr<index::Store>> openForQuery(const std::string& vault) {
  const std::string root = vault::ResolveRoot(vault);
  QELT_TRY(vault::RequireRoot(root));
  return index::OpenReadOnly(root);
}

}  // namespace

std::unique_ptr<Command> codeCmd() {
  auto code = std::make_unique<Command>(CommandDef{
      .use = "code",
      .short_help = "Source-code index: locate symbols + Go call graph",
  });

  auto reindex = std::make_unique<Command>(CommandDef{
      .use = "reindex [vault]",
      .short_help = "Walk the configured code roots and refresh the source-code index (incremental; --full rebuilds)",
      .args = MaximumNArgs(1),
  });
  ReindexFlags rf;
  rf.roots = reindex->Flags().StringSlice("root", {}, "code root to index (repeatable); overrides config");
  rf.languages = reindex->Flags().String("languages", "", "comma list of language tags (default: config or all)");
  rf.full = reindex->Flags().Bool(
      "full", false, "wipe and rebuild the whole index instead of the incremental mtime-drift refresh");
  reindex->run = [rf](Command& cmd, const Args& args) { return runReindex(cmd, args, rf); };
  code->AddCommand(std::move(reindex));

  auto search = std::make_unique<Command>(CommandDef{
      .use = "search <query>",
      .short_help = "Search the source-code symbol index (file:line results)",
      .args = MinimumNArgs(1),
  });
  std::string* sVault = search->Flags().String("vault", ".", "vault root (the .qelt/qelt.db location)");
  int* sLimit = search->Flags().Int("limit", 15, "max results");
  std::string* sLangs = search->Flags().String("languages", "", "comma list of language tags to filter");
  search->run = [sVault, sLimit, sLangs](Command& cmd, const Args& args) -> Status {
    QELT_ASSIGN_OR_RETURN(auto store, openForQuery(*sVault));
    ReadStore guard{std::move(store)};
    // The tags are compared as written: no trimming or case folding here.
    std::vector<std::string> langs;
    if (!sLangs->empty()) langs = splitComma(*sLangs);
    QELT_ASSIGN_OR_RETURN(auto hits,
                          index::SearchCode(*guard.store, cmd.Context(), joinArgs(args, " "), *sLimit, langs));
    auto& out = cmd.OutOrStdout();
    for (const auto& h : hits) {
      out << fmtx::PadRight(h.Kind, 9) << ' ' << fmtx::PadRight(h.Name, 40) << ' ' << h.Path << ':' << h.Line
          << '\n';
    }
    out << fmt::format("({} symbols)\n", hits.size());
    return Ok();
  };
  code->AddCommand(std::move(search));

  auto context = std::make_unique<Command>(CommandDef{
      .use = "context <query>",
      .short_help = "Show code symbols together with the notes that reference them",
      .args = MinimumNArgs(1),
  });
  std::string* cVault = context->Flags().String("vault", ".", "vault root (the .qelt/qelt.db location)");
  int* cLimit = context->Flags().Int("limit", 8, "max symbols");
  context->run = [cVault, cLimit](Command& cmd, const Args& args) -> Status {
    QELT_ASSIGN_OR_RETURN(auto store, openForQuery(*cVault));
    ReadStore guard{std::move(store)};
    const std::string query = joinArgs(args, " ");
    QELT_ASSIGN_OR_RETURN(auto hits, index::SearchCode(*guard.store, cmd.Context(), query, *cLimit, {}));
    auto& out = cmd.OutOrStdout();
    out << "code:\n";
    for (const auto& h : hits) {
      out << "  " << fmtx::PadRight(h.Kind, 9) << ' ' << fmtx::PadRight(h.Name, 40) << ' ' << h.Path << ':'
          << h.Line << '\n';
    }
    std::vector<index::NoteCodeRef> notes;
    if (auto n = index::NotesForSymbolName(*guard.store, query)) notes = std::move(*n);
    out << fmt::format("notes about {} ({}):\n", fmtx::Quote(query), notes.size());
    for (const auto& n : notes) out << fmt::format("  - [{}] {} ({})\n", n.Type, n.Title, n.Path);
    return Ok();
  };
  code->AddCommand(std::move(context));
  return code;
}

}  // namespace qelt::cmd
