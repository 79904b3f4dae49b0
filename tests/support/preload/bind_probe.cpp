// Preloaded into a daemon under test: each bind of a Unix socket appends one line
// "<path> threads=<n>" to the file named by $KVP_BIND_PROBE, n being the number of threads
// of the process at that moment. Shows whether the control socket was created while other
// threads already ran (the socket's mode rests on the process-wide file-creation mask).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int threadCount() {
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

} // namespace

extern "C" int bind(int fd, const sockaddr *addr, socklen_t len) {
    using BindFn = int (*)(int, const sockaddr *, socklen_t);
    static BindFn real = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
    const char *out = getenv("KVP_BIND_PROBE");
    if (out != nullptr && addr != nullptr && addr->sa_family == AF_UNIX) {
        const auto *un = reinterpret_cast<const sockaddr_un *>(addr);
        char line[sizeof un->sun_path + 32];
        int n = snprintf(line, sizeof line, "%.*s threads=%d\n",
                         static_cast<int>(strnlen(un->sun_path, sizeof un->sun_path)),
                         un->sun_path, threadCount());
        int f = open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (f >= 0) {
            if (n > 0) (void)!write(f, line, static_cast<size_t>(n));
            close(f);
        }
    }
    return real(fd, addr, len);
}
