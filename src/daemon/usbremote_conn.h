// Remote device connections: the eight connection slots of the daemon and the connection
// thread that plugs one remote USB device, hands its data socket to vhci_hcd, supervises
// it while it works and plugs it again after every failure, until it is cancelled.
//
// Threads: the command server creates, snapshots and closes connections; the main thread
// flags kernel power-cycle requests; each connection thread works on its own slot only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>
#include <vector>

#include "porthauler_iface.h"
#include "utils/deadline.h"

// Most remote devices served at once; one slot each.
constexpr int MAX_REMOTE_CONNECTIONS = 8;

// One connection slot. `lock` is the slot lock: taken by the creator until the new thread
// has taken the slot over, by the connection thread for its plug exchange and attach and
// for its own port fields, and by the power-cycle notification. `info` and `in_use`, what
// STATUS and close read, are published under `pub`, a short lock that no exchange and no
// wait holds, so STATUS and close never wait for a plug exchange. The slot's own
// connection thread may read without a lock the fields only it writes. `id` never
// changes; `thread` is written when the thread starts and read by close and close-all
// once they have seen the slot in use.
//
// `vhci_port` and `in_use`, the two fields a cancelled thread's cleanup writes, are atomic
// on top of the locks: a thread cancelled inside a blocking call has its later semaphore
// operations unseen by the thread sanitizer, which would then report the lock's
// ordering as a race.
struct usbremote_conn_slot {
    usbremote_conn_info info; // the public part, as a snapshot shows it; under `pub`
    sem_t lock;               // one token: taken by the creator, released by the new thread
    pthread_mutex_t pub;      // guards the publication of `info` and `in_use`
    pthread_t thread;         // the slot's connection thread
    std::atomic<int32_t> vhci_port; // vhci_hcd port of the attached device; -1 none
    uint64_t vhci_claim;      // the connector's claim of that attach (under `lock`)
    uint32_t vhci_devid;      // device id of that attach (under `lock`)
    uint32_t vhci_sockfd;     // descriptor number of that attach (under `lock`)
    std::atomic<int32_t> in_use;    // 1 while a connection thread owns the slot
    uint32_t reset_wait_ms;   // power-reset time of the plug request; 0 none
    uint8_t reset_requested;  // 1 once the kernel asked for a port power reset
};

// The slot table; slot ids 1..8 in table order. Lives for the whole process.
extern usbremote_conn_slot usbremote_conn_slots[MAX_REMOTE_CONNECTIONS];

// The connection thread's context, handed to its cleanup handler.
struct usbremote_conn_ctx {
    int data_fd;               // data connection; -1 when none is open
    int ctrl_fd;               // control connection; -1 when none is open
    pthread_t thread;          // the thread's own handle
    usbremote_conn_slot *slot; // the slot it serves
};

// The only command of usbremote_conn_notify_thread_by_vhciport.
constexpr uint32_t USBREMOTE_NOTIFY_PORT_POWER_RESET = 1;

// Connection thread constants.
constexpr uint32_t CONN_DEFAULT_RESET_WAIT_MS = 3000; // power-reset wait when none given
constexpr int CONN_DATA_RCVTIMEO_S = 6;               // data socket, until the attach
// Longest plug exchange (port configuration, device list, plug): it runs under the slot's
// lock, which keeps the slot from every other use meanwhile; a close cuts it short.
constexpr int CONN_PLUG_EXCHANGE_S = 12;
constexpr int CONN_DATA_SOCKBUF = 0x100000;           // forced data socket buffers
constexpr int CONN_CTRL_KEEPIDLE_S = 5;               // control socket TCP keep-alive
constexpr int CONN_CTRL_KEEPINTVL_S = 2;
constexpr int CONN_CTRL_KEEPCNT = 5;
constexpr int CONN_RETRY_MAX = 10;        // highest retry counter of a series
constexpr int CONN_RETRY_PAUSE_S = 3;     // pause after a failed attempt
constexpr int CONN_BUS_WAIT_S = 30;       // longest wait for a bus change at the server
constexpr int CONN_TICK_S = 1;            // longest wait per working tick
constexpr int CONN_KEEPALIVE_TICKS = 5;   // keep-alive when the tick counter exceeds 4

// Last vhci_hcd port status seen by any connection thread; decides when a port status
// change is logged. Shared by all connection threads without a lock.
extern std::atomic<uint16_t> usbremote_conn_last_vhci_status;

// ---------------------------------------------------------------------------------------
// Connection slots (usbremote_conn.cpp)
// ---------------------------------------------------------------------------------------

// Clears the eight slots, initialises their locks and sets their ids 1..8. Called once
// before any other thread exists. Returns 0 (always).
int usbremote_conn_init();

// Results of usbremote_conn_new.
enum usbremote_conn_new_result : int {
    CONN_NEW_STARTED = 0,   // the thread was started; the slot passes to it
    CONN_NEW_NO_SLOT = 1,   // no slot is free (ERR logged, nothing changed)
    CONN_NEW_NO_THREAD = -1, // the thread could not be started (ERR logged, the slot stays free)
};

// Creates a connection to the device at `path` (its first `depth` bytes, depth 0..5) of
// the USB server ip (network order) : port, with the power-reset time reset_wait_ms
// (0 none), in the first free slot, and starts its thread.
usbremote_conn_new_result usbremote_conn_new(uint32_t ip, uint16_t port, const uint8_t *path,
                                             uint8_t depth, uint32_t reset_wait_ms);

