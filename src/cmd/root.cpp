#include "cmd/root.h"

#include <cstdio>

namespace qelt::cmd {

int Main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("qelt");
  return 0;
}

}  // namespace qelt::cmd
