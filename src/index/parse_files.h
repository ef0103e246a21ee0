// The parallel parse of a full indexing pass, and the record of a note file that a pass left out.
//
// ParseFilesContext parses many note files on worker threads (one per CPU by default). Workers take
// the files in input order, one at a time, and each result goes to its own slot, so the output is
// the same whatever the worker count and however the threads were scheduled: parsed notes and
// failures, each in input order. Safe to call from any thread; it keeps no state.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vault/parse_md.h"

namespace qelt::index {

// A note file that a pass left out, and why: a parse error, or a duplicate-id error (which wraps
// ErrDuplicateNoteID). Path is the path as walked out of the parallel parse, and vault-relative
// once a pass records it.
struct FileError {
  std::string Path;
  Error Err;
};

// The number of CPUs this process may run on.
int NumCPU();

struct ParsedFiles {
  std::vector<vault::ParsedNotePtr> notes;  // input order
  std::vector<FileError> errors;            // input order, paths as given
};

// Parses every path with workers threads (workers <= 0: one per CPU; never more threads than
// paths). The notes come without their raw frontmatter map (Raw is empty). Only the context's end
// fails the call, and then no partial lists come back.
Result<ParsedFiles> ParseFilesContext(const Context& ctx, const std::vector<std::string>& paths, int workers);
ParsedFiles ParseFiles(const std::vector<std::string>& paths, int workers);

// The note files of the vault at root (vault::WalkContext), parsed as ParseFilesContext parses them
// but while the walk goes on: the workers start on the first files the walk finds, and take them in
// walk order. With relative, every parsed note's Path is made relative to root; failures keep the
// path as walked. A failed walk fails the call with its error, an ended context with its own.
Result<ParsedFiles> WalkAndParseContext(const Context& ctx, const std::string& root, int workers, bool relative);

}  // namespace qelt::index
