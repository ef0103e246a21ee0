// A seeded generator of synthetic vaults for benchmarks.
//
// The notes look like a working team's vault: folders by topic, frontmatter with id, type, title,
// when, tags and related links (guidance fields on decisions and gotchas), a few headings per note,
// prose with wikilinks (mostly to notes of the same topic, some to popular hub notes, a few to
// headings, a few broken) and inline tags. The same seed and size always give the same files.
//
// The prose is drawn from a fixed vocabulary of about six thousand words with a Zipf-like spread
// (function words most often, then common words, then a long tail of rare ones), so a query word
// matches a realistic share of the notes rather than most of them. Each topic and each note repeats
// a few words of its own, titles are made of fairly rare words, and note lengths vary widely (a
// log-normal spread around roughly 1.4 KB), as they do in real vaults.
//
// Thread-safe: every call builds its own state; Vocabulary() is built once and then only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelt::bench {

struct GeneratedNote {
  std::string rel_path;  // vault-relative, e.g. "topic-03/note-00042.md"
  std::string content;
  std::string title;  // the frontmatter title
};

struct VaultShape {
  int notes = 1000;
  uint32_t seed = 1;
  double links_per_note = 6;     // body wikilinks, on average
  double tags_per_note = 2.5;    // inline plus frontmatter tags, on average
  double headings_per_note = 3;  // on average
  // Index notes: that many notes (index/index-N.md, type map) whose bodies list index_links links
  // each, as "- [[id|title]]" lines spread over the whole vault. Real vaults have a few such
  // tables of contents, and they are the notes with by far the most links.
  int index_notes = 0;
  int index_links = 3000;
};

std::vector<GeneratedNote> GenerateVault(const VaultShape& shape);

// Writes the notes under dir (created); returns the file paths as the walk would list them.
std::vector<std::string> WriteVault(const std::string& dir, const std::vector<GeneratedNote>& notes);

// The generator's vocabulary in rank order (most frequent first): FunctionWordCount() function
// words ("the", "of", ...), then content words. The same for every seed and size, so query lists
// written against it stay valid.
const std::vector<std::string>& Vocabulary();
size_t FunctionWordCount();

}  // namespace qelt::bench
