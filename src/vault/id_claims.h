// Note ids read from files in bulk, and fresh unique ids claimed for files that have none.
//
// A file's id is its frontmatter `id` (trimmed, case kept; "declared") when the header closes within
// the first 64 KiB and decodes, else its file name without the extension, lower-cased ("derived").
// Over the vault's walk the first file holds an id, except that a declaring file takes it over from
// one that only derived it; among declaring files the first wins. Unreadable entries are passed
// over: only an ended context fails a scan.
//
// An IDClaims table lives in memory for one migration run and is used by one thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qelt::vault {

// The file that holds an id.
struct IDHolder {
  std::string path;       // relative to the vault root (the walked path when it cannot be made so)
  bool declared = false;  // from frontmatter, not from the file name
};

class IDClaims {
 public:
  IDClaims() = default;
  IDClaims(std::string root, std::map<std::string, IDHolder> claimed)
      : root_(std::move(root)), claimed_(std::move(claimed)) {}

  // A free id for the file at path: base, base-2, ... base-1000, the first that no file holds or
  // that this file already holds. An empty base becomes "note". The id is entered as declared by
  // this file; the caller writes it into the file.
  Result<std::string> Claim(const std::string& path, std::string_view base);

  const std::string& root() const { return root_; }
  const std::map<std::string, IDHolder>& claimed() const { return claimed_; }

 private:
  std::string root_;
  std::map<std::string, IDHolder> claimed_;
};

// Every id the vault's notes hold, mapped to the holder's vault-relative path.
Result<std::map<std::string, std::string>> ClaimedIDsContext(const Context& ctx, const std::string& root);
// The same scan's table with its holders, shared: nothing changes it while the caller holds it (a
// process keeps the last table of each vault, and a later scan enters what changed into a table
// that nobody else holds, or into a copy).
Result<std::shared_ptr<const std::map<std::string, IDHolder>>> IDHoldersContext(const Context& ctx,
                                                                              const std::string& root);

// The claim table of the vault (empty for a missing root).
Result<IDClaims> LoadIDClaims(const std::string& root);

// Whether a type folder of new notes ("decisions", "gotchas", "post-mortems", "entities",
// "concepts", "maps", "notes", in that order) already holds a regular file named "<id>.md" other
// than own_path; its vault-relative path, or "" when none. Only an ended context is an error.
Result<std::string> otherFileNamedForIDContext(const Context& ctx, const std::string& root, const std::string& id,
                                               const std::string& own_path);

}  // namespace qelt::vault
