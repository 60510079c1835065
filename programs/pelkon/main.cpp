/*
 * Hands the command line and pelkon_main to run_program, whose result becomes the exit code.
 */
#include "kinds/start.h"
#include "pelkon.h"
#include "platform/platform.h"

int main(int argc, char** argv) { return run_program(argc, argv, pelkon_main); }
