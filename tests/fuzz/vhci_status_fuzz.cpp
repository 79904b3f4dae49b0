// Arbitrary vhci_hcd status files through the connector's re-read: the input becomes the
// status file below a private test root, read into a port table whose size the first
// input byte picks, twice (the second read meets the table the first one filled, as every
// re-read after start-up does). The table's rules are checked after each read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/vhci_connector.h"
#include "utils.h"

namespace {

volatile unsigned sink;

// The status file below the test root; the paths are system paths, prefixed by sysPath.
const vhci_config kFuzzConfig = {"/vhci/status", "/vhci/attach", "/vhci/detach",
                                 "/vhci/nports", "vhci_hcd"};

std::string root;
std::string statusFile;

// The private root goes when the fuzzer ends (also on a time-out's normal exit).
void removeRoot() {
    unlink(statusFile.c_str());
    rmdir((root + "/vhci").c_str());
    rmdir(root.c_str());
}

bool setUp() {
    char tmpl[] = "/tmp/kvp-vhci-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    root = tmpl;
    atexit(removeRoot);
    if (setenv("KVP_TEST_ROOT", root.c_str(), 1) != 0) return false;
    if (mkdir((root + "/vhci").c_str(), 0755) != 0) return false;
    statusFile = root + "/vhci/status";
    log_to_syslog = 0;
    return true;
}

bool writeStatus(const uint8_t *data, size_t size) {
    int fd = open(statusFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(fd, data + off, size - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    close(fd);
    return off == size;
}

void checkTable() {
    if (vhci_hs_count > VHCI_MAX_HUB_PORTS || vhci_ss_count > VHCI_MAX_HUB_PORTS)
        __builtin_trap();
    for (uint16_t i = 0; i < vhci_nports; i++) {
        const vhci_port_entry &e = vhci_port_table[i];
        if (strnlen(e.lbusID, sizeof e.lbusID) >= sizeof e.lbusID) __builtin_trap();
        if (e.initDone && e.hubSpeed != VHCI_HUB_HS && e.hubSpeed != VHCI_HUB_SS)
            __builtin_trap();
        // A placed entry belongs to its port for good: no other placed entry has it.
        for (uint16_t j = 0; e.initDone && j < i; j++)
            if (vhci_port_table[j].initDone && vhci_port_table[j].port == e.port)
                __builtin_trap();
        sink = sink + e.status + e.port + e.speed + e.devId;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setUp();
    if (!ready || size < 1 || size > 65536) return 0;
    if (!writeStatus(data + 1, size - 1)) return 0;

    uint16_t nports = static_cast<uint16_t>(data[0] % (VHCI_MAX_PORTS + 1));
    vhci_port_table = new vhci_port_entry[nports]();
    vhci_nports = nports;
    vhci_hs_count = 0;
    vhci_ss_count = 0;
    vhci_cur_config = &kFuzzConfig;

    for (int pass = 0; pass < 2; pass++) {
        int rc = vhci_conn_parse_status();
        if (rc < -1 || rc > 1) __builtin_trap();
        checkTable();
    }
    for (uint16_t i = 0; i < nports; i++)
        sink = sink + vhci_conn_get_port_status(vhci_port_table[i].port);
    int port = vhci_conn_get_port_by_busid("1-1");
    if (port < -1 || port > 65535) __builtin_trap();

    delete[] vhci_port_table;
    vhci_port_table = nullptr;
    vhci_nports = 0;
    vhci_cur_config = nullptr;
    return 0;
}
