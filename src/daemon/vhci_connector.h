// The daemon's only contact with the kernel's USB/IP virtual host controller (vhci_hcd):
// chooses its sysfs directory, loads the module, keeps a table of the virtual ports as
// last read from its status file, and attaches and detaches ports.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "usb_device_speed.h"

#define VHCI_MAX_PORTS 128    // most entries the port table holds
#define VHCI_MAX_HUB_PORTS 8  // most entries placed for one root hub ("hs" or "ss")

// Port status values of the status file, as the kernel writes them there. The file may
// show others, which the table keeps as they are.
enum vhci_port_status : uint16_t {
    VHCI_ST_NONE = 0,         // no filled entry holds the port (vhci_conn_get_port_status)
    VHCI_ST_SERVER_FIRST = 1, // 1 to 3: states of the exporting side, wrong on a virtual port
    VHCI_ST_SERVER_LAST = 3,
    VHCI_ST_FREE = 4,         // free port
    VHCI_ST_NOT_ASSIGNED = 5, // taken, the device not assigned yet
    VHCI_ST_USED = 6,         // device in use on the port: the healthy value
    VHCI_ST_ERROR = 7,        // error
};

// Hub speeds of the two kinds of root hub.
constexpr usb_device_speed VHCI_HUB_HS = USB_SPEED_HIGH;
constexpr usb_device_speed VHCI_HUB_SS = USB_SPEED_SUPER;

// One way a kernel exposes the controller. The paths are the real system paths; every
// use goes through sysPath().
struct vhci_config {
    const char *statusPath; // port table (read)
    const char *attachPath; // attach text (written)
    const char *detachPath; // detach text (written)
    const char *nportsPath; // number of virtual ports (read once)
    const char *moduleName; // kernel module to load
};

// The known configurations, probed in this order: the old directory, then "vhci_hcd.0".
extern const vhci_config vhci_configs[2];
// The configuration chosen by vhci_conn_init; nullptr before. Never changed afterwards.
extern const vhci_config *vhci_cur_config;

// One virtual port as last read from the status file.
struct vhci_port_entry {
    uint8_t initDone; // 1: placed, belongs to `port` for good; 0: open for placement
    uint8_t speed;    // device speed as the line gives it (usb_device_speed)
    uint16_t port;    // virtual port number
    uint16_t status;  // port status as the line gives it (VHCI_ST_ values)
    uint8_t hubSpeed; // VHCI_HUB_HS or VHCI_HUB_SS
    uint32_t devId;   // bus number * 65536 + device number
    uint32_t sockFd;  // descriptor number the line lists (0 in the "prt" layout)
    char lbusID[32];  // local bus id on the virtual controller, e.g. "3-1"
    uint8_t filled;   // 1 once a status line has filled the entry; look-ups skip others
};

// vhci_nports entries, all zero when created; nullptr before vhci_conn_init and after
// vhci_conn_deinit. Guarded by vhci_mutex.
extern vhci_port_entry *vhci_port_table;
// Number of entries, 0 to VHCI_MAX_PORTS; written only by vhci_conn_init.
extern uint16_t vhci_nports;
// Entries placed for "hs" and for "ss" lines; stop at VHCI_MAX_HUB_PORTS, never lowered.
// Guarded by vhci_mutex.
extern uint16_t vhci_hs_count;
extern uint16_t vhci_ss_count;
// Guards the port table and the two counts. Not recursive: no operation below that takes
// it may be called while it is held. A thread holding its connection slot lock takes it
// second.
extern pthread_mutex_t vhci_mutex;

// Probes one configuration: runs modinfo and modprobe for its module (through the shell)
// and opens its status file. Returns 0 when usable, -1 when not. Logs nothing.
int vhci_conn_check_config(const vhci_config &config);

// Start-up: chooses the configuration, loads the module, checks /proc/modules, reads the
// port count and the status once. Call once, before any thread uses the connector.
// Returns 0 when ready; -1 on failure (message logged, no table held).
int vhci_conn_init();

// Re-reads the status file into the table under vhci_mutex. Returns -1 when there is no
// usable status file (table untouched), 0 when read and no entry's status changed, 1 when
// read and at least one entry's status changed.
int vhci_conn_parse_status();

// The same re-read for a caller that already holds vhci_mutex; same results.
int _vhci_conn_parse_status();

// Prints the port table on standard output.
void vhci_conn_print_status();

// Returns the status of virtual port `port` from the table as last read (no re-read);
// VHCI_ST_NONE when no filled entry holds that port.
uint16_t vhci_conn_get_port_status(uint16_t port);

// Whether virtual port `port`, in the table as last read (no re-read), holds the device a
// connection attached there with claim `claim`, device id `devid` and descriptor number
// `sockfd`: a filled entry whose status is neither VHCI_ST_FREE nor VHCI_ST_NONE, whose
// last claim is `claim`, and, where the line shows a device (a non-zero device id, which
// the kernel fills only once the device has its address), whose device id is `devid` and
// descriptor number `sockfd` (not compared when the line lists none, as the "prt" layout).
bool vhci_conn_port_holds(uint16_t port, uint64_t claim, uint32_t devid, uint32_t sockfd);

// Re-reads the status (a failure is ignored), then returns the port number of the first
// filled entry whose local bus id equals `busid`; -1 when none does.
int vhci_conn_get_port_by_busid(const char *busid);

// Releases the port table. Call once at shutdown, after every user of the connector ended.
void vhci_conn_deinit();

// Hands the connected socket `sockfd` (only read) to the controller: re-reads the status,
// chooses a free port suiting `speed` and writes "port sockfd devid speed" to the attach
// file, all under one hold of vhci_mutex. devid is (bus & 255) * 65536 + (dev & 255).
// Returns the chosen port (0 or above) once the kernel took the text; -1 when no port is
// free, the attach file does not open, or the write or close of the text fails. The
// descriptor stays open; closing it is the caller's business.
// A taken attach becomes the port's claim: a number no earlier attach got (never 0),
// stored in *claim when `claim` is given. It tells the port's owner while the status line
// shows no device id yet (not yet addressed), and lasts until the port is seen free or
// another attach takes it.
int vhci_conn_attach(const int &sockfd, uint8_t bus, uint8_t dev, uint16_t speed,
                     uint64_t *claim = nullptr);

// Writes the port number to the detach file. Returns 0 once written; -1 when the file does
// not open or the text cannot be written. Takes no lock and leaves the table alone.
int vhci_conn_detach(int port);

// Detaches `port` only while it still holds the device that was attached there with claim
// `claim`, device id `devid` and descriptor number `sockfd`: re-reads the status and, when
// the port holds that device (as vhci_conn_port_holds), writes the detach text, all under
// one hold of vhci_mutex, so that no attach can place another device on the port in
// between. The kernel frees a port by itself when its socket dies, and the next attach may
// take it. Returns 0 once written; 1 when the port holds no such device (nothing written);
// -1 when the detach file does not open or the text cannot be written.
int vhci_conn_detach_held(int port, uint64_t claim, uint32_t devid, uint32_t sockfd);

// The device id of an attach text for a device at the server: (bus & 255) * 65536 +
// (dev & 255), as the status file shows it.
uint32_t vhci_conn_devid(uint8_t bus, uint8_t dev);
