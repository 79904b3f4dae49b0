#include "daemon/usbremote_conn.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/usbremote_conn_lock.h"
#include "daemon/usbserver_iface.h"
#include "daemon/vhci_connector.h"
#include "porthauler_iface.h"
#include "utils.h"
#include "utils/cancel.h"
#include "utils/listing.h"

std::atomic<uint16_t> usbremote_conn_last_vhci_status{0};
static_assert(std::atomic<uint16_t>::is_always_lock_free);

// ---------------------------------------------------------------------------------------
// The connection thread
//
// It acts on a cancellation in every wait it makes (the working tick, the exchanges on its
// open connections including the plug exchange, the pause, the wait for a bus change), so
// a cancelled thread ends at once: it neither waits out its pause nor logs a failure of an
// exchange that the close cut short. Only the attach runs to its end.
// ---------------------------------------------------------------------------------------

namespace {

using Tick = conn_tick;

// Everything the connection thread keeps for its whole life besides its slot.
struct conn_thread {
    usbremote_conn_ctx ctx;
    usbremote_conn_info snap; // id, ip, port, path as taken at the start
    uint8_t depth;            // levels of snap.path
    uint32_t raw_wait;        // the slot's reset_wait_ms at the start
    uint32_t eff_wait;        // raw_wait, or the default when 0
    int retry;                // failed attempts in the current series, 0..CONN_RETRY_MAX
    bool bus_wait;            // wait for a bus change instead of the pause
    bool recovery_reset;      // power-cycle before the plug (refused plug, lost working)
    bool kernel_reset;        // power-cycle before the plug (kernel request not served)
};

void setState(conn_thread &t, uint16_t state) {
    PubLock pub(t.ctx.slot);
    t.ctx.slot->info.state = state;
}

void setLastError(conn_thread &t, const char *text) {
    PubLock pub(t.ctx.slot);
    setText(t.ctx.slot->info.last_error, text);
}

void closeFd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Sleeps `seconds` in full, resuming after signals; cancellation stays as it is. A
// cancellable wait, hence clock_nanosleep (see utils/cancel.h).
void pauseSeconds(int seconds) {
    timespec left{seconds, 0};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

int setIntOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof(value));
}

// Options of the data connection, which ends up carrying the device's USB traffic.
int setDataOptions(int fd) {
    if (setRecvTimeout(fd, CONN_DATA_RCVTIMEO_S) != 0 ||
        setIntOption(fd, IPPROTO_TCP, TCP_CORK, 0) != 0 ||
        setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1) != 0 ||
        setIntOption(fd, SOL_SOCKET, SO_SNDBUFFORCE, CONN_DATA_SOCKBUF) != 0 ||
        setIntOption(fd, SOL_SOCKET, SO_RCVBUFFORCE, CONN_DATA_SOCKBUF) != 0) {
        LOG(LOG_ERR, "setsockopt() - %s", errorText(errno).c_str());
        return -1;
    }
    return 0;
}

int deviceStatus(conn_thread &t) {
    CancelOpen open;
    return checkUsbDeviceStatusOnConnection(t.ctx.ctrl_fd, t.snap.ip, t.snap.path, t.depth);
}

// Asks the server on the control connection to power-cycle the device's root port for
// `wait` ms, and logs the outcome; `failure_note` ends the line of a failure. Returns true
// when the server accepted it.
bool powerCycleRootPort(conn_thread &t, uint32_t wait, const char *failure_note) {
    int port = t.snap.path[0];
    usbsrv_ack rc;
    {
        CancelOpen open;
        rc = usbsrv_iface_port_power_reset(t.ctx.ctrl_fd, port, wait);
    }
    if (rc != USBSRV_ACKED) {
        LOG(LOG_ERR, "Port power reset for port %d failed%s", port, failure_note);
        return false;
    }
    if (verbose_mode) {
        LOG(LOG_INFO, "Port power reset for port %d successfull", port);
        LOG(LOG_INFO, "Wait for port power reset timeout %lu", static_cast<unsigned long>(wait));
    }
    return true;
}

