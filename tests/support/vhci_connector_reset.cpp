/*
 * Runs the connector's deinit, then clears its configuration pointer and counts.
 */
#include "vhci_connector_reset.h"

#include "daemon/vhci_connector.h"

void resetVhciConnector() {
    vhci_conn_deinit();
    vhci_cur_config = nullptr;
    vhci_nports = 0;
    vhci_hs_count = 0;
    vhci_ss_count = 0;
}
