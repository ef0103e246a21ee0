// The layout of the index database: the schema text, its two version stamps in `meta`, the shape
// probes of the 17 tables, the upgrade rule of an owning open and the acceptance rule of a
// read-only open, and the error texts with their remedies.
//
// Everything here is a pure function of one connection (or the write pool for the schema step);
// nothing is cached, so any thread may call it with its own connection.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/errors.h"
#include "index/sqlite.h"

namespace qelt::index {

// Layout of the whole database, and of the kept tables alone.
inline constexpr int SchemaVersion = 7;
inline constexpr int keepShapeVersion = 1;
// Busy timeout of the write connection and of the schema step, in milliseconds.
inline constexpr int writeBusyPollMS = 100;

// The schema: only CREATE ... IF NOT EXISTS statements, so running it creates what is missing and
// changes nothing that exists.
extern const std::string_view SchemaSQL;

// Tables that a rebuild can give back: dropped and recreated whenever the layout changes.
extern const std::array<std::string_view, 13> dropOnVersionChange;
// Tables that hold what no rebuild can give back; they survive layout changes.
extern const std::array<std::string_view, 4> keptTables;
// The meta keys that travel with the stored vectors across a layout change.
extern const std::array<std::string_view, 2> metaKeptWithVectors;

struct SchemaProbe {
  std::string_view table;
  std::string_view query;  // selects every column of the table, LIMIT 0
};
const std::vector<SchemaProbe>& derivedSchemaProbes();
const std::vector<SchemaProbe>& keptSchemaProbes();
const std::vector<SchemaProbe>& allSchemaProbes();  // derived, then kept

// "schema object is not a table": a probed table is missing or is some other kind of object.
extern const Error errSchemaObjectType;

// Reads a stamp from meta: 0 when the table or the row is missing, -1 when the value is not a
// whole number of 0 or more (or a column is missing); other read failures are errors.
Result<int> readSchemaStamp(sql::DB& db, std::string_view key);

Status validateSchemaProbe(sql::DB& db, const SchemaProbe& probe);
// Walks probes in order and returns the first failure as "table <name>: <failure>".
Status validateSchemaProbes(sql::DB& db, const std::vector<SchemaProbe>& probes);
// The kept tables that fail their probe with a shape error, in the kept order.
Result<std::vector<std::string>> invalidKeptTables(sql::DB& db);
// Drops a table, view, index or trigger by name; a missing object is nothing to drop.
Status dropSchemaObject(sql::DB& db, std::string_view name);

// Brings an owning open's database up to this layout in one immediate transaction on a connection
// of the write pool, retrying while SQLite is busy for up to 30 s.
Status ensureSchemaCheckedContext(const Context& ctx, sql::Pool& writePool, bool allowRebuild, bool dbExisted);
// The same with the schema text given (tests use it to build older layouts).
Status ensureSchemaSQLContext(const Context& ctx, sql::Pool& writePool, std::string_view schemaSQL,
                              bool allowRebuild, bool dbExisted);

// Whether the index has completed a full write: the meta key indexCompleteKey is "1" once a full
// write committed and "0" from the creation (or the layout rebuild) of the tables until then. An
// index from before the key existed counts as complete when it holds notes.
inline constexpr std::string_view indexCompleteKey = "index_complete";
Result<bool> indexComplete(sql::DB& db);
// Sets the key to "1"; runs inside the full write's own transaction.
Status markIndexComplete(sql::DB& db);
// "the index at <dbPath> is incomplete: an indexing run was interrupted (run: qelt index <root>)",
// carrying ErrIndexIncomplete.
Error incompleteIndexError(std::string_view vaultRoot, std::string_view dbPath);

// The acceptance test of a read-only open, completeness included. Changes nothing.
// With requireComplete false, a current layout whose first full write has not committed yet is
// accepted too.
Status checkReadOnlySchemaVersion(sql::DB& db, std::string_view vaultRoot, std::string_view dbPath,
                                  bool requireComplete = true);

// The corrupt-index error with its remedies; ErrIndexCorrupt and cause stay testable through it.
Error corruptIndexError(std::string_view vaultRoot, std::string_view dbPath, const Error& cause);

bool isBusy(const Error& err);
bool isUnreadableDB(const Error& err);
bool isSchemaShapeError(const Error& err);

}  // namespace qelt::index
