#include "daemon/vhci_connector.h"

#include "sys_paths.h"

const vhci_config vhci_configs[2] = {
    {VHCI_SYSFS_DIR_OLD "status", VHCI_SYSFS_DIR_OLD "attach", VHCI_SYSFS_DIR_OLD "detach",
     VHCI_SYSFS_DIR_OLD "nports", "vhci_hcd"},
    {VHCI_SYSFS_DIR "status", VHCI_SYSFS_DIR "attach", VHCI_SYSFS_DIR "detach",
     VHCI_SYSFS_DIR "nports", "vhci_hcd"},
};
const vhci_config *vhci_cur_config = nullptr;
vhci_port_entry *vhci_port_table = nullptr;
uint16_t vhci_nports = 0;
uint16_t vhci_hs_count = 0;
uint16_t vhci_ss_count = 0;
pthread_mutex_t vhci_mutex = PTHREAD_MUTEX_INITIALIZER;

int vhci_conn_check_config(const vhci_config &) { return -1; }
int vhci_conn_init() { return -1; }
int vhci_conn_parse_status() { return -1; }
int _vhci_conn_parse_status() { return -1; }
void vhci_conn_print_status() {}
uint16_t vhci_conn_get_port_status(uint16_t) { return 0; }
int vhci_conn_get_port_by_busid(const char *) { return -1; }
void vhci_conn_deinit() {}
int vhci_conn_attach(const int &, uint8_t, uint8_t, uint16_t) { return -1; }
int vhci_conn_detach(int) { return -1; }
