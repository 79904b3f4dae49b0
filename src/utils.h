// Shared foundation: the logger and process-wide switches, the parsing helpers for host
// names, ports and USB port paths, the process lookup, and the USB server discovery and
// device-listing helpers used by the daemon and the user commands.
#pragma once

#include "utils/log.h"
#include "utils/fd.h"
#include "utils/text.h"
#include "utils/process_lookup.h"
#include "utils/host_port.h"
#include "utils/port_path.h"
#include "utils/discovery.h"
#include "utils/scan_format.h"
#include "utils/listing.h"
