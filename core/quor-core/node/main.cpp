// The quor-core program: the core's process main.
#include "quor-core/quor.h"

// The core returns only on a failure; its reason is printed already.
int main(int argc, char** argv) { return quor_core_main(argc, argv) == 0 ? 0 : 1; }
