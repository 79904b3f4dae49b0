// The vhci connector's state between in-process tests.
#pragma once

// Puts the vhci connector back as a process that never initialised it has it: no table, no
// configuration, no ports, and both per-hub placement counts at 0. The connector itself
// never lowers those counts (vhci_conn_deinit leaves them), so a test that runs after
// another in the same process must start from here to place any port at all.
void resetVhciConnector();
