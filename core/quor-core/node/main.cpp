// The quor-core program: the core's process main.
extern "C" int quor_core_main(int argc, char** argv);

int main(int argc, char** argv) { return quor_core_main(argc, argv); }
