/*
 * Runs daemon_process_main and returns its result as the exit status.
 */
#include "daemon/startup.h"

int main() { return korvane::daemon::daemon_process_main(); }
