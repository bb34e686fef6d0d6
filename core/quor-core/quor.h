// The Quor core for programs that embed it. Everything else under this folder
// is the core's own.
//
// A program runs the core on a thread of its own with
//   quor_core_main(argc, argv) (options as the quor-core program takes them,
//   for example "-t" "inproc" "-b" "-l"); it never returns,
// and talks to it over the in-process pairs as over any app transport.
#pragma once

// The process main of the core; never returns.
extern "C" int quor_core_main(int argc, char** argv);

// Application end of in-process pair i (from "-t inproc[:<n>]"), or -1 while
// the core has not made it yet. Safe from any thread.
int quor_inproc_app_fd(int i);
