/*
 * Storage faults for a child process under the chaos runner, loaded with
 * LD_PRELOAD. It stands between the program and the C library's write,
 * pwrite, pwrite64, writev, fsync, fdatasync, rename, renameat and renameat2,
 * and makes a seeded share of them fail the way a full or failing disk does.
 *
 * Environment (no CAPTURE_CHAOS_FAULT_ROOT: the library only forwards):
 *   CAPTURE_CHAOS_FAULT_ROOT   only files at or under this directory (its
 *                              resolved path) are eligible
 *   CAPTURE_CHAOS_FAULT_SEED   seeds the choice (default 0)
 *   CAPTURE_CHAOS_FAULT_RATE   probability that an eligible operation fails
 *   CAPTURE_CHAOS_FAULT_KINDS  comma-separated: enospc (writes fail with
 *                              ENOSPC, half of the time after a short write),
 *                              fsync (fsync/fdatasync fail with EIO), rename
 *                              (rename/renameat/renameat2 fail with EIO or
 *                              ENOSPC, renaming nothing); default all three
 *   CAPTURE_CHAOS_FAULT_SKIP   the first n eligible operations never fail
 *   CAPTURE_CHAOS_FAULT_LOG    appends one line per injected fault:
 *                              "<CLOCK_MONOTONIC ns> <op> <errno number> <path>"
 *                              (0600; a symbolic link or a file with more
 *                              than one name is not written, and the library
 *                              then stays off)
 *
 * Once set up it says so on standard error, "capture-chaos-faults: on, under
 * <root>", or "capture-chaos-faults: off: ..." when it cannot log.
 *
 * Eligibility. A descriptor is known when this library saw it made: open,
 * open64, openat, openat64, creat, creat64, their fortified forms and the
 * mkstemp family. It is marked when its resolved path (/proc/self/fd/N) lies
 * under the root, and every operation on a marked descriptor resolves it
 * again, so a number the program closed behind our back (fclose, closedir)
 * and that now names another file is never faulted. Descriptors made any
 * other way (dup, sockets, fopen) are never eligible, nor is the log file.
 * A rename is eligible when either of its paths resolves under the root.
 *
 * Choice. Eligible operations are numbered in the order they reach the
 * library; operation i fails when a hash of (seed, i) falls below the rate.
 * One thread doing the same operations thus gets the same faults for a seed.
 * A short write marks its descriptor: the next write to it fails with ENOSPC
 * whatever the draw.
 *
 * The path taken by every call holds no lock and allocates nothing: the
 * state is atomics in a fixed table, the decisions use system calls only,
 * so a call from a signal handler is as safe as the call it stands for.
 *
 * Sanitizer builds do not build this library: their runtimes must come
 * first among the loaded libraries and intercept the same calls.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

enum {
    kindEnospc = 1,
    kindFsync = 2,
    kindRename = 4,
};

enum {
    fdMarked = 1,
    fdShortWritten = 2,
};

#define TRACKED_DESCRIPTORS 65536
#define PATH_BYTES 4096

typedef ssize_t (*WriteFunction)(int, const void*, size_t);
typedef ssize_t (*PwriteFunction)(int, const void*, size_t, off_t);
typedef ssize_t (*Pwrite64Function)(int, const void*, size_t, off64_t);
typedef ssize_t (*WritevFunction)(int, const struct iovec*, int);
typedef int (*SyncFunction)(int);
typedef int (*RenameFunction)(const char*, const char*);
typedef int (*RenameatFunction)(int, const char*, int, const char*);
typedef int (*Renameat2Function)(int, const char*, int, const char*, unsigned int);
typedef int (*OpenFunction)(const char*, int, ...);
typedef int (*OpenatFunction)(int, const char*, int, ...);
typedef int (*Open2Function)(const char*, int);
typedef int (*Openat2Function)(int, const char*, int);
typedef int (*CreatFunction)(const char*, mode_t);
typedef int (*CloseFunction)(int);
typedef int (*MkstempFunction)(char*);
typedef int (*MkostempFunction)(char*, int);
typedef int (*MkstempsFunction)(char*, int);
typedef int (*MkostempsFunction)(char*, int, int);

static struct {
    WriteFunction write;
    PwriteFunction pwrite;
    Pwrite64Function pwrite64;
    WritevFunction writev;
    SyncFunction fsync;
    SyncFunction fdatasync;
    RenameFunction rename;
    RenameatFunction renameat;
    Renameat2Function renameat2;
    OpenFunction open;
    OpenFunction open64;
    OpenatFunction openat;
    OpenatFunction openat64;
    Open2Function open_2;
    Open2Function open64_2;
    Openat2Function openat_2;
    Openat2Function openat64_2;
    CreatFunction creat;
    CreatFunction creat64;
    CloseFunction close;
    MkstempFunction mkstemp;
    MkstempFunction mkstemp64;
    MkostempFunction mkostemp;
    MkostempFunction mkostemp64;
    MkstempsFunction mkstemps;
    MkstempsFunction mkstemps64;
    MkostempsFunction mkostemps;
    MkostempsFunction mkostemps64;
} real;

static int resolved;
static int enabled;
static unsigned kinds;
static uint64_t seed;
static uint64_t threshold; /* an operation fails when its 64-bit draw is below this */
static int thresholdAll;   /* rate >= 1 */
static uint64_t skip;
static int logFd = -1;
static char root[PATH_BYTES];
static size_t rootLength;
static char logPath[PATH_BYTES];

