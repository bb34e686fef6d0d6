// The Quor core for programs that embed it. Everything else under this folder
// is the core's own.
//
// A program runs the core on a thread of its own with
//   quor_core_main(argc, argv) (options as the quor-core program takes them,
//   for example "-t" "inproc" "-b" "-l"),
// and talks to it over the in-process pairs as over any app transport.
#pragma once

// The process main of the core. Runs the core's loop for good; returns only
// when the core cannot start (options it cannot run with, a port it cannot
// listen on, no memory) or its loop fails, with a negative status of
// base/status.h, the reason printed. The core is then not usable again in
// this process.
extern "C" int quor_core_main(int argc, char** argv);

// Application end of in-process pair i (from "-t inproc[:<n>]"), or -1 while
// the core has not made it yet. Safe from any thread.
int quor_inproc_app_fd(int i);
