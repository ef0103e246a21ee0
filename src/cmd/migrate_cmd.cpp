// `qelt migrate` and `qelt scope backfill`: whole-vault drivers of the note rewrites. Both are dry
// runs unless --apply is given (and --dry-run, kept for old scripts, still forces one).
#include <fmt/format.h>

#include <ostream>

#include "base/format.h"
#include "base/utf8.h"
#include "cmd/commands.h"
#include "vault/migrate.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

constexpr const char* kDryRunLine = "dry run (pass --apply to write); nothing on disk is changed\n";

// Both commands register the same two switches here because isDryRun looks them up by name.
void addApplyFlags(Command& c) {
  c.Flags().Bool("apply", false, "write the changes into the notes (without it this is a dry run)");
  c.Flags().Bool("dry-run", false, "compatibility: a dry run is the default now, and this still forces one");
  c.Flags().MarkHidden("dry-run");
}

// Writing needs --apply without --dry-run: with both given, !true || true is still a dry run. A
// value that cannot be read counts as false, so a missing apply falls on the side that writes
// nothing.
bool isDryRun(const Command& c) {
  bool apply = c.Flags().GetBool("apply").value_or(false);
  bool dry = c.Flags().GetBool("dry-run").value_or(false);
  return !apply || dry;
}

Status runMigrate(Command& cmd, const Args& args) {
  QELT_ASSIGN_OR_RETURN(const std::string vaultDir, existingVaultArg(args));
  const bool dryRun = isDryRun(cmd);
  QELT_ASSIGN_OR_RETURN(auto files, vault::Walk(vaultDir));
  // One migration object serves every file of the run, so it is built before the loop, and a
  // failure here ends the command before any note is handled.
  QELT_ASSIGN_OR_RETURN(auto migration, vault::NewMigration(vaultDir));
  std::ostream& out = cmd.OutOrStdout();
  std::ostream& err = cmd.ErrOrStderr();
  if (dryRun) out << kDryRunLine;

  int changed = 0, errored = 0, flywheel = 0;
  for (const auto& f : files) {
    // An error costs only this file: it is reported, counted and skipped, and the loop goes on.
    auto r = migration.File(f, dryRun);
    if (!r) {
      err << fmt::format("migrate {}: {}\n", f, r.error().Message());
      ++errored;
      continue;
    }
    if (r->Changed) ++changed;
    // Counted apart from Changed, so one note can add to both totals, and a note that needs no
    // rewrite can still be listed as lacking its fields.
    if (!r->Issues.empty()) ++flywheel;
  }
  const int n = static_cast<int>(files.size());
  // Each file is counted as changed, errored or clean, and clean is what remains: 10 files with 3
  // changed and 1 errored give 6 already clean.
  out << fmt::format("{} {} of {} files ({} already clean, {} errored)\n", dryRun ? "would migrate" : "migrated",
                     changed, n, n - changed - errored, errored);
  if (flywheel > 0)
    out << fmt::format("note:   {} flywheel notes still need do/dont/why (author them; never auto-filled)\n", flywheel);
  out.flush();
  // The summary is out by now, and changes already written to other files stay; the error only
  // makes the run as a whole count as failed.
  if (errored > 0) return Fail(Errorf("{} file(s) failed to migrate", errored));
  return Ok();
}

Status runBackfill(Command& cmd, const Args& args) {
  QELT_ASSIGN_OR_RETURN(const std::string vaultDir, existingVaultArg(args));
  const bool dryRun = isDryRun(cmd);
  std::string scope = cmd.Flags().GetString("scope").value_or("dev");
  // A blank value, such as --scope " ", falls back to dev. The trimmed text serves the test alone;
  // any other value is passed on as typed.
  if (utf8::TrimSpace(scope).empty()) scope = "dev";
  QELT_ASSIGN_OR_RETURN(auto files, vault::Walk(vaultDir));
  std::ostream& out = cmd.OutOrStdout();
  std::ostream& err = cmd.ErrOrStderr();
  if (dryRun) out << kDryRunLine;

  int changed = 0, errored = 0;
  for (const auto& f : files) {
    auto r = vault::BackfillScopeFile(f, scope, dryRun);
    if (!r) {
      err << fmt::format("backfill {}: {}\n", f, r.error().Message());
      ++errored;
      continue;
    }
    if (r->Changed) ++changed;
  }
  const int n = static_cast<int>(files.size());
  // With 8 notes, 5 changed and 1 errored, the remaining 2 are reported as already scoped.
  out << fmt::format("{} {} of {} notes with scope {} ({} already scoped, {} errored)\n",
                     dryRun ? "would label" : "labeled", changed, n, fmtx::Quote(scope), n - changed - errored,
                     errored);
  out << "note: unlabeled notes already behave as dev by the fail-safe; this just makes it explicit so they can be "
         "relabeled.\n";
  out.flush();
  if (errored > 0) return Fail(Errorf("{} note(s) failed to backfill", errored));
  return Ok();
}

}  // namespace

std::unique_ptr<Command> migrateCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "migrate [vault]",
      .short_help =
          "Bring a legacy pre-Qelt markdown vault up to the Qelt schema (dry run unless --apply; idempotent)",
      .args = MaximumNArgs(1),
      .run = runMigrate,
  });
  addApplyFlags(*c);
  return c;
}

std::unique_ptr<Command> scopeCmd() {
  auto scope = std::make_unique<Command>(CommandDef{
      .use = "scope",
      .short_help = "Access-scope tools (label notes for the team scope model)",
  });
  auto backfill = std::make_unique<Command>(CommandDef{
      .use = "backfill [vault]",
      .short_help =
          "Stamp an explicit scope on every note that has none (dry run unless --apply; idempotent; default dev)",
      .args = MaximumNArgs(1),
      .run = runBackfill,
  });
  addApplyFlags(*backfill);
  backfill->Flags().String("scope", "dev", "scope to stamp on unlabeled notes");
  // The parent takes ownership and backfill is null afterwards, so its flags have to be added
  // before this.
  scope->AddCommand(std::move(backfill));
  return scope;
}

}  // namespace qelt::cmd
