// Reading a vault's index file directly, for tests that compare what two indexing routes wrote.
// Header-only; opens the database read-only for each call.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/sqlite.h"

namespace qelt::testsupport {

// Rows of a query on the vault's index, columns joined with "|".
inline std::vector<std::string> IndexRows(const std::string& vault, const std::string& query) {
  std::vector<std::string> out;
  auto db = index::sql::DB::Open(vault + "/.qelt/qelt.db", index::sql::kReadOnly);
  EXPECT_TRUE(db) << db.error().Message();
  if (!db) return out;
  auto q = db->Query(query);
  EXPECT_TRUE(q) << q.error().Message();
  if (!q) return out;
  for (;;) {
    auto row = q->Step();
    EXPECT_TRUE(row) << row.error().Message();
    if (!row || !*row) break;
    std::string line;
    for (int c = 0; c < q->ColumnCount(); c++) line += (c ? "|" : "") + q->Text(c);
    out.push_back(line);
  }
  return out;
}

// Everything an indexing pass writes, in a fixed order (the time a drop was seen left out).
inline std::vector<std::string> IndexDump(const std::string& vault) {
  std::vector<std::string> out;
  for (const char* q : {"SELECT * FROM notes ORDER BY id",
                        "SELECT node_id, kind, anchor, title, body FROM search_index ORDER BY node_id",
                        "SELECT * FROM nodes ORDER BY id", "SELECT * FROM edges ORDER BY source, target, relation",
                        "SELECT path, err, duplicate FROM dropped_notes ORDER BY path"}) {
    out.push_back(q);
    for (auto& r : IndexRows(vault, q)) out.push_back(std::move(r));
  }
  return out;
}

// Copies the vault's files (not its working folder) to dest, keeping their modification times,
// so that an index of the copy can be compared with the original's.
inline void CopyVaultFiles(const std::string& vault, const std::string& dest) {
  namespace fs = std::filesystem;
  fs::copy(vault, dest, fs::copy_options::recursive);
  fs::remove_all(dest + "/.qelt");
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = e.path().string().substr(dest.size());
    fs::last_write_time(e.path(), fs::last_write_time(vault + rel));
  }
}

}  // namespace qelt::testsupport