// Port power reset before the plug, when one is due. Returns true when the server
// accepted it: the attempt then ends and waits for the bus change it causes.
bool resetBeforePlug(conn_thread &t) {
    uint32_t wait;
    if (t.raw_wait != 0 && t.recovery_reset)
        wait = t.raw_wait;
    else if (t.kernel_reset)
        wait = t.eff_wait;
    else
        return false;
    int status = deviceStatus(t);
    if ((status != USB_DEVICE_FREE && status != USB_DEVICE_NOT_LISTED) || t.depth != 1)
        return false;
    if (!powerCycleRootPort(t, wait, "")) return false;
    t.recovery_reset = false;
    t.kernel_reset = false;
    t.bus_wait = true;
    return true;
}

// Runs the plug step under the slot lock and handles its result. Returns true when the
// device was plugged. A close cuts the exchange short: its waits are cancellation points,
// and the lock's owner releases it on the way out.
bool plugDevice(conn_thread &t) {
    bool first = t.retry == 0;
    usbremote_conn_plug_result rc;
    {
        SlotLock lock(t.ctx.slot);
        CancelOpen open;
        rc = _usbremote_conn_plug_device(t.ctx.data_fd, t.ctx.slot, t.snap.ip);
    }
    switch (rc) {
    case CONN_PLUG_DONE:
        LOG(LOG_INFO, "Usb device successfully plugged");
        return true;
    case CONN_PLUG_NOT_LISTED:
        if (first) LOG(LOG_WARNING, "Could not plug device at usbserver, so waiting and retry...");
        setLastError(t, "Usb device not found");
        t.bus_wait = true;
        break;
    case CONN_PLUG_HELD:
        if (first)
            LOG(LOG_WARNING, "Device already plugged by other client, so waiting and retry...");
        setLastError(t, "Occupied");
        t.bus_wait = true;
        break;
    case CONN_PLUG_REFUSED:
        if (first) LOG(LOG_WARNING, "Get error from usb server while trying plug...");
        setLastError(t, "Get error on plug from server");
        t.recovery_reset = true;
        break;
    case CONN_PLUG_FAILED:
        LOG(LOG_ERR, "Connectionerror while plug usb device");
        setLastError(t, "Communicationerror with usb server");
        break;
    }
    return false;
}

// Attaches the plugged device's data connection to a vhci_hcd port. Returns true when
// attached; the daemon's descriptor of the data connection is closed either way.
bool attachDevice(conn_thread &t) {
    usbremote_conn_slot *slot = t.ctx.slot;
    // Only this thread writes these fields while the slot is in use.
    uint16_t busnum = slot->info.busnum;
    uint16_t devnum = slot->info.devnum;
    uint8_t speed = slot->info.speed;
    setState(t, CONN_STATE_ATTACHING);
    if (verbose_mode) LOG(LOG_INFO, "Try to attach device to vhci driver %u-%u...", busnum, devnum);
    if (busnum == 0 || devnum == 0) {
        setLastError(t, "Invalid usb config for vhci");
        LOG(LOG_ERR, "Invalid busId %u or deviceId %u", busnum, devnum);
        return false;
    }
    vhci_conn_parse_status();
    // The kernel would drop the socket when a request waits longer than a receive time-out.
    if (setRecvTimeout(t.ctx.data_fd, 0) != 0) {
        LOG(LOG_ERR, "setsockopt() - %s", errorText(errno).c_str());
        setLastError(t, "Socket error");
    }
    int port;
    {
        SlotLock lock(slot);
        uint64_t claim = 0;
        port = vhci_conn_attach(t.ctx.data_fd, static_cast<uint8_t>(busnum),
                                static_cast<uint8_t>(devnum), speed, &claim);
        if (port >= 0) {
            if (verbose_mode) LOG(LOG_INFO, "Use vhci port %d", port);
            // How a later look tells that the port still holds this device: checked on
            // every tick, before every detach and for every power-cycle request.
            slot->vhci_claim = claim;
            slot->vhci_devid =
                vhci_conn_devid(static_cast<uint8_t>(busnum), static_cast<uint8_t>(devnum));
            slot->vhci_sockfd = static_cast<uint32_t>(t.ctx.data_fd);
            slot->vhci_port = port;
        } else {
            setLastError(t, "Attach usb device to vhci failed");
        }
    }
    vhci_conn_parse_status();
    // After a successful attach the kernel holds its own reference to the socket.
    closeFd(&t.ctx.data_fd);
    if (port < 0) {
        LOG(LOG_ERR, "Connectionerror while attach usb device to vhci");
        return false;
    }
    return true;
}

