// A note parsed from text, for tests of what consumes parsed notes (graph building, rows, id
// claims). Header-only, so only the test binaries that include it link the vault module.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vault/parse_md.h"

namespace qelt::testsupport {

// The note that content at path parses to; a parse failure fails the test and gives an empty note.
inline vault::ParsedNotePtr MustParse(const std::string& path, const std::string& content) {
  auto r = vault::Parse(path, content);
  EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().Message());
  return r ? *r : std::make_shared<vault::ParsedNote>();
}

}  // namespace qelt::testsupport
