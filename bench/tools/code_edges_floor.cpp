// The floor under a cold `qelt code reindex`: the call edges alone, written as the code index must
// store them. It reads (caller id, callee id) pairs, one per line, tab-separated and already in key
// order, and writes them into a fresh database holding only a `code_edges` table laid out like the
// index's own (text ids, the three-column primary key, the callee index made after the rows), in
// one transaction, with the journal mode, page cache and checkpoint interval the index uses. The
// close checkpoints the log, as the real command's does. No parse, no symbols, no search rows, no
// edge resolution: what the real command does beyond this is what the comparison prices.
//
//   code_edges_floor <edges file> <db file>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "floor_db.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: code_edges_floor <edges file> <db file>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const char* setup =
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=1000; PRAGMA cache_size=-65536;"
      "CREATE TABLE code_edges (src_id TEXT NOT NULL, dst_id TEXT NOT NULL, relation TEXT NOT NULL, "
      "PRIMARY KEY (src_id, dst_id, relation));";
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  if (floordb::Open(argv[2], setup, "INSERT INTO code_edges(src_id, dst_id, relation) VALUES (?, ?, 'calls')", db,
                    ins) != 0) {
    return 1;
  }
  size_t rows = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    sqlite3_reset(ins);
    sqlite3_bind_text(ins, 1, line.data(), static_cast<int>(tab), SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, line.data() + tab + 1, static_cast<int>(line.size() - tab - 1), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) return floordb::Fail(db, "insert");
    rows++;
  }
  sqlite3_finalize(ins);
  if (sqlite3_exec(db, "CREATE INDEX idx_code_edges_dst ON code_edges(dst_id)", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return floordb::Fail(db, "index");
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return floordb::Fail(db, "commit");
  if (sqlite3_close(db) != SQLITE_OK) return floordb::Fail(db, "close");
  std::printf("floor: %zu edges\n", rows);
  return 0;
}
