/*
 * Starts pelkon_main through run_dos_program, whose result becomes the exit code.
 */
#include "pelkon.h"
#include "platform/platform.h"

int main(int argc, char** argv) { return run_dos_program(argc, argv, pelkon_main); }
