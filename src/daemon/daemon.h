// The daemon command: start-up, lock file, signals, supervision loop, shutdown and stop.
#pragma once

struct cmd_table_row;

// Start handler of "daemon" (argv[0] is the command word). Returns the exit status:
// 0 help, normal shutdown, a stopped daemon, or the starting process that went to the
// background; 11 lock file not permitted or held by another daemon; 14 no daemon found
// to stop; 22 usage error; 62 the daemon to stop did not end in time; -1 start-up failure
// (the lock file cannot be opened or locked for another reason, the connection slots,
// the vhci connector, or the control socket: the last shuts down in the usual order and
// removes the lock file) or the stop signal could not be sent; the error number when
// going to the background failed.
int daemon_start(int argc, char **argv, const cmd_table_row *row);

// Prints the help of "daemon" on standard output.
void daemon_help(const char *command, const char *description);

// Results of daemon_create_lock_file.
enum daemon_lock_result : int {
    DAEMON_LOCK_TAKEN = 0,
    DAEMON_LOCK_NOT_PERMITTED = 1, // the file may not be opened for lack of permission
    DAEMON_LOCK_HELD = -1,         // the lock is held by another process (nothing logged)
    DAEMON_LOCK_FAILED = 2,        // any other failure, logged at ERR with the error text
};

// Opens (creating it with mode 0644, never through a symbolic link) and locks the daemon's
// lock file with an exclusive, non-blocking flock. The descriptor stays open for the life
// of the process.
daemon_lock_result daemon_create_lock_file();

// Signal handler of the daemon: notes the signal and sets terminate_flag (SIGPIPE is
// ignored). Does nothing else, so it is safe in any thread at any moment.
void sig_sigterm(int sig);

// The supervision loop of the main thread: once a second takes at most one kernel event,
// re-reads the vhci port status and turns a power-cycle request for a vhci root-hub port
// into a port power reset request for the connection using that port. A request whose
// port the look-up does not find yet (vhci_hcd may still show it unaddressed, bus id
// 0-0) is tried again on the next passes for about five seconds before it is dropped.
// Returns when terminate_flag is set.
void daemon_supervise();

// Stops the running daemon: SIGTERM, then up to 21 look-ups 100 ms apart.
// Returns 0 stopped; 14 no daemon found; -1 the signal could not be sent; 62 the daemon
// was still found after the last look-up.
int daemon_stop_running();
