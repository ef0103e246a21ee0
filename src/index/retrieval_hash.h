// The retrieval hash of a note: a SHA-256 over every field that matters to retrieval (id, body,
// type, status, display title, do/dont/why, tags, supersedes, related, effective scopes, updated,
// when, review_by, source), as 64 lower-case hex digits. A change anywhere else (author, created,
// the path, the modification time, ...) leaves it as it was.
//
// The fields are fed one by one into a single running digest, each after a NUL byte; every list is
// preceded by its length so that an entry moved from one list to the next changes the hash. A note
// whose content was released (ParsedNote::ReleaseContent) answers with the hash it kept then. Pure;
// safe from any thread.
#pragma once

#include <string>

#include "vault/parse_md.h"

namespace qelt::index {

std::string retrievalHash(const vault::ParsedNote& n);
inline std::string RetrievalHash(const vault::ParsedNote& n) { return retrievalHash(n); }

}  // namespace qelt::index