static uint64_t operations;              /* eligible operations so far */
static unsigned char fdState[TRACKED_DESCRIPTORS];

#define LOAD(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)

static void resolveReal(void) {
    if (LOAD(&resolved)) return;
#define FIND(field, name) real.field = dlsym(RTLD_NEXT, name)
    FIND(write, "write");
    FIND(pwrite, "pwrite");
    FIND(pwrite64, "pwrite64");
    FIND(writev, "writev");
    FIND(fsync, "fsync");
    FIND(fdatasync, "fdatasync");
    FIND(rename, "rename");
    FIND(renameat, "renameat");
    FIND(renameat2, "renameat2");
    FIND(open, "open");
    FIND(open64, "open64");
    FIND(openat, "openat");
    FIND(openat64, "openat64");
    FIND(open_2, "__open_2");
    FIND(open64_2, "__open64_2");
    FIND(openat_2, "__openat_2");
    FIND(openat64_2, "__openat64_2");
    FIND(creat, "creat");
    FIND(creat64, "creat64");
    FIND(close, "close");
    FIND(mkstemp, "mkstemp");
    FIND(mkstemp64, "mkstemp64");
    FIND(mkostemp, "mkostemp");
    FIND(mkostemp64, "mkostemp64");
    FIND(mkstemps, "mkstemps");
    FIND(mkstemps64, "mkstemps64");
    FIND(mkostemps, "mkostemps");
    FIND(mkostemps64, "mkostemps64");
#undef FIND
    __atomic_store_n(&resolved, 1, __ATOMIC_RELEASE);
}

/* ---- text without the C library's formatting ---------------------------------------------- */

static size_t appendText(char* out, size_t at, size_t capacity, const char* text) {
    while (*text && at + 1 < capacity) out[at++] = *text++;
    out[at] = 0;
    return at;
}

static size_t appendNumber(char* out, size_t at, size_t capacity, uint64_t value) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n && at + 1 < capacity) out[at++] = digits[--n];
    out[at] = 0;
    return at;
}

/* ---- paths ---------------------------------------------------------------------------------- */

/* The path the descriptor names, or 0. */
static int descriptorPath(int fd, char* out, size_t capacity) {
    char link[40];
    size_t at = appendText(link, 0, sizeof link, "/proc/self/fd/");
    appendNumber(link, at, sizeof link, (uint64_t)fd);
    const ssize_t n = readlink(link, out, capacity - 1);
    if (n <= 0) return 0;
    out[n] = 0;
    return 1;
}

static int underRoot(const char* path) {
    if (!enabled) return 0;
    if (logPath[0] && strcmp(path, logPath) == 0) return 0;
    if (rootLength == 1) return path[0] == '/';
    return strncmp(path, root, rootLength) == 0 && (path[rootLength] == 0 || path[rootLength] == '/');
}

/* The resolved path of `path` taken relative to `directoryFd`, its last
 * component not followed; 0 when its directory cannot be opened. */
