/*
 * Defines the sentinels once for the whole program. Since errors::Is matches identity rather than
 * text, messages may be reworded freely, but a second Error::New with the same words would not
 * match.
 */
#include "index/errors.h"

namespace qelt::index {

const Error ErrReadOnly = Error::New(
    "qelt: this index store is read-only; write-back routes through the single owning writer (qelt watch / qelt "
    "sync --watch)");
const Error ErrNoIndexYet = Error::New("no index yet");
const Error ErrIndexCorrupt = Error::New("index database is corrupt");
const Error ErrSchemaMismatch = Error::New("index schema mismatch");
const Error ErrSchemaTooNew = Error::New("index schema is newer than this Qelt binary");
const Error ErrIndexIncomplete = Error::New("index incomplete");
const Error ErrOwnerHeld = Error::New("another qelt process already owns this vault's index");

}  // namespace qelt::index
