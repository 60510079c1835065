/*
 * Passes the command line to mevort_main through run_program and returns its result.
 */
#include "kinds/start.h"
#include "mevort/mevort.h"
#include "platform/platform.h"

int main(int argc, char** argv) { return run_program(argc, argv, mevort_main); }
