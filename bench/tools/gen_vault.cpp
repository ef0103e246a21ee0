// Writes a seeded synthetic vault: gen_vault <dir> <notes> [seed] [--index-notes N] [--index-links M]
// (N index notes of M links each; none by default).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../vault_gen.h"

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  qelt::bench::VaultShape shape;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if ((a == "--index-notes" || a == "--index-links") && i + 1 < argc) {
      (a == "--index-notes" ? shape.index_notes : shape.index_links) = std::atoi(argv[++i]);
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() < 2) {
    std::fprintf(stderr, "usage: gen_vault <dir> <notes> [seed] [--index-notes N] [--index-links M]\n");
    return 2;
  }
  shape.notes = std::atoi(pos[1].c_str());
  if (pos.size() > 2) shape.seed = static_cast<uint32_t>(std::strtoul(pos[2].c_str(), nullptr, 10));
  const auto notes = qelt::bench::GenerateVault(shape);
  const auto paths = qelt::bench::WriteVault(pos[0], notes);
  size_t bytes = 0;
  for (const auto& n : notes) bytes += n.content.size();
  std::printf("%zu notes, %zu bytes in %s\n", paths.size(), bytes, pos[0].c_str());
  return 0;
}
