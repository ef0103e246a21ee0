// A real index database in a temporary vault, with note rows that a test writes itself through the
// store's writer: for tests of what reads the index (search, retrieval) that want exact control over
// the rows. Header-only, so only the test binaries that include it link the index module.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/owner_lock.h"
#include "index/store.h"
#include "support/temp_vault.h"

namespace qelt::testsupport {

struct NoteRow {
  std::string id;
  std::string title;
  std::string body;          // the full-text body
  std::string path;          // default: id + ".md"
  std::string type = "note";
  std::string scope = "dev";
  std::string updated;       // "" leaves the column NULL
  std::string reviewBy;      // "" leaves the column NULL
  bool noteRow = true;       // write the notes row
  bool ftsRow = true;        // write the full-text row
};

class RowVault {
 public:
  RowVault() {
    auto lock = index::AcquireOneShotOwnerLock(dir_.qelt(), "qelt test");
    if (!lock) throw std::runtime_error(lock.error().Message());
    lock_ = *lock;
    auto s = index::OpenOwned(dir_.root(), lock_);
    if (!s) throw std::runtime_error(s.error().Message());
    store_ = std::move(*s);
  }
  ~RowVault() {
    if (store_) (void)store_->Close();
    store_.reset();
    if (lock_) (void)lock_->Release();
  }
  RowVault(const RowVault&) = delete;
  RowVault& operator=(const RowVault&) = delete;

  const std::string& root() const { return dir_.root(); }
  index::Store& store() { return *store_; }

  Status Insert(const std::vector<NoteRow>& rows) {
    return store_->Write([&](index::sql::Tx& tx) -> Status {
      for (const auto& r : rows) {
        const std::string path = r.path.empty() ? r.id + ".md" : r.path;
        if (r.noteRow) {
          QELT_TRY(tx.Exec(
              "INSERT INTO notes(id, path, type, title, retrieval_hash, frontmatter, mtime, updated, review_by, "
              "scope) VALUES(?, ?, ?, ?, ?, '{}', 0, NULLIF(?, ''), NULLIF(?, ''), ?)",
              r.id, path, r.type, r.title, "h-" + r.id, r.updated, r.reviewBy, r.scope));
        }
        if (r.ftsRow) {
          QELT_TRY(tx.Exec("INSERT INTO search_index(node_id, kind, anchor, title, body) VALUES(?, 'note', '', ?, ?)",
                           "note:" + r.id, r.title, r.body));
        }
      }
      return Ok();
    });
  }

  Status Exec(const std::string& sqlText) {
    return store_->Write([&](index::sql::Tx& tx) -> Status { return tx.ExecScript(sqlText); });
  }

 private:
  TempVault dir_;
  std::shared_ptr<index::OwnerLock> lock_;
  std::unique_ptr<index::Store> store_;
};

}  // namespace qelt::testsupport
