#include "daemon/daemon.h"

#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <error.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "daemon/kernel-monitor.h"
#include "daemon/usbremote_conn.h"
#include "daemon/user_cmd.h"
#include "daemon/vhci_connector.h"
#include "exit_status.h"
#include "main.h"
#include "porthauler_iface.h"
#include "sys_paths.h"
#include "utils.h"

namespace {

// The first terminating signal, noted by the handler and reported by the main thread.
std::atomic<int> received_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "written from a signal handler");

const int kHandledSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGABRT, SIGPIPE, SIGUSR1, SIGUSR2};

void installSignalHandler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_sigterm;
    sigfillset(&sa.sa_mask);
    // No SA_RESTART: a blocking call interrupted by a signal fails with EINTR, so the
    // thread that ran the handler gets to test terminate_flag.
    sa.sa_flags = 0;
    for (int sig : kHandledSignals) sigaction(sig, &sa, nullptr);
}

// Closes every descriptor above standard error that whoever started the daemon left open.
// Each would stay open for the daemon's whole life, and the daemon's own descriptors,
// numbered after them, could end up beyond what a select() can wait on.
void closeInheritedDescriptors() {
    if (close_range(3, ~0U, 0) == 0) return;
    // A kernel without close_range: every number the limit allows.
    long top = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < top && fd <= INT_MAX; ++fd) close(int(fd));
}

// Logs the signal noted by the handler, from ordinary code.
void reportReceivedSignal() {
    int sig = received_signal.load();
    if (sig != 0) LOG(LOG_INFO, "Signal '%s' (%d) received, terminating\n", strsignal(sig), sig);
}

int runDaemon(bool foreground) {
    closeInheritedDescriptors();
    switch (daemon_create_lock_file()) {
    case DAEMON_LOCK_TAKEN:
        break;
    case DAEMON_LOCK_NOT_PERMITTED:
        LOG(LOG_ERR, "Not enough permissions for start daemon");
        return EXIT_STATUS_LOCKED;
    case DAEMON_LOCK_HELD:
        LOG(LOG_ERR, "Daemon is already running! Only one instance is allowed.");
        return EXIT_STATUS_LOCKED;
    case DAEMON_LOCK_FAILED:
        return EXIT_STATUS_FAILURE; // already logged with the system's error text
    }
    LOG(LOG_INFO, "Version: %s (%s)", PROGRAM_VERSION, BUILD_COMMIT_ID);

    if (!foreground) {
        LOG(LOG_INFO, "Put daemon to background");
        log_to_syslog = 1;
        if (daemon(0, 0) != 0) {
            int err = errno;
            LOG(LOG_ERR, "daemon() - %s", errorText(err).c_str());
            return err;
        }
    }

    installSignalHandler();

    if (usbremote_conn_init() != 0) {
        LOG(LOG_ERR, "Could not init internal structure!");
        terminate_flag = 1;
        return EXIT_STATUS_FAILURE;
    }
    if (vhci_conn_init() != 0) {
        LOG(LOG_ERR, "Could not init vhci driver");
        terminate_flag = 1;
        return EXIT_STATUS_FAILURE;
    }

    // Opened here, while this is the only thread: the open changes the process-wide
    // file-creation mask around its bind, which no other thread may see.
    int listen_fd = iface_pkg_open();
    bool user_cmd_started = false;
    bool kmon_started = false;
    pthread_t user_cmd;
    pthread_t kmon;
    if (listen_fd < 0) {
        // Without its socket no command could reach the daemon: a failed start-up, not
        // a daemon that runs on deaf.
        LOG(LOG_ERR, "Could't start user interface");
        terminate_flag = 1;
    } else {
        // The thread owns the descriptor from here on and closes it when it ends.
        user_cmd_started = pthread_create(&user_cmd, nullptr, user_cmd_thread, &listen_fd) == 0;
        if (!user_cmd_started) {
            LOG(LOG_ERR, "Could not start thread for user cmd");
            close(listen_fd);
            // No command can reach this daemon: no socket file may say otherwise.
            unlink(sysPath(IFACE_SOCKET_PATH).c_str());
            terminate_flag = 1;
        }
        kmon_started = pthread_create(&kmon, nullptr, kernelMonitorThread, nullptr) == 0;
        if (!kmon_started) LOG(LOG_WARNING, "Could not start thread for kernel monitoring");

        LOG(LOG_INFO, "Daemon started successfully");
        daemon_supervise();
    }

    reportReceivedSignal();
    LOG(LOG_INFO, "Daemon terminated");
    if (user_cmd_started) {
        // Its cleanup handlers close every connection, so no connection thread uses the
        // vhci port table once the join returns.
        pthread_cancel(user_cmd);
        pthread_join(user_cmd, nullptr);
    }
    // The monitor leaves its loop within about a second of terminate_flag; joining it
    // keeps it from outliving the objects that returning from main destroys.
    if (kmon_started) pthread_join(kmon, nullptr);
    vhci_conn_deinit();
    unlink(sysPath(DAEMON_LOCK_FILE).c_str());
    return listen_fd < 0 ? EXIT_STATUS_FAILURE : EXIT_STATUS_OK;
}

} // namespace

void daemon_help(const char *command, const char *description) {
    printBanner();
    printf("\n");
    printf("Help for '%s %s [command-options] [cmd]'\n", prog_name, command);
    printf("%s\n", description);
    printf("\n");
    printf("  [command-options]:\n");
    printf("    -h - Print this help\n");
    printf("    -f - Start daemon in foreground\n");
    printf("    -v - Print verbose output\n");
    printf("  <cmd>:\n");
    printf("    kill - Search for running daemon and send SIGTERM to pid\n");
    printf("    stop - Same as cmd 'kill'\n");
    printf("\n");
    printContact();
    printf("\n");
}

