// qelt init: make the vault folder, give an empty vault its starter index note, bring the index up
// to date once (as a short-lived owner, or by waiting for the live one), and print what was built
// and how to go on.
#include <sys/stat.h>

#include <fmt/format.h>

#include <ostream>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "cmd/commands.h"
#include "cmd/index_access.h"
#include "index/load_graph.h"
#include "index/oneshot_reconcile.h"
#include "index/store.h"
#include "shellpath/shellpath.h"
#include "vault/create.h"
#include "vault/walk.h"

namespace qelt::cmd {

Status runInit(Command& cmd, const Args& args) {
  const std::string vault = vaultArg(args);
  auto& out = cmd.OutOrStdout();
  if (struct stat st {}; ::stat(vault.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("cannot make a vault at {}: that path is a file; pick a folder", vault));
  }
  QELT_TRY(fileutil::MkdirAll(vault, 0755));
  QELT_ASSIGN_OR_RETURN(std::vector<std::string> notes, vault::Walk(vault));
  if (notes.empty()) {
    QELT_TRY(writeStarterIndex(vault, starterIndexText(fmtx::FormatTime(vault::Now(), "2006-01-02"))));
  }
  QELT_TRY(index::reconcileOneShotThroughOwner(cmd.Context(), vault, "qelt init"));

  QELT_ASSIGN_OR_RETURN(std::unique_ptr<index::Store> ro, index::OpenReadOnly(vault));
  auto g = index::LoadGraph(*ro);
  if (!g) {
    (void)ro->Close();
    return Fail(g.error());
  }
  std::string abs;
  if (auto a = path::Abs(vault)) abs = *a;

  const auto kinds = (*g)->CountByKind();
  const auto noteCount = kinds.contains("note") ? kinds.at("note") : 0;
  out << fmt::format("initialized Qelt vault at {} ({} notes, {} nodes, {} edges)\n", vault, noteCount,
                     (*g)->NodeCount(), (*g)->EdgeCount());
  auto dropped = reportDroppedNotes(*ro, vault, cmd.ErrOrStderr());
  if (!dropped) {
    (void)ro->Close();
    return Fail(dropped.error());
  }

  const std::string q = shellpath::Quote(vault);
  out << "next:\n";
  out << "  qelt new decision \"<title>\" --vault " << q << "   # capture a decision/gotcha\n";
  out << "  qelt index " << q << std::string(26, ' ') << "# rebuild after edits\n";
  out << "  point your coding agent at the MCP server:\n";
  // The path goes into a JSON snippet meant for pasting into a client's configuration: it is
  // written as a JSON string, so quotes and backslashes in it cannot break the snippet. Nothing
  // else is escaped: &, < and > stay as they are, as the path reads on disk.
  out << "    {\"command\": \"qelt\", \"args\": [\"mcp\", \"--vault\", " << json::Quote(abs, /*escape_html=*/false)
      << ", \"--watch\"]}\n";
  out << "    that server elects itself this vault's owning writer, so notes it writes\n";
  out << "    (and notes you edit) are searchable at once. Run `qelt doctor " << q << "`\n";
  out << "    to check one is running; `qelt watch " << q << "` starts a standalone one.\n";
  (void)ro->Close();
  return droppedNotesError(*dropped);
}

}  // namespace qelt::cmd
