// qelt new: scaffolds one note through note creation and reports where it went and what is left to
// fill. Writes the note file only; the index picks it up at its next pass.
#include <sys/stat.h>

#include <fmt/format.h>

#include <ostream>

#include "base/format.h"
#include "base/utf8.h"
#include "cmd/commands.h"
#include "shellpath/shellpath.h"
#include "vault/create.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

// A comma-separated flag value as a list: blank gives none; items trimmed, empty ones dropped.
std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  if (utf8::TrimSpace(s).empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string_view item = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    item = utf8::TrimSpace(item);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// A word written as a path (with a slash, or "." / "..") that names an existing directory.
bool looksLikeFolder(const std::string& word) {
  if (word.find('/') == std::string::npos && word != "." && word != "..") return false;
  struct stat st {};
  return ::stat(word.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::unique_ptr<Command> newCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "new <type> <title...>",
      .short_help = "Scaffold a note with auto-filled id, timestamp, placement, and skeleton",
      .long_help = "Create a note where Qelt fills everything derivable (id, when, created, placement, filename, "
                   "skeleton) so the author only supplies judgment: type, title, and the do/dont/why one-liners.",
      .args = MinimumNArgs(2),
  });
  FlagSet& f = c->Flags();
  std::string* vault = f.String("vault", ".", "vault root");
  std::string* do_ = f.String("do", "", "flywheel: what to do next time");
  std::string* dont = f.String("dont", "", "flywheel: what to avoid and the failure it caused");
  std::string* why = f.String("why", "", "flywheel: the reason or root cause");
  std::string* related = f.String("related", "", "comma-separated [[basename]] links");
  std::string* tags = f.String("tags", "", "comma-separated tags");
  std::string* status = f.String("status", "", "status (decision/post-mortem)");
  std::string* severity = f.String("severity", "", "severity (post-mortem)");
  std::string* by = f.String("by", "", "author/contributor");
  c->run = [=](Command& cmd, const Args& args) -> Status {
    // The title is every word after the type, so a vault written as the last word would become
    // part of the title while the note went into the current directory.
    if (!cmd.Changed("vault") && args.size() >= 3 && looksLikeFolder(args.back())) {
      return Fail(Errorf("the last word {} is a folder, but new reads every word after the type as the title: "
                         "pass the vault as --vault {}",
                         fmtx::Quote(args.back()), shellpath::Quote(args.back())));
    }
    *vault = vault::ResolveRoot(*vault);
    vault::NewNoteSpec spec;
    spec.Type = vault::NoteType(args[0]);
    spec.Title = Join(std::vector<std::string>(args.begin() + 1, args.end()), " ");
    spec.Do = *do_;
    spec.Dont = *dont;
    spec.Why = *why;
    spec.Related = splitCSV(*related);
    spec.Tags = splitCSV(*tags);
    spec.Status = *status;
    spec.Severity = *severity;
    spec.By = *by;
    QELT_ASSIGN_OR_RETURN(vault::CreateResult res, vault::CreateNoteContext(cmd.Context(), *vault, spec));
    auto& out = cmd.OutOrStdout();
    out << fmt::format("created {}\n", res.Path);
    out << fmt::format("  id: {}   when: {}\n", res.ID, res.When);
    if (!res.TODOs.empty()) {
      out << fmt::format("  fill: {}\n", Join(res.TODOs, "; "));
    } else {
      out << "  lint: clean\n";
    }
    return Ok();
  };
  return c;
}

}  // namespace qelt::cmd
