// The quor-core program: the core's process main.
#include "quor-core/quor.h"

int main(int argc, char** argv) { return quor_core_main(argc, argv); }
