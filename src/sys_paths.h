// The one place that names absolute system paths. The product uses them as they are;
// the test variant (kv-usb-porthauler-test) puts each below $KVP_TEST_ROOT.
#pragma once

#include <string>

// Lock file held by the running daemon.
#define DAEMON_LOCK_FILE "/var/run/kv-usb-porthauler-daemon.pid"
// Local control socket shared by the daemon and the user commands.
#define IFACE_SOCKET_PATH "/tmp/.kv-usb-porthauler-client.socket"
// The two known sysfs directories of the virtual host controller.
#define VHCI_SYSFS_DIR_OLD "/sys/devices/platform/vhci_hcd/"
#define VHCI_SYSFS_DIR "/sys/devices/platform/vhci_hcd.0/"
#define PROC_MODULES_PATH "/proc/modules"
#define KMSG_PATH "/dev/kmsg"

// Returns the path to use for the absolute system path `path`: `path` itself in the
// product; in the test variant `path` prefixed with $KVP_TEST_ROOT (when set).
std::string sysPath(const char *path);
