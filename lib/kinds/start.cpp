// The start of a program on the library.
#include "kinds/start.h"

#include "cache/cache.h"
#include "platform/platform.h"
#include "volume/codepage.h"

int run_program(int argc, char** argv, int (*body)(const std::vector<std::string>& args)) {
    con_use_code_page_tables(find_code_page);
    return run_dos_program(argc, argv, body);
}

void library_start() {
    select_code_page();
    cache_start();
}
