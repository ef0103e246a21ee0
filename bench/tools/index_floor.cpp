// The floor that a cold `qelt index` is measured against: list the same note files, read them one
// after another, and insert their bodies in one transaction into a full-text table laid out like
// the index's own (same columns, same tokenizer, same journal mode). Everything the real command
// does beyond that (parsing, id claims, the graph and its communities, the notes and graph tables)
// is what the comparison prices.
//
//   index_floor <vault> <db file>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "floor_db.h"
#include "vault/walk.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: index_floor <vault> <db file>\n");
    return 2;
  }
  auto paths = qelt::vault::Walk(argv[1]);
  if (!paths) {
    std::fprintf(stderr, "walk: %s\n", paths.error().Message().c_str());
    return 1;
  }
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "CREATE VIRTUAL TABLE search_index USING fts5(node_id UNINDEXED, kind UNINDEXED, anchor UNINDEXED, title, "
      "body, tokenize = 'unicode61 remove_diacritics 2');";
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  if (floordb::Open(argv[2], setup, "INSERT INTO search_index(node_id,kind,anchor,title,body) VALUES(?,?,?,?,?)", db,
                    ins) != 0) {
    return 1;
  }
  size_t bytes = 0;
  for (const auto& p : *paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string body = ss.str();
    bytes += body.size();
    const std::string id = "note:" + p;
    sqlite3_reset(ins);
    sqlite3_bind_text(ins, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, "note", 4, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, "", 0, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) return floordb::Fail(db, "insert");
  }
  sqlite3_finalize(ins);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return floordb::Fail(db, "commit");
  sqlite3_close(db);
  std::printf("floor: %zu files, %zu bytes\n", paths->size(), bytes);
  return 0;
}
