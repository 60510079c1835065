// The start of a program on the library: the frame that hands the console
// its code-page tables and runs the body, and the library start.
#pragma once

#include <string>
#include <vector>

// run_dos_program with the console handed the code pages' tables first:
// every program's main.
int run_program(int argc, char** argv, int (*body)(const std::vector<std::string>& args));

// The active code page selected and the sector cache started: once, before
// the first volume is mounted.
void library_start();
