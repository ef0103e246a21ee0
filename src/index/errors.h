// The index's sentinel errors, tested by identity through any wrapping (errors::Is).
#pragma once

#include "base/error.h"

namespace qelt::index {

// A write on a store that may not write: read-only, or its owner claim was taken over.
extern const Error ErrReadOnly;
// A read-only open of a vault that has no database file yet.
extern const Error ErrNoIndexYet;
// The database file is not a readable SQLite database.
extern const Error ErrIndexCorrupt;
// Layout stamps or table shapes differ from this build's.
extern const Error ErrSchemaMismatch;
// A stamp is above this build's; always found together with ErrSchemaMismatch.
extern const Error ErrSchemaTooNew;
// The index never finished a full write: its first build (or the rebuild after a layout change)
// was interrupted, so it holds no notes or only some.
extern const Error ErrIndexIncomplete;
// An owner claim refused while a live owner holds the vault (see OwnerHeldError).
extern const Error ErrOwnerHeld;

}  // namespace qelt::index