int daemon_start(int argc, char **argv, const cmd_table_row *row) {
    bool foreground = false;
    int opt;
    while ((opt = getopt(argc, argv, "hfv")) != -1) {
        switch (opt) {
        case 'h':
            daemon_help(row->name, row->description);
            return EXIT_STATUS_OK;
        case 'v':
            verbose_mode = 1;
            break;
        case 'f':
            foreground = true;
            break;
        default:
            reportUsageError("'%c'", opt);
            daemon_help(row->name, row->description);
            return EXIT_STATUS_USAGE;
        }
    }
    int words = argc - optind;
    if (words == 0) return runDaemon(foreground);
    if (words >= 2) {
        LOG(LOG_ERR, "Get too much options '%s %s' for command daemon", argv[optind],
            argv[optind + 1]);
        daemon_help(row->name, row->description);
        return EXIT_STATUS_USAGE;
    }
    const char *word = argv[optind];
    if (strcmp(word, "kill") != 0 && strcmp(word, "stop") != 0) {
        reportUsageError("%s", word);
        daemon_help(row->name, row->description);
        return EXIT_STATUS_USAGE;
    }
    return daemon_stop_running();
}

daemon_lock_result daemon_create_lock_file() {
    std::string path = sysPath(DAEMON_LOCK_FILE);
    // 0644, not 0666: a lock file that any user may open can be locked by any user, who
    // could then keep the daemon from ever starting.
    // O_NOFOLLOW: a link planted at the path would have the daemon create or lock a file
    // of someone else's choosing.
    ScopedFd lock(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (lock.get() < 0) {
        int err = errno;
        LOG(LOG_ERR, "Error while open file %s - %s", path.c_str(), errorText(err).c_str());
        return err == EACCES ? DAEMON_LOCK_NOT_PERMITTED : DAEMON_LOCK_FAILED;
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        lock.reset();
        if (err == EWOULDBLOCK) return DAEMON_LOCK_HELD;
        LOG(LOG_ERR, "Error while create lock file %s - %s", path.c_str(), errorText(err).c_str());
        return DAEMON_LOCK_FAILED;
    }
    // The descriptor stays open: the lock lasts exactly as long as the process.
    lock.release();
    return DAEMON_LOCK_TAKEN;
}

void sig_sigterm(int sig) {
    if (sig == SIGPIPE) return;
    int none = 0;
    received_signal.compare_exchange_strong(none, sig);
    terminate_flag = 1;
}

namespace {

// A power-cycle request whose port look-up found nothing yet. The kernel logs "attempt
// power cycle" for a device that never got an address while vhci_hcd may still show that
// port as not yet addressed, with bus id 0-0 (for about 0.15 s, measured); a look-up made
// at once then misses and the request would be lost. So a miss is tried again on the
// next passes for a few seconds before it is dropped.
struct PowerCycleRetry {
    char device[6];
    int passes_left;
};
constexpr int kPowerCycleRetryPasses = 5;
constexpr size_t kPowerCycleRetryMax = 8;

// Flags the connection on the vhci port whose local bus id is `device` for a port power
// reset. Returns false when no vhci port has that bus id (nothing done), true otherwise.
bool notifyPowerCycle(const char *device) {
    int port = vhci_conn_get_port_by_busid(device);
    if (port < 0) return false;
    if (usbremote_conn_notify_thread_by_vhciport(port, USBREMOTE_NOTIFY_PORT_POWER_RESET) != 0)
        LOG(LOG_ERR, "Tried to send port power reset notify to vhci port %d, but error occured",
            port);
    return true;
}

} // namespace

void daemon_supervise() {
    PowerCycleRetry retries[kPowerCycleRetryMax];
    size_t retry_count = 0;
    while (!terminate_flag) {
        kmon_event *event = kmon_event_get();
        if (vhci_conn_parse_status() > 0 && verbose_mode) vhci_conn_print_status();
        // Earlier misses first, oldest first; each is dropped when found or out of passes.
        size_t kept = 0;
        for (size_t i = 0; i < retry_count; ++i) {
            PowerCycleRetry r = retries[i];
            if (!notifyPowerCycle(r.device) && --r.passes_left > 0) retries[kept++] = r;
        }
        retry_count = kept;
        if (event != nullptr && event->type == KMON_EVENT_POWER_CYCLE) {
            PowerCycleRetry r{};
            r.passes_left = kPowerCycleRetryPasses;
            if (usbPortNameToDeviceName(event->name, r.device, sizeof r.device) == 0 &&
                !notifyPowerCycle(r.device) && retry_count < kPowerCycleRetryMax)
                retries[retry_count++] = r;
        }
        sleep(1);
    }
}

int daemon_stop_running() {
    int pid = -1;
    if (getPidByName(prog_name, "daemon", &pid) != 0) {
        LOG(LOG_ERR, "Could not get pid of daemon process");
        return EXIT_STATUS_NO_DAEMON;
    }
    if (verbose_mode) LOG(LOG_INFO, "Send SIGTERM to %d", pid);
    if (kill(pid, SIGTERM) != 0) {
        LOG(LOG_ERR, "Could not send SIGTERM to %d - %s", pid, errorText(errno).c_str());
        return EXIT_STATUS_FAILURE;
    }
    for (int poll = 0; poll < 21; ++poll) {
        usleep(100 * 1000);
        int now = -1;
        if (getPidByName(prog_name, "daemon", &now) != 0) now = -1;
        if (now != pid) {
            LOG(LOG_INFO, "Successfully killed daemon process %d", pid);
            return EXIT_STATUS_OK;
        }
    }
    LOG(LOG_ERR, "Timeout occured while kill daemon process %d", pid);
    return EXIT_STATUS_STOP_TIMEOUT;
}
