// Preloaded (ahead of umockdev's own library) into the processes of the Python tests: opens of a
// testbed's SCSI generic nodes (/dev/sgN) follow the kernel's sg driver, which umockdev gives the
// emulated node no say in. A non-blocking open with O_EXCL is refused (EBUSY) while the node is
// open at all, and any other open while an O_EXCL open holds it; the driver would make a blocking
// open wait there instead, which no test asks for. Counts the opens of this process only.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Plain data with constant initialisers: open() may come before any constructor has run.
struct Held {
    int fd;  // below -1 (a token of its own) while the open is under way
    int node;
    bool exclusive;
};
constexpr int kSlots = 256;
Held held[kSlots];
int used = 0;
int pending = -1;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

// N for /dev/sgN, as the module names it or as a testbed's folder does; else -1.
int sg_node(int dirfd, const char* path) {
    const char* root = getenv("UMOCKDEV_DIR");
    if (!root || !path || (path[0] != '/' && dirfd != AT_FDCWD)) return -1;
    const size_t n = strlen(root);
    if (strncmp(path, root, n) == 0 && path[n] == '/') path += n;
    if (strncmp(path, "/dev/sg", 7) != 0 || !path[7]) return -1;
    int node = 0;
    for (const char* p = path + 7; *p; ++p) {
        if (*p < '0' || *p > '9' || node > 100000) return -1;
        node = node * 10 + (*p - '0');
    }
    return node;
}

// Takes a slot for the open and answers its token, or answers -1 with errno set where the
// driver refuses it.
int admit(int node, int flags) {
    pthread_mutex_lock(&lock);
    bool open = false, exclusive = false;
    for (int i = 0; i < used; ++i) {
        if (held[i].node != node) continue;
        open = true;
        exclusive = exclusive || held[i].exclusive;
    }
    int token = -1;
    if ((flags & O_EXCL) ? open : exclusive) {
        errno = EBUSY;
    } else if (used == kSlots) {
        errno = EMFILE;
    } else {
        token = pending = pending == -1000000 ? -2 : pending - 1;
        held[used++] = Held{token, node, (flags & O_EXCL) != 0};
    }
    pthread_mutex_unlock(&lock);
    return token;
}

void settle(int token, int fd) {
    pthread_mutex_lock(&lock);
    for (int i = 0; i < used; ++i) {
        if (held[i].fd == token) {
            if (fd >= 0) {
                held[i].fd = fd;
            } else {
                held[i] = held[--used];
            }
            break;
        }
    }
    pthread_mutex_unlock(&lock);
}

template <class F>
int guarded(int dirfd, const char* path, int flags, F&& call) {
    const int node = sg_node(dirfd, path);
    if (node < 0) return call();
    const int token = admit(node, flags);
    if (token == -1) return -1;
    const int fd = call();
    const int saved = errno;
    settle(token, fd);
    errno = saved;
    return fd;
}

template <class T>
T next(const char* name) {
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

using Open = int (*)(const char*, int, ...);
using OpenAt = int (*)(int, const char*, int, ...);
using Open2 = int (*)(const char*, int);
using OpenAt2 = int (*)(int, const char*, int);

}  // namespace

#define EXPORT __attribute__((visibility("default")))

extern "C" {

EXPORT int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static const Open real = next<Open>("open");
    return guarded(AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

EXPORT int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static const Open real = next<Open>("open64");
    return guarded(AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static const OpenAt real = next<OpenAt>("openat");
    return guarded(dirfd, path, flags, [&] { return real(dirfd, path, flags, mode); });
}

EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static const OpenAt real = next<OpenAt>("openat64");
    return guarded(dirfd, path, flags, [&] { return real(dirfd, path, flags, mode); });
}

EXPORT int __open_2(const char* path, int flags) {
    static const Open2 real = next<Open2>("__open_2");
    return guarded(AT_FDCWD, path, flags, [&] { return real(path, flags); });
}

EXPORT int __open64_2(const char* path, int flags) {
    static const Open2 real = next<Open2>("__open64_2");
    return guarded(AT_FDCWD, path, flags, [&] { return real(path, flags); });
}

EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    static const OpenAt2 real = next<OpenAt2>("__openat_2");
    return guarded(dirfd, path, flags, [&] { return real(dirfd, path, flags); });
}

EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
    static const OpenAt2 real = next<OpenAt2>("__openat64_2");
    return guarded(dirfd, path, flags, [&] { return real(dirfd, path, flags); });
}

EXPORT int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    if (fd >= 0) {
        pthread_mutex_lock(&lock);
        for (int i = 0; i < used; ++i) {
            if (held[i].fd == fd) {
                held[i] = held[--used];
                break;
            }
        }
        pthread_mutex_unlock(&lock);
    }
    return real(fd);
}

}  // extern "C"