// Opens the control connection into the context.
int connectControl(conn_thread &t) {
    CancelOpen open;
    return createControlConnection(&t.ctx.ctrl_fd, t.snap.ip, t.snap.port);
}

// One connection attempt up to the attach. Returns true when the device works.
bool connectionAttempt(conn_thread &t) {
    cancellationWindow();
    bool first = t.retry == 0;
    setState(t, CONN_STATE_CONNECTING);
    if (first && verbose_mode) LOG(LOG_INFO, "No connection to usbserver, try to connect...");
    {
        CancelOpen open;
        t.ctx.data_fd = usbsrv_iface_connect(t.snap.ip, t.snap.port, !first);
    }
    if (t.ctx.data_fd < 0) {
        t.ctx.data_fd = -1;
        setLastError(t, "Connect to usb server failed");
        if (first) LOG(LOG_ERR, "Could not connect to usbserver");
        return false;
    }
    if (setDataOptions(t.ctx.data_fd) != 0) {
        setLastError(t, "Socket error");
        return false;
    }
    if (first && verbose_mode)
        LOG(LOG_INFO, "No control connection to usbserver, try to connect...");
    if (connectControl(t) != 0) {
        setLastError(t, "Control connect to usb server failed");
        LOG(LOG_ERR, "Could not connect to usbserver");
        return false;
    }
    setState(t, CONN_STATE_GET_REMOTE_DEVICE);
    if (resetBeforePlug(t)) return false;
    if (first && verbose_mode) LOG(LOG_INFO, "Try to plug usb device...");
    if (!plugDevice(t)) return false;
    if (!attachDevice(t)) return false;
    if (verbose_mode) LOG(LOG_INFO, "Usb device successfully attached to vhci");
    PubLock pub(t.ctx.slot);
    t.ctx.slot->info.state = CONN_STATE_WORKING;
    setText(t.ctx.slot->info.last_error, "");
    return true;
}

// Replaces the control connection and asks the server about the device on the new one.
Tick rebuildControlConnection(conn_thread &t) {
    closeFd(&t.ctx.ctrl_fd);
    if (verbose_mode) LOG(LOG_INFO, "Reconnect control connection");
    if (connectControl(t) != 0 && connectControl(t) != 0) {
        LOG(LOG_WARNING, "Cound not reconnect control connection");
        return Tick::ctrl_trouble;
    }
    int status = deviceStatus(t);
    if (status == USB_DEVICE_HELD) return Tick::fine;
    LOG(LOG_WARNING, "Status of usb device at usb server unexpected (%d)", status);
    LOG(LOG_WARNING, "Cound not reconnect control connection");
    return Tick::ctrl_trouble;
}

// Watches the control connection for up to one tick.
Tick watchControlConnection(conn_thread &t) {
    int fd = t.ctx.ctrl_fd;
    auto tick_end = std::chrono::steady_clock::now() + std::chrono::seconds(CONN_TICK_S);
    int rc;
    {
        CancelOpen open;
        rc = waitReady(fd, false, tick_end);
    }
    if (rc < 0) {
        if (errno != EINTR) LOG(LOG_ERR, "select() - %s", errorText(errno).c_str());
        return Tick::fine;
    }
    if (rc == 0) return Tick::fine;
    char buf[2];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) {
        LOG(LOG_INFO, "Client closed control connection");
        return Tick::ctrl_trouble;
    }
    if (n < 0) {
        LOG(LOG_ERR, "Error on control connection: %s", errorText(errno).c_str());
        return Tick::ctrl_trouble;
    }
    return Tick::fine;
}

