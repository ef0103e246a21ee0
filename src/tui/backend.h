// The terminal UI's data source: the notes list, one note with its links, and search.
//
// LocalBackend reads one vault's index read-only, with the graph and the ranking engine loaded
// once when it is built; nothing is written. It may serve several UIs at once (the SSH viewer
// shares one between its sessions): its fields never change after construction and every
// operation only reads the store, the graph and the ranking engine, which allow concurrent reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "index/load_graph.h"
#include "index/store.h"
#include "retrieve/card.h"
#include "retrieve/retriever.h"

namespace qelt::tui {

struct NoteRef {
  std::string ID;
  std::string Title;   // the graph node's label
  std::string Path;    // vault-relative
  std::string Type;    // empty when the node has no text "type" attribute
  int64_t Degree = 0;  // knowledge degree
  int64_t Community = 0;
};

struct NeighborRef {
  std::string ID;  // the neighbour's note id, or its node id when it has none (a tag)
  std::string Title;
  std::string Rel;
  std::string Dir;  // "out" or "in"
};

struct NoteDetail {
  std::string ID;
  std::string Title;
  std::string Path;
  std::string Type;
  std::string Body;  // the whole file as stored, frontmatter included
  std::vector<NeighborRef> Neighbors;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<NoteDetail> Note(std::string_view id) const = 0;
  // The list is built once and shared: every UI over one backend reads the same immutable list.
  virtual std::shared_ptr<const std::vector<NoteRef>> Notes() const = 0;
  virtual Result<std::vector<retrieve::Card>> Search(std::string_view query) const = 0;
};

// The largest note file a preview reads.
inline constexpr int64_t kMaxPreviewBytes = 1 << 20;

// Reads the note file at the vault-relative path rel below root without following a symbolic link
// anywhere on the way (the vault root itself excepted), refusing a path that leaves the vault, a
// file that is not a regular file (a FIFO or a device would block or never end) and a file larger
// than kMaxPreviewBytes.
Result<std::string> ReadVaultFile(const std::string& root, std::string_view rel);

class LocalBackend final : public Backend {
 public:
  // Opens the index read-only, loads its graph and builds the ranking engine from the environment
  // and the vault's configuration. An open error comes back unchanged; when the graph cannot be
  // loaded the store is closed and that error returned.
  static Result<std::unique_ptr<LocalBackend>> New(const std::string& vaultRoot);
  // Closes the store.
  ~LocalBackend() override;
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  Result<NoteDetail> Note(std::string_view id) const override;
  // Every note node, highest knowledge degree first, equal degrees by title (byte order).
  std::shared_ptr<const std::vector<NoteRef>> Notes() const override;
  // The ranked cards of the query: 30 at most, no budget, default weights, no filters.
  Result<std::vector<retrieve::Card>> Search(std::string_view query) const override;

 private:
  LocalBackend() = default;
  std::string vaultRoot_;
  std::unique_ptr<index::Store> store_;
  index::GraphPtr graph_;
  std::shared_ptr<retrieve::Retriever> rtr_;
  std::shared_ptr<const std::vector<NoteRef>> notes_;
};

}  // namespace qelt::tui
