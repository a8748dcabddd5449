// Environment methods: what the desktop asks of the machine around the daemon (the program's
// version, whether the backup client and the command-line program can be run). They read no
// state and change nothing.
#pragma once

#include "daemon/call.h"

namespace korvane::daemon {

CallResult version_method();
CallResult pbs_client_available_method();
CallResult host_cli_available_method();

}  // namespace korvane::daemon