// Asks the server on the control connection whether it still lists the device as held;
// logs any other answer. Returns the device check's result.
int checkDeviceHeld(conn_thread &t) {
    int status = deviceStatus(t);
    if (status == USB_DEVICE_NO_CONTACT) {
        if (verbose_mode)
            LOG(LOG_INFO, "Ask for device status: Connection problem for control connection");
    } else if (status != USB_DEVICE_HELD) {
        LOG(LOG_ERR, "Ask for device status: Status unexpectedly changed (%d)!", status);
    }
    return status;
}

// The vhci_hcd port status of the device: its port's status while the port holds it.
// A port that the kernel freed by itself, or that holds another device by now, reads as
// free, and the port is forgotten: a later detach would hit whichever device the next
// attach put there. A forgotten port reads as free on every tick after.
uint16_t devicePortStatus(conn_thread &t) {
    usbremote_conn_slot *slot = t.ctx.slot;
    // Only this thread writes the port fields while the slot is in use.
    int32_t vport = slot->vhci_port;
    if (vport < 0) return VHCI_ST_FREE;
    uint16_t s = vhci_conn_get_port_status(static_cast<uint16_t>(vport));
    if (s == VHCI_ST_NONE ||
        vhci_conn_port_holds(static_cast<uint16_t>(vport), slot->vhci_claim, slot->vhci_devid,
                             slot->vhci_sockfd))
        return s;
    SlotLock lock(slot);
    slot->vhci_port = -1;
    return VHCI_ST_FREE;
}

// Reads the device's vhci_hcd port status, logs it when it differs from the last one
// seen by any thread, and stores it as the last one seen. Returns true when it is a fault.
bool watchPortStatus(conn_thread &t) {
    uint16_t s = devicePortStatus(t);
    bool fault = usbremote_conn_port_fault(s);
    if (s != usbremote_conn_last_vhci_status.load()) {
        if (s == VHCI_ST_USED) {
            if (verbose_mode) LOG(LOG_INFO, "Usb device sucessfully initialized by vhci");
        } else if (s == VHCI_ST_NOT_ASSIGNED) {
            LOG(LOG_WARNING, "Usb device not assigned until now...");
        } else if (fault) {
            LOG(LOG_ERR, "Unexpected status %d for vhci...", s);
        }
    }
    usbremote_conn_last_vhci_status.store(s);
    return fault;
}

// Sends the keep-alive when *ticks has reached CONN_KEEPALIVE_TICKS; an answered one
// starts the count again, a failed one leaves it, so the next tick sends again. Returns
// false when one was due and failed.
bool keepAliveIfDue(conn_thread &t, int *ticks) {
    if (*ticks < CONN_KEEPALIVE_TICKS) return true;
    int rc;
    {
        CancelOpen open;
        rc = usbsrv_iface_keep_alive(t.ctx.ctrl_fd);
    }
    if (rc != 0) {
        LOG(LOG_ERR, "Error while send keep alive to usb server");
        return false;
    }
    *ticks = 0;
    return true;
}

// Takes a pending kernel request to power-cycle the device's port and serves it when it
// can: only for a device directly in a server port, and only on a fine tick. Returns true
// when the working state goes on.
bool serveKernelRequest(conn_thread &t, Tick verdict) {
    bool requested;
    {
        SlotLock lock(t.ctx.slot);
        requested = t.ctx.slot->reset_requested != 0;
        t.ctx.slot->reset_requested = 0;
    }
    if (!requested) return verdict == Tick::fine;
    LOG(LOG_INFO, "Get notification that port power reset is needed!");
    if (t.depth != 1) return false;
    if (verdict != Tick::fine) {
        t.kernel_reset = true;
        return false;
    }
    if (!powerCycleRootPort(t, t.eff_wait, "; Close everything an then try again")) {
        t.kernel_reset = true;
        return false;
    }
    return true;
}

} // namespace

