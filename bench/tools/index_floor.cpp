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

#include "vault/walk.h"

namespace {

int fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  return 1;
}

}  // namespace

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
  std::remove(argv[2]);
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[2], &db) != SQLITE_OK) return fail(db, "open");
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "CREATE VIRTUAL TABLE search_index USING fts5(node_id UNINDEXED, kind UNINDEXED, anchor UNINDEXED, title, "
      "body, tokenize = 'unicode61 remove_diacritics 2');";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "schema");
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "begin");
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO search_index(node_id,kind,anchor,title,body) VALUES(?,?,?,?,?)", -1, &ins,
                         nullptr) != SQLITE_OK) {
    return fail(db, "prepare");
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
    if (sqlite3_step(ins) != SQLITE_DONE) return fail(db, "insert");
  }
  sqlite3_finalize(ins);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "commit");
  sqlite3_close(db);
  std::printf("floor: %zu files, %zu bytes\n", paths->size(), bytes);
  return 0;
}
