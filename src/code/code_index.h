// The code symbol index: the scanner's records (code/code.h) stored in code_files, code_symbols,
// code_edges and code_search, beside the notes but apart from them. Call edges come from the Go
// callee names, matched by short name; code search ranks symbols by name, signature and doc.
//
// Every change is one write transaction on the store's writer, so only an owned store can
// reindex; reads go through the read pool and may run beside a write (they see the last commit).
// The functions keep no state; any thread may call them. The store must outlive each call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "code/code.h"
#include "index/code_roots.h"

namespace qelt::index {

class Store;

// Candidates beyond which a callee name gives no call edges.
inline constexpr size_t codeEdgeFanoutCap = 25;

// The counts of a code reindex or of the code index.
struct CodeStats {
  int64_t Files = 0;      // records written
  int64_t Symbols = 0;    // their symbols
  int64_t Edges = 0;      // rows of code_edges after the operation
  int64_t Removed = 0;    // paths removed
  int64_t Unchanged = 0;  // files skipped as unchanged
  // A reindex: the files under the roots that it did not parse, by extension (a language the
  // index does not parse, or one the languages filter left out).
  std::map<std::string, int64_t> Skipped;
};

// One code search hit.
struct CodeHit {
  std::string ID, Name, Kind, Lang, Path;
  int64_t Line = 0;  // start line
  std::string Signature, Doc, Snippet;
  double Score = 0;  // higher is better
};

// One caller or callee of a symbol.
struct CodeRef {
  std::string ID, Name, Kind, Path;
  int64_t Line = 0;
  std::string Signature;
};

// The incremental reindex (by modification time; a full one while no file row exists) and the
// full one. Roots are walked as given: pass absolute paths (AbsCodeRoots) so that the roots
// recorded for later passes mean the same from any working directory.
Result<CodeStats> ReindexCode(Store& s, const std::vector<std::string>& roots, const code::LangSet& langs);
Result<CodeStats> ReindexCodeFull(Store& s, const std::vector<std::string>& roots, const code::LangSet& langs);

// Replaces the whole code index with the records.
Result<CodeStats> IndexCodeFull(Store& s, const std::vector<code::CodeFile>& files);
// Replaces the rows of the records' paths and of the removed paths, then every edge.
Result<CodeStats> indexCodeIncremental(Store& s, const std::vector<code::CodeFile>& files,
                                       const std::vector<std::string>& removed);

// Stored modification time by index path.
Result<std::map<std::string, int64_t>> CodeFileMtimes(Store& s);

// Ranked symbols for a query (best first). limit < 1 means 12; langs, when not empty, admits only
// those tags (compared exactly). A query without terms gives no hits without touching the index.
Result<std::vector<CodeHit>> SearchCode(Store& s, const Context& ctx, std::string_view query, int limit,
                                        const std::vector<std::string>& langs);

// The callees and callers of a symbol (at most 200 each, by path and line). A failing caller query
// leaves the callees filled and returns its error.
Status CodeNeighbors(Store& s, std::string_view id, std::vector<CodeRef>& callers, std::vector<CodeRef>& callees);

// Whether at least one symbol is stored (a failing count counts as none).
bool CodeIndexed(Store& s);
// Files, Symbols and Edges; all 0 with the error when a count fails.
Result<CodeStats> CodeIndexSize(Store& s);

// Roots as absolute, cleaned paths: a relative root is taken relative to base (the vault, for the
// roots of its configuration), or to the working directory when base is empty. A root whose
// absolute form cannot be had stays as given (its walk then fails with the reason). A blank root
// is left out; a root written as "." ends in "/." so that its files carry no folder name in front
// (relToRoots joins the root's last element, here ".", with the path below it).
std::vector<std::string> AbsCodeRoots(const std::vector<std::string>& roots, std::string_view base);

// ---- pieces exposed for tests ----
std::string splitIdent(std::string_view name);
std::vector<std::string> camelWords(std::string_view word);
bool looksLikeTest(std::string_view path, std::string_view name);
// The index path of a walked path: the first root it lies under, that root's last element joined
// with the path below it; "" when it lies under none.
std::string relToRoots(const std::vector<std::string>& roots, std::string_view p);
std::string retrievalHashCode(const code::CodeFile& f);

}  // namespace qelt::index
