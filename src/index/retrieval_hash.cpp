/*
 * Digests a note into the value that noteRows stores and ReconcileWritten compares to recognise an
 * unchanged note.
 */
#include "index/retrieval_hash.h"

#include <cstdint>
#include <memory>
#include <string_view>

#include "index/digest.h"
#include "index/rows.h"

namespace qelt::index {

std::string retrievalHash(const vault::ParsedNote& n) {
  if (n.ContentReleased()) return n.KeptRetrievalHash();  // computed before the body went
  const vault::Frontmatter& fm = n.FM;
  Digest d;
  // Reordering these calls changes the hash, so unchanged notes would stop matching their stored
  // rows.
  d.Write(effectiveID(n));
  d.Field(n.Body);
  d.Field(fm.Type);
  d.Field(fm.Status);
  // Lacking a usable title or level-1 heading, this derives from n.Key, so a new key can change
  // the hash.
  d.Field(titleOf(n));
  d.Field(fm.Do);
  d.Field(fm.Dont);
  d.Field(fm.Why);
  d.List(fm.Tags);
  d.List(fm.Supersedes);
  d.List(fm.Related);
  d.List(fm.EffectiveScopes());
  d.Field(fm.Updated);
  d.Field(fm.When);
  d.Field(fm.ReviewBy);
  d.Field(fm.Source);
  return d.Hex();
}

}  // namespace qelt::index
