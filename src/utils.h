// Shared foundation: the logger and process-wide switches, descriptors, the parsing
// helpers for host names, ports and USB port paths, the usage error report, the process
// lookup and the scan-table formatters. Discovery and device listing, which only the
// command server and the connection threads use, are included from their own headers.
#pragma once

#include "utils/log.h"
#include "utils/fd.h"
#include "utils/text.h"
#include "utils/process_lookup.h"
#include "utils/host_port.h"
#include "utils/port_path.h"
#include "utils/scan_format.h"
#include "utils/usage_error.h"
