/*
 * Holds the table that ties each command word to its handlers and prints the texts common to the
 * program's help output. The entry point compares the command word with the rows up to the one
 * with a null name and calls the start handler of the match. usage() walks the same table, so a
 * new row shows up in the help by itself. It also prints prog_name, which must be set before the
 * call.
 */
#include "main.h"

#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"
#include "exit_status.h"
#include "user_prog/list.h"
#include "user_prog/plug.h"
#include "user_prog/scan.h"
#include "user_prog/status.h"
#include "user_prog/unplug.h"
#include "utils.h"

const cmd_table_row cmd_table[] = {
    {"daemon", "Start USB porthauler process as daemon.", daemon_start, daemon_help},
    {"scan", "Scan network for available USB servers.", scan_start, scan_help},
    {"list", "List all USB devices for a USB server.", list_start, list_help},
    {"plug", "Plug an USB device from a remote USB server.", plug_start, plug_help},
    {"status", "Show all remote USB devices which are plugged to your local computer.",
     status_start, status_help},
    {"unplug", "Unplug remote USB device.", unplug_start, unplug_help},
    {nullptr, nullptr, nullptr, nullptr},
};

// The search runs from the end, so "/usr/bin/tool" gives "tool" and a path ending in a slash gives
// an empty string. The result points into the argument and is valid only as long as that is.
const char *getProgramName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void printBanner() {
    printf("\n");
    printf("KVN USB Porthauler Software for Linux, developed by Korvelin GmbH\n");
    printf("Version: %s\n", "\"" PROGRAM_VERSION "\"");
}

void printContact() {
    printf("If you have any questions or need support, please contact Korvelin GmbH:\n"
           "  %-8s : %s\n"
           "  %-8s : %s\n"
           "  %-8s : %s\n",
           "Homepage", CONTACT_HOMEPAGE, "Email", CONTACT_EMAIL, "Phone", CONTACT_PHONE);
}

void usage() {
    printBanner();
    printf("\n");
    printf("Usage: %s [global options] <command>\n", prog_name);
    printf("\n");
    printf("  [global options]:\n");
    printf("    -h         - Print this help\n");
    printf("\n");
    printf("  <command>:\n");
    for (const cmd_table_row *row = cmd_table; row->name != nullptr; ++row)
        printf("    %-10s - %s\n", row->name, row->description);
    printf("\n");
    printf("To get more information about a command use:\n");
    printf("  '%s help <command>' or '%s <command> -h'\n", prog_name, prog_name);
    printf("\n");
    printContact();
    printf("\n");
}
