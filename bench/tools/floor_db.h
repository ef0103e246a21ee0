// What the whole-command floors share: a fresh database file with their one table, an open write
// transaction on it, and the insert they time.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>

namespace floordb {

inline int Fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  return 1;
}

// Removes what an earlier run left at path, opens it, runs setup (pragmas and the table) and
// begins a write transaction; ins is the prepared insert. Returns 0, or 1 after saying what failed.
inline int Open(const std::string& path, const char* setup, const char* insert, sqlite3*& db, sqlite3_stmt*& ins) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  db = nullptr;
  ins = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return Fail(db, "open");
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(db, "schema");
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(db, "begin");
  if (sqlite3_prepare_v2(db, insert, -1, &ins, nullptr) != SQLITE_OK) return Fail(db, "prepare");
  return 0;
}

}  // namespace floordb
