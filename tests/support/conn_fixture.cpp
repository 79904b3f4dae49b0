#include "conn_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/vhci_connector.h"
#include "process.h"
#include "sys_paths.h"
#include "utils.h"
#include "vhci_connector_reset.h"

uint32_t loopbackAddress(const char *text) {
    in_addr a{};
    inet_aton(text, &a);
    return a.s_addr;
}

int openDescriptorCount() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    // With only 0, 1 and 2 open, opendir adds descriptor 3, so four entries are counted and 3 is
    // returned.
    return n - 1; // the directory's own descriptor
}

SlotView slotView(int index) {
    usbremote_conn_slot &slot = usbremote_conn_slots[index];
    // sem_wait fails with EINTR when a signal handler interrupts it, so it is repeated until the
    // semaphore is really held. The semaphore is taken before the mutex and released after it.
    while (sem_wait(&slot.lock) != 0) {
    }
    pthread_mutex_lock(&slot.pub);
    SlotView v{slot.info, slot.vhci_port, slot.in_use, slot.reset_requested};
    pthread_mutex_unlock(&slot.pub);
    sem_post(&slot.lock);
    return v;
}

RefusingPort::RefusingPort() : RefusingPort(htonl(INADDR_LOOPBACK)) {}

RefusingPort::RefusingPort(uint32_t ip) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    // The port in the address is still 0, so bind lets the kernel pick a free one and getsockname
    // reads it back. If any step fails, port() stays 0.
    socklen_t len = sizeof(a);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) close(fd_);
}

StalledListener::StalledListener(uint32_t ip, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    // Backlog 0 still queues one connection; the kernel drops the SYNs past it.
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 0) != 0)
        return;
    // Fill until a connect stays pending: the queue is full from then on.
    for (int i = 0; i < 8 && !ok_; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        fillers_.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) continue;
        if (errno != EINPROGRESS) return;
        pollfd p{fd, POLLOUT, 0};
        // A result of 0 means the handshake was still pending after 300 ms. A connect that
        // completes only fills the queue further, and the loop tries another, up to eight in all.
        ok_ = poll(&p, 1, 300) == 0;
    }
}

StalledListener::~StalledListener() {
    for (int fd : fillers_) close(fd);
    if (fd_ >= 0) close(fd_);
}

void ConnTest::SetUp() {
    signal(SIGPIPE, SIG_IGN);
    usbremote_conn_init();
    // This status is a global that outlives a test, so it is cleared here.
    usbremote_conn_last_vhci_status.store(0);
}

void ConnTest::TearDown() {
    usbremote_conn_close_all(nullptr);
    verbose_mode = 0;
}

std::vector<usbremote_conn_info> ConnTest::snapshot() {
    std::vector<usbremote_conn_info> list;
    uint16_t count = 0;
    EXPECT_EQ(usbremote_conn_status(&list, &count), 0);
    // The count covers the whole table, idle slots included, not just the connections in use.
    EXPECT_EQ(count, MAX_REMOTE_CONNECTIONS);
    return list;
}

bool ConnTest::waitState(int index, uint16_t state, double timeout_s) {
    return waitFor([&] { return slotView(index).info.state == state; }, timeout_s);
}

bool ConnTest::waitLastError(int index, const std::string &text, double timeout_s) {
    return waitFor([&] { return text == slotView(index).info.last_error; }, timeout_s);
}

void VhciConnTest::SetUp() {
    ConnTest::SetUp();
    resetVhciConnector();
    root = std::make_unique<VhciTestRoot>();
    tools = std::make_unique<VhciModuleTools>(root->path() + "/bin");
    vhci = std::make_unique<VhciStandin>(root->path());
    if (!vhci->ok()) GTEST_SKIP() << "vhci_hcd stand-in: " << vhci->why();
    ASSERT_EQ(sysPath(VHCI_SYSFS_DIR), vhci->dir());
    ASSERT_EQ(vhci_conn_init(), 0);
}

void VhciConnTest::TearDown() {
    ConnTest::TearDown();
    resetVhciConnector();
    vhci.reset();
    tools.reset();
    root.reset();
}

void SimConnTest::SetUp() {
    VhciConnTest::SetUp();
    // A skip or a failed assertion in the base SetUp returns only from that function, so it has to
    // be checked for here.
    if (IsSkipped() || HasFatalFailure()) return;
    sim = std::make_unique<UsbSrvSim>();
    if (!sim->ok()) GTEST_SKIP() << "simulated USB server: " << sim->error();
}

void SimConnTest::TearDown() {
    // The simulator outlives the connections, so they still have their peer while they are being
    // closed.
    VhciConnTest::TearDown();
    sim.reset();
}

int SimConnTest::addDevice(const SimDevice &d) {
    device = sim->addDevice(d);
    return device;
}

void SimConnTest::plug(std::vector<uint8_t> path, uint32_t reset_wait_ms) {
    ASSERT_EQ(usbremote_conn_new(sim->ip(), sim->port(), path.data(),
                                 static_cast<uint8_t>(path.size()), reset_wait_ms),
              0);
}

void SimConnTest::plugAndWork(std::vector<uint8_t> path, uint32_t reset_wait_ms, int index) {
    plug(path, reset_wait_ms);
    ASSERT_TRUE(waitState(index, CONN_STATE_WORKING, 10))
        << "slot " << index + 1 << " last error: " << slotView(index).info.last_error;
}

size_t SimConnTest::simCount(const std::string &needle) { return sim->logLines(needle).size(); }

bool SimConnTest::waitSim(const std::string &needle, size_t n, double timeout_s) {
    // Matches logged before the call count too: to wait for a second occurrence, pass 2.
    return waitFor([&] { return simCount(needle) >= n; }, timeout_s);
}

void SimConnTest::rereadPorts() { vhci_conn_parse_status(); }
