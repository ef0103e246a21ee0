// A seeded generator of synthetic vaults for benchmarks.
//
// The notes look like a working team's vault: folders by topic, frontmatter with id, type, title,
// when, tags and related links (guidance fields on decisions and gotchas), a few headings per note,
// prose with wikilinks (mostly to notes of the same topic, some to popular hub notes, a few to
// headings, a few broken) and inline tags. The same seed and size always give the same files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelt::bench {

struct GeneratedNote {
  std::string rel_path;  // vault-relative, e.g. "topic-03/note-00042.md"
  std::string content;
};

struct VaultShape {
  int notes = 1000;
  uint32_t seed = 1;
  double links_per_note = 6;     // body wikilinks, on average
  double tags_per_note = 2.5;    // inline plus frontmatter tags, on average
  double headings_per_note = 3;  // on average
};

std::vector<GeneratedNote> GenerateVault(const VaultShape& shape);

// Writes the notes under dir (created); returns the file paths as the walk would list them.
std::vector<std::string> WriteVault(const std::string& dir, const std::vector<GeneratedNote>& notes);

}  // namespace qelt::bench