static int resolvePathAt(int directoryFd, const char* path, char* out, size_t capacity) {
    char copy[PATH_BYTES];
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof copy) return 0;
    memcpy(copy, path, length + 1);
    while (length > 1 && copy[length - 1] == '/') copy[--length] = 0;
    char* slash = strrchr(copy, '/');
    const char* base;
    const char* directory;
    if (!slash) {
        directory = ".";
        base = copy;
    } else if (slash == copy) {
        directory = "/";
        base = copy + 1;
    } else {
        *slash = 0;
        directory = copy;
        base = slash + 1;
    }
    const int fd = real.openat(directoryFd, directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int found = descriptorPath(fd, out, capacity);
    real.close(fd);
    if (!found) return 0;
    size_t at = strlen(out);
    if (*base && strcmp(base, ".") != 0) {
        if (!(at == 1 && out[0] == '/')) at = appendText(out, at, capacity, "/");
        appendText(out, at, capacity, base);
    }
    return 1;
}

/* ---- descriptors ---------------------------------------------------------------------------- */

static void noteDescriptor(int fd) {
    if (fd < 0 || fd >= TRACKED_DESCRIPTORS) return;
    unsigned char state = 0;
    if (enabled && fd != logFd) {
        char path[PATH_BYTES];
        if (descriptorPath(fd, path, sizeof path) && underRoot(path)) state = fdMarked;
    }
    __atomic_store_n(&fdState[fd], state, __ATOMIC_RELEASE);
}

/* Whether the descriptor is eligible now; its path into `path`. */
static int eligibleDescriptor(int fd, char* path, size_t capacity) {
    if (!enabled || fd < 0 || fd >= TRACKED_DESCRIPTORS || fd == logFd) return 0;
    if (!(LOAD(&fdState[fd]) & fdMarked)) return 0;
    if (descriptorPath(fd, path, capacity) && underRoot(path)) return 1;
    __atomic_store_n(&fdState[fd], 0, __ATOMIC_RELEASE);
    return 0;
}

/* ---- the draw ------------------------------------------------------------------------------- */

static uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

/* Numbers the operation; nonzero (a draw for the fault's details) when it fails. */
static uint64_t drawFault(unsigned kind) {
    const uint64_t index = __atomic_fetch_add(&operations, 1, __ATOMIC_RELAXED);
    if (!(kinds & kind) || index < skip) return 0;
    const uint64_t draw = mix(seed ^ mix(index));
    if (!thresholdAll && draw >= threshold) return 0;
    return mix(draw) | 1;
}

