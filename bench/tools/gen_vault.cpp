// Writes a seeded synthetic vault: gen_vault <dir> <notes> [seed]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../vault_gen.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gen_vault <dir> <notes> [seed]\n");
    return 2;
  }
  qelt::bench::VaultShape shape;
  shape.notes = std::atoi(argv[2]);
  if (argc > 3) shape.seed = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto notes = qelt::bench::GenerateVault(shape);
  const auto paths = qelt::bench::WriteVault(argv[1], notes);
  size_t bytes = 0;
  for (const auto& n : notes) bytes += n.content.size();
  std::printf("%zu notes, %zu bytes in %s\n", paths.size(), bytes, argv[1]);
  return 0;
}
