#include "cmd/root.h"

int main(int argc, char** argv) { return qelt::cmd::Main(argc, argv); }