static void logFault(const char* op, int error, const char* path) {
    if (logFd < 0) return;
    char line[PATH_BYTES + 96];
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    size_t at = appendNumber(line, 0, sizeof line, (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec);
    at = appendText(line, at, sizeof line, " ");
    at = appendText(line, at, sizeof line, op);
    at = appendText(line, at, sizeof line, " ");
    at = appendNumber(line, at, sizeof line, (uint64_t)error);
    at = appendText(line, at, sizeof line, " ");
    at = appendText(line, at, sizeof line, path);
    at = appendText(line, at, sizeof line, "\n");
    const int saved = errno;
    (void)real.write(logFd, line, at);
    errno = saved;
}

static int fail(const char* op, int error, const char* path) {
    logFault(op, error, path);
    errno = error;
    return -1;
}

/* For a write of `count` bytes: 0 to write normally, -1 to fail at once
 * (errno set), or the length of a short write to make. */
static ssize_t writeDecision(int fd, const char* op, size_t count) {
    char path[PATH_BYTES];
    if (!eligibleDescriptor(fd, path, sizeof path)) return 0;
    const unsigned char state = __atomic_fetch_and(&fdState[fd], (unsigned char)~fdShortWritten, __ATOMIC_ACQ_REL);
    if ((state & fdShortWritten) && (kinds & kindEnospc)) {
        __atomic_fetch_add(&operations, 1, __ATOMIC_RELAXED);
        return fail(op, ENOSPC, path);
    }
    const uint64_t details = drawFault(kindEnospc);
    if (!details) return 0;
    if (count > 1 && (details & 2)) {
        __atomic_fetch_or(&fdState[fd], fdShortWritten, __ATOMIC_ACQ_REL);
        return (ssize_t)(1 + (details >> 8) % (count - 1));
    }
    return fail(op, ENOSPC, path);
}

static void unmarkShortWrite(int fd) {
    __atomic_fetch_and(&fdState[fd], (unsigned char)~fdShortWritten, __ATOMIC_ACQ_REL);
}

/* ---- set-up --------------------------------------------------------------------------------- */

/* The root as an absolute resolved path, the part that does not exist yet
 * (a directory the program will make) appended as written. */
static int resolveRoot(const char* given) {
    char absolute[PATH_BYTES];
    if (given[0] == '/') {
        if (strlen(given) >= sizeof absolute) return 0;
        strcpy(absolute, given);
    } else {
        if (!getcwd(absolute, sizeof absolute)) return 0;
        size_t at = appendText(absolute, strlen(absolute), sizeof absolute, "/");
        if (appendText(absolute, at, sizeof absolute, given) >= sizeof absolute - 1) return 0;
    }
    /* Lexically: no ".", "..", or repeated slashes. */
    char clean[PATH_BYTES] = "";
    size_t length = 0;
    for (const char* p = absolute; *p;) {
        while (*p == '/') ++p;
        const char* end = p;
        while (*end && *end != '/') ++end;
        const size_t n = (size_t)(end - p);
        if (n == 0 || (n == 1 && p[0] == '.')) {
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            while (length > 0 && clean[length - 1] != '/') --length;
            if (length > 0) --length;
            clean[length] = 0;
        } else {
            if (length + 1 + n >= sizeof clean) return 0;
            clean[length++] = '/';
            memcpy(clean + length, p, n);
            length += n;
            clean[length] = 0;
        }
        p = end;
    }
    if (length == 0) strcpy(clean, "/");
    /* The longest existing ancestor, resolved. */
    char head[PATH_BYTES];
    strcpy(head, clean);
    size_t cut = strlen(head);
    while (1) {
        char resolvedHead[PATH_BYTES];
        if (realpath(head, resolvedHead)) {
            size_t at = appendText(root, 0, sizeof root, resolvedHead);
            const char* rest = clean + cut;
            if (*rest) {
                if (at == 1) at = 0;
                appendText(root, at, sizeof root, rest);
            }
            rootLength = strlen(root);
            return 1;
        }
        while (cut > 0 && head[cut - 1] != '/') --cut;
        if (cut <= 1) return 0;
        head[--cut] = 0;
    }
}

static void parseKinds(const char* text) {
    kinds = 0;
    while (*text) {
        const char* end = strchr(text, ',');
        const size_t n = end ? (size_t)(end - text) : strlen(text);
        if (n == 6 && strncmp(text, "enospc", 6) == 0) kinds |= kindEnospc;
        if (n == 5 && strncmp(text, "fsync", 5) == 0) kinds |= kindFsync;
        if (n == 6 && strncmp(text, "rename", 6) == 0) kinds |= kindRename;
        text += n;
        if (*text == ',') ++text;
    }
}

/* A line on standard error: "capture-chaos-faults: <what><detail>", which
 * the runner reads from a launch's log to see that the library took. */
static void say(const char* what, const char* detail) {
    char line[PATH_BYTES + 96];
    size_t at = appendText(line, 0, sizeof line, "capture-chaos-faults: ");
    at = appendText(line, at, sizeof line, what);
    at = appendText(line, at, sizeof line, detail);
    at = appendText(line, at, sizeof line, "\n");
    const int saved = errno;
    (void)real.write(STDERR_FILENO, line, at);
    errno = saved;
}

/* The mark that this is the fault library, which the runner looks for
 * before it preloads it: the form of the log it writes. */
EXPORT const char capture_chaos_faults_log_format[] = "<CLOCK_MONOTONIC ns> <op> <errno number> <path>";

__attribute__((constructor)) static void startFaults(void) {
    resolveReal();
    const char* rootText = getenv("CAPTURE_CHAOS_FAULT_ROOT");
    if (!rootText || !*rootText || !resolveRoot(rootText)) return;
    const char* text = getenv("CAPTURE_CHAOS_FAULT_SEED");
    seed = text ? strtoull(text, NULL, 10) : 0;
    text = getenv("CAPTURE_CHAOS_FAULT_RATE");
    const double rate = text ? strtod(text, NULL) : 0.0;
    if (rate >= 1.0) {
        thresholdAll = 1;
    } else if (rate > 0.0) {
        threshold = (uint64_t)(rate * 18446744073709551616.0);
    }
    text = getenv("CAPTURE_CHAOS_FAULT_SKIP");
    skip = text ? strtoull(text, NULL, 10) : 0;
    text = getenv("CAPTURE_CHAOS_FAULT_KINDS");
    if (text) {
        parseKinds(text);
    } else {
        kinds = kindEnospc | kindFsync | kindRename;
    }
    text = getenv("CAPTURE_CHAOS_FAULT_LOG");
    if (text && *text) {
        /* Never through a link: a symbolic one is not followed, a file with
         * another name (a hard link) is not written. Without the log the
         * faults would go unreported: the library stays off. */
        logFd = real.open(text, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
        struct stat info;
        if (logFd >= 0 && (fstat(logFd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)) {
            real.close(logFd);
            logFd = -1;
        }
        if (logFd < 0) {
            say("off: the fault log is not a file of its own: ", text);
            return;
        }
        if (!descriptorPath(logFd, logPath, sizeof logPath)) logPath[0] = 0;
    }
    enabled = 1;
    say("on, under ", root);
}

/* ---- writes --------------------------------------------------------------------------------- */

EXPORT ssize_t write(int fd, const void* buffer, size_t count) {
    resolveReal();
    const ssize_t decision = writeDecision(fd, "write", count);
    if (decision < 0) return -1;
    if (decision == 0) return real.write(fd, buffer, count);
    const ssize_t n = real.write(fd, buffer, (size_t)decision);
    if (n <= 0) unmarkShortWrite(fd);
    return n;
}

EXPORT ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    resolveReal();
    const ssize_t decision = writeDecision(fd, "pwrite", count);
    if (decision < 0) return -1;
    if (decision == 0) return real.pwrite(fd, buffer, count, offset);
    const ssize_t n = real.pwrite(fd, buffer, (size_t)decision, offset);
    if (n <= 0) unmarkShortWrite(fd);
    return n;
}

EXPORT ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    resolveReal();
    const ssize_t decision = writeDecision(fd, "pwrite64", count);
    if (decision < 0) return -1;
    if (decision == 0) return real.pwrite64(fd, buffer, count, offset);
    const ssize_t n = real.pwrite64(fd, buffer, (size_t)decision, offset);
    if (n <= 0) unmarkShortWrite(fd);
    return n;
}

#define SHORT_IOVECS 64

EXPORT ssize_t writev(int fd, const struct iovec* vectors, int count) {
    resolveReal();
    size_t total = 0;
    for (int i = 0; i < count && vectors; ++i) total += vectors[i].iov_len;
    /* A short write of many pieces is made as a failure at once. */
    const ssize_t decision = writeDecision(fd, "writev", count <= SHORT_IOVECS ? total : 1);
    if (decision < 0) return -1;
    if (decision == 0) return real.writev(fd, vectors, count);
    struct iovec partial[SHORT_IOVECS];
    size_t left = (size_t)decision;
    int pieces = 0;
    for (int i = 0; i < count && left > 0; ++i) {
        partial[pieces] = vectors[i];
        if (partial[pieces].iov_len > left) partial[pieces].iov_len = left;
        left -= partial[pieces].iov_len;
        ++pieces;
    }
    const ssize_t n = real.writev(fd, partial, pieces);
    if (n <= 0) unmarkShortWrite(fd);
    return n;
}

/* ---- forced writes -------------------------------------------------------------------------- */

static int syncFault(int fd, const char* op) {
    char path[PATH_BYTES];
    if (!eligibleDescriptor(fd, path, sizeof path)) return 0;
    if (!drawFault(kindFsync)) return 0;
    fail(op, EIO, path);
    return 1;
}

EXPORT int fsync(int fd) {
    resolveReal();
    if (syncFault(fd, "fsync")) return -1;
    return real.fsync(fd);
}

EXPORT int fdatasync(int fd) {
    resolveReal();
    if (syncFault(fd, "fdatasync")) return -1;
    return real.fdatasync(fd);
}

/* ---- renames -------------------------------------------------------------------------------- */

static int renameFault(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath, const char* op) {
    if (!enabled || !oldPath || !newPath) return 0;
    const int saved = errno;
    char from[PATH_BYTES];
    char to[PATH_BYTES];
    const int oldUnder = resolvePathAt(oldDirectory, oldPath, from, sizeof from) && underRoot(from);
    const int newUnder = resolvePathAt(newDirectory, newPath, to, sizeof to) && underRoot(to);
    errno = saved;
    if (!oldUnder && !newUnder) return 0;
    const uint64_t details = drawFault(kindRename);
    if (!details) return 0;
    fail(op, (details & 2) ? ENOSPC : EIO, newUnder ? to : from);
    return 1;
}

EXPORT int rename(const char* oldPath, const char* newPath) {
    resolveReal();
    if (renameFault(AT_FDCWD, oldPath, AT_FDCWD, newPath, "rename")) return -1;
    return real.rename(oldPath, newPath);
}

EXPORT int renameat(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath) {
    resolveReal();
    if (renameFault(oldDirectory, oldPath, newDirectory, newPath, "renameat")) return -1;
    return real.renameat(oldDirectory, oldPath, newDirectory, newPath);
}

EXPORT int renameat2(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath, unsigned int flags) {
    resolveReal();
    if (!real.renameat2) {
        errno = ENOSYS;
        return -1;
    }
    if (renameFault(oldDirectory, oldPath, newDirectory, newPath, "renameat2")) return -1;
    return real.renameat2(oldDirectory, oldPath, newDirectory, newPath, flags);
}

/* ---- descriptors made ----------------------------------------------------------------------- */

static int noted(int fd) {
    if (fd >= 0 && enabled) {
        const int saved = errno;
        noteDescriptor(fd);
        errno = saved;
    } else if (fd >= 0 && fd < TRACKED_DESCRIPTORS) {
        __atomic_store_n(&fdState[fd], 0, __ATOMIC_RELEASE);
    }
    return fd;
}

static int needsMode(int flags) { return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE; }

EXPORT int open(const char* path, int flags, ...) {
    resolveReal();
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    return noted(real.open(path, flags, mode));
}

EXPORT int open64(const char* path, int flags, ...) {
    resolveReal();
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    return noted(real.open64(path, flags, mode));
}

EXPORT int openat(int directory, const char* path, int flags, ...) {
    resolveReal();
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    return noted(real.openat(directory, path, flags, mode));
}

EXPORT int openat64(int directory, const char* path, int flags, ...) {
    resolveReal();
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    return noted(real.openat64(directory, path, flags, mode));
}

EXPORT int __open_2(const char* path, int flags) {
    resolveReal();
    return noted(real.open_2(path, flags));
}

EXPORT int __open64_2(const char* path, int flags) {
    resolveReal();
    return noted(real.open64_2(path, flags));
}

EXPORT int __openat_2(int directory, const char* path, int flags) {
    resolveReal();
    return noted(real.openat_2(directory, path, flags));
}

EXPORT int __openat64_2(int directory, const char* path, int flags) {
    resolveReal();
    return noted(real.openat64_2(directory, path, flags));
}

EXPORT int creat(const char* path, mode_t mode) {
    resolveReal();
    return noted(real.creat(path, mode));
}

EXPORT int creat64(const char* path, mode_t mode) {
    resolveReal();
    return noted(real.creat64(path, mode));
}

EXPORT int mkstemp(char* pattern) {
    resolveReal();
    return noted(real.mkstemp(pattern));
}

EXPORT int mkstemp64(char* pattern) {
    resolveReal();
    return noted(real.mkstemp64(pattern));
}

EXPORT int mkostemp(char* pattern, int flags) {
    resolveReal();
    return noted(real.mkostemp(pattern, flags));
}

EXPORT int mkostemp64(char* pattern, int flags) {
    resolveReal();
    return noted(real.mkostemp64(pattern, flags));
}

EXPORT int mkstemps(char* pattern, int suffixLength) {
    resolveReal();
    return noted(real.mkstemps(pattern, suffixLength));
}

EXPORT int mkstemps64(char* pattern, int suffixLength) {
    resolveReal();
    return noted(real.mkstemps64(pattern, suffixLength));
}

EXPORT int mkostemps(char* pattern, int suffixLength, int flags) {
    resolveReal();
    return noted(real.mkostemps(pattern, suffixLength, flags));
}

EXPORT int mkostemps64(char* pattern, int suffixLength, int flags) {
    resolveReal();
    return noted(real.mkostemps64(pattern, suffixLength, flags));
}

EXPORT int close(int fd) {
    resolveReal();
    if (fd >= 0 && fd < TRACKED_DESCRIPTORS) __atomic_store_n(&fdState[fd], 0, __ATOMIC_RELEASE);
    return real.close(fd);
}
