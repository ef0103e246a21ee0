#include <malloc.h>

#include "cmd/root.h"

int main(int argc, char** argv) {
  // Each worker thread allocates from an arena of its own, and the allocator grows such an arena
  // by exactly what one allocation lacks. Every growth is a call that locks the address space
  // against the page faults of all other threads, so a pass that parses thousands of notes on
  // every core spent a tenth of its time queued on that lock. Growing 16 MB ahead makes those calls
  // rare; untouched room costs no memory, and what a trim keeps back is at most the same pad.
  mallopt(M_TOP_PAD, 16 << 20);
  return qelt::cmd::Main(argc, argv);
}