// Snapshot of the eight slots: record i describes the slot with id i + 1; a slot not in
// use reads as zeros with its id. Returns 0 with *list holding the 8 records and *count
// 8; -1 when the records could not be allocated (ERR logged; both left untouched).
int usbremote_conn_status(std::vector<usbremote_conn_info> *list, uint16_t *count);

// Results of usbremote_conn_close.
enum usbremote_conn_close_result : int {
    CONN_CLOSE_DONE = 0,       // closed (whatever became of the power reset)
    CONN_CLOSE_NOT_IN_USE = 1, // the matching slot is not in use
    CONN_CLOSE_NO_MATCH = -1,  // no slot matches
};

// The deadlines of one request's power resets, one for each USB server (address and
// port): it begins with the request's first reset conversation with that server and ends
// `span` later, so that a server that does not answer holds the request up only once.
class usbremote_reset_deadlines {
public:
    explicit usbremote_reset_deadlines(std::chrono::steady_clock::duration span) : span_(span) {}
    // The deadline of the server's reset conversations; the first call for it begins it.
    usbsrv_deadline of(uint32_t ip, uint16_t port);

private:
    struct server {
        uint32_t ip;
        uint16_t port;
        usbsrv_deadline end;
    };
    std::chrono::steady_clock::duration span_;
    server servers_[MAX_REMOTE_CONNECTIONS] = {}; // a request closes at most every slot
    int count_ = 0;
};

// Closes the connection of the first slot whose address is ip and whose path equals the
// first `depth` bytes of `path` and ends there (a depth above 5 counts as 5): cancels its
// thread and waits for its end, also when the caller is cancelled meanwhile (that
// cancellation is acted on afterwards). With reset_wait_ms not 0 and a connection that
// had reached state 4 or 5, then asks the server on a new short connection to power-cycle
// its port path[0] for that time; the connect and the answer must be over by the
// server's deadline in `deadlines` (none without), and past it the reset fails at once.
usbremote_conn_close_result usbremote_conn_close(uint32_t ip, const uint8_t *path,
                                                 uint8_t depth, uint32_t reset_wait_ms,
                                                 usbremote_reset_deadlines *deadlines = nullptr);

// Cancels every connection thread in use, then waits for each to end. The argument is
// ignored, so that it can serve as a cleanup handler.
void usbremote_conn_close_all(void *arg);

// Passes `cmd` to the connection in use whose device sits on vhci_hcd port vhci_port: the
// port it attached, still holding its device (device id and descriptor, as last read).
// For USBREMOTE_NOTIFY_PORT_POWER_RESET flags a port power reset; any other command logs
// ERR and changes nothing. Returns 0 when such a connection was found; 1 when none was.
int usbremote_conn_notify_thread_by_vhciport(int32_t vhci_port, uint32_t cmd);

// ---------------------------------------------------------------------------------------
// The connection thread (usbremote_conn_thread.cpp)
// ---------------------------------------------------------------------------------------

// Thread entry; `arg` is the usbremote_conn_slot to serve, whose lock the creator holds
// and this thread releases once it has taken the slot over. Never returns: the thread
// ends only by cancellation.
void *usbremote_conn_thread(void *arg);

// Cancellation cleanup handler; `arg` is the thread's usbremote_conn_ctx. Detaches the
// recorded vhci_hcd port while it still holds the thread's device, closes both sockets
// and marks the slot free. A slot lock the thread held when cancelled (in the plug
// exchange) has been released on the way out already, by its owner.
void _usbremote_conn_thread_cleanup(void *arg);

// Ends one attempt's connections: detaches the recorded vhci_hcd port (if any, and only
// while it still holds the device attached there), forgets it and closes the open sockets.
void _usbremote_conn_disconnect(usbremote_conn_ctx *ctx);

// Opens the control connection to ip (network order) : port with TCP keep-alive 5/2/5
// and stores its descriptor in *fd. Returns 0; -1 with *fd = -1 when the connection or
// an option failed.
int createControlConnection(int *fd, uint32_t ip, uint16_t port);

// Results of _usbremote_conn_plug_device.
enum usbremote_conn_plug_result : int {
    CONN_PLUG_DONE = 0,       // plugged: busnum, devnum, speed and name of the slot filled
    CONN_PLUG_NOT_LISTED = 1, // the server does not list the device
    CONN_PLUG_HELD = 2,       // a client holds it
    CONN_PLUG_REFUSED = 3,    // the server refused the plug
    CONN_PLUG_FAILED = -1,    // the exchange failed, or was not over within CONN_PLUG_EXCHANGE_S
};

// Asks the server on connection fd to hand the slot's device to this host; called with
// the slot's lock held (the connection thread has cancellation enabled meanwhile).
usbremote_conn_plug_result _usbremote_conn_plug_device(int fd, usbremote_conn_slot *slot,
                                                       uint32_t ip);

// Verdict of one working tick: fine goes on with the next tick; ctrl_trouble has the
// control connection rebuilt, whose outcome is then the verdict; device_lost ends the
// working state.
enum class conn_tick { fine, ctrl_trouble, device_lost };

// True for a vhci_hcd port status that a working device must not show:
// VHCI_ST_SERVER_FIRST to VHCI_ST_FREE, and VHCI_ST_ERROR.
bool usbremote_conn_port_fault(uint16_t status);

// The verdict of a working tick from its findings, before any rebuild: `control` from the
// watch of the control connection (fine or ctrl_trouble), `device` the device check's
// result on it (usb_device_check), `port_fault` a faulty port status (new or repeated),
// `keepalive_failed` a keep-alive due this tick that failed.
conn_tick usbremote_conn_tick_verdict(conn_tick control, int device, bool port_fault,
                                      bool keepalive_failed);
