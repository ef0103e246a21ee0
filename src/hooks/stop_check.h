// The Stop hook: run by the agent host each time the agent is about to finish. A session that has
// not written back to the vault is blocked once with a reminder to record what it learned; with
// extraction on, a later stop of such a session starts one background extraction of candidate notes
// from its transcript.
//
// The per-session state is two marker files in the temporary directory ($TMPDIR, else /tmp), each
// created exclusively, so that of two hook runs racing for one session only one blocks or starts the
// extraction. The hook never fails: every problem (bad input, unreadable transcript, no log) only
// narrows what it does.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace qelt::hooks {

struct StopCheckOptions {
  std::string Vault;     // --vault: where extracted candidates are queued; empty: no extraction
  bool Extract = false;  // --extract
};

// Reads the Stop hook input from in (at most 1 MiB) and writes the block line to out when the
// session is to be blocked; nothing else is written anywhere but the markers and the vault's
// extraction log.
void StopCheck(std::istream& in, std::ostream& out, const StopCheckOptions& o);

// The session id made safe for a file name: every character but ASCII letters, digits, "-" and "_"
// becomes one "-".
std::string sanitizeID(std::string_view id);

// Whether the transcript (one JSON record per line) shows a call of qelt_append_note or
// qelt_write_entity. No when it cannot be read or a line exceeds 16 MiB before a match.
bool transcriptHasWriteback(const std::string& transcriptPath);

// Starts `<this executable> extract --to-pending <vault> -- <transcript>` detached, in a process
// group of its own, with its output appended to the vault's `.qelt/extract.log` (0600).
void spawnExtraction(const std::string& vault, const std::string& transcriptPath);

// The block line, without its newline.
std::string StopBlockJSON();

}  // namespace qelt::hooks
