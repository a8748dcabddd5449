/*
 * Passes the arguments to cli_main and exits with its status.
 */
#include "cli/app.h"

int main(int argc, char** argv) { return korvane::cli::cli_main(argc, argv); }