bool usbremote_conn_port_fault(uint16_t status) {
    return (status >= VHCI_ST_SERVER_FIRST && status <= VHCI_ST_FREE) ||
           status == VHCI_ST_ERROR;
}

conn_tick usbremote_conn_tick_verdict(conn_tick control, int device, bool port_fault,
                                      bool keepalive_failed) {
    // In order of precedence. A faulty port, a failed keep-alive and a failed check call
    // for the rebuild, which asks about the device anew on the new connection; a device
    // the server no longer holds ends the working state, also when the watch found the
    // control connection troubled; otherwise the watch decides.
    if (port_fault || keepalive_failed || device == USB_DEVICE_NO_CONTACT)
        return conn_tick::ctrl_trouble;
    if (device != USB_DEVICE_HELD) return conn_tick::device_lost;
    return control;
}

namespace {

// The working state: ticks until a verdict or a kernel request ends it. Every tick takes
// all of its findings, each logged as it is taken, before it judges them.
void workingState(conn_thread &t) {
    int ticks = 0;
    for (;;) {
        cancellationWindow();
        Tick control = watchControlConnection(t);
        int device = checkDeviceHeld(t);
        bool port_fault = watchPortStatus(t);
        ticks++;
        bool keepalive_failed = !keepAliveIfDue(t, &ticks);
        Tick verdict = usbremote_conn_tick_verdict(control, device, port_fault, keepalive_failed);
        if (verdict == Tick::ctrl_trouble) verdict = rebuildControlConnection(t);
        if (!serveKernelRequest(t, verdict)) return;
    }
}

// After a failed attempt or the end of the working state: state 2, the wait for a bus
// change or the pause, then the disconnect. count_failure is false after the working
// state, which starts a new series itself.
void failurePath(conn_thread &t, bool count_failure) {
    if (count_failure && ++t.retry > CONN_RETRY_MAX) {
        t.retry = 0;
        if (verbose_mode) LOG(LOG_INFO, "Try reconnect");
    }
    setState(t, CONN_STATE_CONNECTING);
    bool changed = false;
    if (t.bus_wait) {
        LOG(LOG_INFO, "Wait for usb bus change on server");
        int rc;
        {
            CancelOpen open;
            rc = usbsrv_iface_do_wait_arrival(t.ctx.data_fd, CONN_BUS_WAIT_S);
        }
        t.bus_wait = false;
        if (rc == 0) {
            t.retry = 0;
            changed = true;
        }
    }
    if (!changed) {
        // Nothing is left to pause for once the connection is being closed.
        CancelOpen open;
        pauseSeconds(CONN_RETRY_PAUSE_S);
    }
    _usbremote_conn_disconnect(&t.ctx);
}

void endOfWorkingState(conn_thread &t) {
    if (t.raw_wait != 0) t.recovery_reset = true;
    t.retry = 0;
    if (verbose_mode) LOG(LOG_INFO, "Try reconnect");
}

} // namespace

void *usbremote_conn_thread(void *arg) {
    auto *slot = static_cast<usbremote_conn_slot *>(arg);
    conn_thread t{};
    t.ctx.data_fd = -1;
    t.ctx.ctrl_fd = -1;
    t.ctx.thread = pthread_self();
    t.ctx.slot = slot;

    {
        // The creator's hold of the lock passes to this thread, which releases it here.
        SlotLock handed(slot, SlotLock::handed_over);
        t.snap = slot->info;
        t.raw_wait = slot->reset_wait_ms;
        slot->vhci_port = -1;
        PubLock pub(slot);
        slot->in_use = 1;
    }

    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    CancelHold held; // for the thread's whole life: only its waits and windows open it
    pthread_cleanup_push(_usbremote_conn_thread_cleanup, &t.ctx);

    if (verbose_mode) LOG(LOG_INFO, "Thread start for usb device connection with plugID %d", t.snap.id);
    t.depth = pathDepth(t.snap.path);
    t.eff_wait = t.raw_wait ? t.raw_wait : CONN_DEFAULT_RESET_WAIT_MS;

    for (;;) {
        if (connectionAttempt(t)) {
            workingState(t);
            endOfWorkingState(t);
            failurePath(t, false);
        } else {
            failurePath(t, true);
        }
    }

    pthread_cleanup_pop(0);
    return nullptr;
}

