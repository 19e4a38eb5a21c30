/* Preloaded into tandrel by the tests: makes the n-th write, close or rename
 * of an output file fail, as a full or failing disk would.
 *
 *   TANDREL_FAULT_OP     write | close | rename | stall (the n-th write
 *                        never returns: a disk that hangs, to be interrupted)
 *   TANDREL_FAULT_N      which call fails (1 = the first); 0 = none
 *   TANDREL_FAULT_ERRNO  the error number it fails with (default ENOSPC)
 *   TANDREL_FAULT_LOG    file that receives "calls=C injected=I" at exit
 *
 * Only descriptors above 2 that are open for writing count, so reading the
 * frames and reporting the error on stderr are never disturbed. glibc's stdio
 * reaches write and close through internal aliases that preloading cannot
 * replace, so streams opened for writing with fdopen or fopen are rebuilt
 * with fopencookie on top of the write and close below: the faults reach
 * stdio, and every library writing through it, exactly as a failing system
 * call would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum op { OP_NONE, OP_WRITE, OP_CLOSE, OP_RENAME, OP_STALL };

static enum op faultOp = OP_NONE;
static long faultAt = 0;
static int faultErrno = ENOSPC;
static long calls = 0;
static long injected = 0;

static ssize_t (*realWrite)(int, const void*, size_t);
static int (*realClose)(int);
static int (*realRename)(const char*, const char*);
static int (*realRenameat2)(int, const char*, int, const char*, unsigned int);
static FILE* (*realFopen)(const char*, const char*);
static FILE* (*realFdopen)(int, const char*);

__attribute__((constructor)) static void setUp(void) {
    /* POSIX's way of turning dlsym's object pointer into a function pointer. */
    *(void**)&realWrite = dlsym(RTLD_NEXT, "write");
    *(void**)&realClose = dlsym(RTLD_NEXT, "close");
    *(void**)&realRename = dlsym(RTLD_NEXT, "rename");
    *(void**)&realRenameat2 = dlsym(RTLD_NEXT, "renameat2");
    *(void**)&realFopen = dlsym(RTLD_NEXT, "fopen");
    *(void**)&realFdopen = dlsym(RTLD_NEXT, "fdopen");
    const char* op = getenv("TANDREL_FAULT_OP");
    if (op && strcmp(op, "write") == 0) faultOp = OP_WRITE;
    if (op && strcmp(op, "close") == 0) faultOp = OP_CLOSE;
    if (op && strcmp(op, "rename") == 0) faultOp = OP_RENAME;
    if (op && strcmp(op, "stall") == 0) faultOp = OP_STALL;
    const char* n = getenv("TANDREL_FAULT_N");
    if (n) faultAt = atol(n);
    const char* number = getenv("TANDREL_FAULT_ERRNO");
    if (number) faultErrno = atoi(number);
}

/* _exit skips destructors: the log is written at every counted call. */
static void writeLog(void) {
    const char* path = getenv("TANDREL_FAULT_LOG");
    if (!path) return;
    char line[64];
    const int length = snprintf(line, sizeof line, "calls=%ld injected=%ld\n", calls, injected);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    realWrite(fd, line, (size_t)length);
    realClose(fd);
}

/* Counts one call of `kind`; true when this one must fail. */
static int shouldFail(enum op kind) {
    if (kind != faultOp) return 0;
    ++calls;
    const int fail = calls == faultAt;
    if (fail) ++injected;
    writeLog();
    return fail;
}

static int isOutput(int fd) {
    if (fd <= 2) return 0;
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

ssize_t write(int fd, const void* data, size_t size) {
    if (isOutput(fd) && shouldFail(OP_STALL)) {
        /* Half of the block reaches the file, then the disk hangs. */
        realWrite(fd, data, size / 2);
        for (;;) pause();
    }
    if (isOutput(fd) && shouldFail(OP_WRITE)) {
        errno = faultErrno;
        return -1;
    }
    return realWrite(fd, data, size);
}

int close(int fd) {
    if (isOutput(fd) && shouldFail(OP_CLOSE)) {
        realClose(fd); /* the descriptor is gone either way, as with EIO */
        errno = faultErrno;
        return -1;
    }
    return realClose(fd);
}

int rename(const char* from, const char* to) {
    if (shouldFail(OP_RENAME)) {
        errno = faultErrno;
        return -1;
    }
    return realRename(from, to);
}

/* Replacing an existing file is an exchange of names: it counts as a rename. */
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    if (shouldFail(OP_RENAME)) {
        errno = faultErrno;
        return -1;
    }
    return realRenameat2(fromDir, from, toDir, to, flags);
}

/* Streams over the write and close above. */
static ssize_t cookieWrite(void* cookie, const char* data, size_t size) {
    const int fd = (int)(intptr_t)cookie;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0) return done > 0 ? (ssize_t)done : -1;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

static ssize_t cookieRead(void* cookie, char* data, size_t size) {
    return read((int)(intptr_t)cookie, data, size);
}

static int cookieSeek(void* cookie, off64_t* offset, int whence) {
    const off64_t at = lseek64((int)(intptr_t)cookie, *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

static int cookieClose(void* cookie) { return close((int)(intptr_t)cookie); }

static FILE* streamOver(int fd, const char* mode) {
    const cookie_io_functions_t functions = {cookieRead, cookieWrite, cookieSeek, cookieClose};
    return fopencookie((void*)(intptr_t)fd, mode, functions);
}

static int writesTo(const char* mode) { return strpbrk(mode, "wa+") != NULL; }

FILE* fdopen(int fd, const char* mode) {
    if (!writesTo(mode)) return realFdopen(fd, mode);
    return streamOver(fd, mode);
}

FILE* fopen(const char* path, const char* mode) {
    if (!writesTo(mode)) return realFopen(path, mode);
    int flags = O_CLOEXEC | (strchr(mode, '+') ? O_RDWR : O_WRONLY);
    if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
    const int fd = open(path, flags, 0666);
    if (fd < 0) return NULL;
    FILE* stream = streamOver(fd, mode);
    if (!stream) realClose(fd);
    return stream;
}

FILE* fopen64(const char* path, const char* mode) { return fopen(path, mode); }