void _usbremote_conn_disconnect(usbremote_conn_ctx *ctx) {
    usbremote_conn_slot *slot = ctx->slot;
    {
        SlotLock lock(slot);
        if (slot->vhci_port >= 0) {
            // Only while the port still holds this connection's device.
            vhci_conn_detach_held(slot->vhci_port, slot->vhci_claim, slot->vhci_devid,
                                  slot->vhci_sockfd);
            slot->vhci_port = -1;
        }
    }
    closeFd(&ctx->data_fd);
    closeFd(&ctx->ctrl_fd);
}

void _usbremote_conn_thread_cleanup(void *arg) {
    auto *ctx = static_cast<usbremote_conn_ctx *>(arg);
    _usbremote_conn_disconnect(ctx);
    if (verbose_mode)
        LOG(LOG_INFO, "Cancel Thread 0x%x", static_cast<unsigned>(static_cast<uint32_t>(ctx->thread)));
    SlotLock lock(ctx->slot);
    PubLock pub(ctx->slot);
    ctx->slot->in_use = 0;
}

int createControlConnection(int *fd, uint32_t ip, uint16_t port) {
    // Owned here until handed out: the caller's cleanup closes only what *fd names, so a
    // socket given up here must not be named there too.
    *fd = -1;
    ScopedFd sock(usbsrv_iface_connect(ip, port, true));
    if (sock.get() < 0) return -1;
    if (setIntOption(sock.get(), SOL_SOCKET, SO_KEEPALIVE, 1) != 0 ||
        setIntOption(sock.get(), IPPROTO_TCP, TCP_KEEPIDLE, CONN_CTRL_KEEPIDLE_S) != 0 ||
        setIntOption(sock.get(), IPPROTO_TCP, TCP_KEEPINTVL, CONN_CTRL_KEEPINTVL_S) != 0 ||
        setIntOption(sock.get(), IPPROTO_TCP, TCP_KEEPCNT, CONN_CTRL_KEEPCNT) != 0) {
        LOG(LOG_ERR, "setsockopt() - %s", errorText(errno).c_str());
        return -1;
    }
    *fd = sock.release();
    return 0;
}

usbremote_conn_plug_result _usbremote_conn_plug_device(int fd, usbremote_conn_slot *slot,
                                                       uint32_t ip) {
    // One deadline for the whole exchange: a server that answers each packet just in time
    // must not keep the slot locked for the length of its device list.
    usbsrv_deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(CONN_PLUG_EXCHANGE_S);
    usbsrv_info info;
    if (usbsrv_iface_get_usbsrv_info(fd, &info, true, deadline) != 0) return CONN_PLUG_FAILED;
    std::vector<usb_device_entry> list;
    uint8_t count = 0;
    if (usbsrv_iface_get_device_list(fd, &info, &list, &count, ip, deadline) != 0)
        return CONN_PLUG_FAILED;
    if (count == 0) return CONN_PLUG_NOT_LISTED;

    const uint8_t *path = slot->info.path;
    if (path[0] == 0) return CONN_PLUG_NOT_LISTED;
    const usb_device_entry *dev = findDeviceByPath(list, count, path, pathDepth(path));
    if (!dev) return CONN_PLUG_NOT_LISTED;
    if (dev->owner_ip != 0) return CONN_PLUG_HELD;
    usbsrv_ack rc = usbsrv_iface_do_plug(fd, dev->busnum, dev->devnum, deadline);
    if (rc == USBSRV_NOT_ACKED) return CONN_PLUG_FAILED;
    if (rc == USBSRV_REFUSED) return CONN_PLUG_REFUSED;
    PubLock pub(slot);
    slot->info.busnum = dev->busnum;
    slot->info.devnum = dev->devnum;
    slot->info.speed = static_cast<uint8_t>(dev->speed & 0xff);
    setText(slot->info.name, dev->name);
    return CONN_PLUG_DONE;
}
