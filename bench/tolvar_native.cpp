// The export core on Linux, for comparing it with other tools: maps FILE and writes it to
// standard output with the same write rules as the tool.   tolvar-native FILE [--from-end]
// tolvar-native --walk prints which build of the reversed walk this processor gets.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "emit.h"
#include "reversed.h"

static int WriteToFd(void *target, const unsigned char *bytes, uint32_t count, uint32_t *written)
{
    ssize_t done;
    do
        done = write(*(int *)target, bytes, count);
    while (done < 0 && errno == EINTR);
    if (done < 0)
        return 0;
    *written = (uint32_t)done;
    return 1;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--walk") == 0) {
        printf("%s\n", CpuHasAvx2() ? "AVX2" : "SSE2");
        return 0;
    }
    if (argc < 2 || (argc == 3 && strcmp(argv[2], "--from-end") != 0) || argc > 3) {
        fprintf(stderr, "usage: tolvar-native FILE [--from-end] | --walk\n");
        return 2;
    }
    int reversed = argc == 3;
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "tolvar-native: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
        fprintf(stderr, "tolvar-native: cannot map %s: not a non-empty file\n", argv[1]);
        return 1;
    }
    void *view = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED) {
        fprintf(stderr, "tolvar-native: cannot map %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    int out = 1;
    ExportSink sink = {};
    sink.write = WriteToFd;
    sink.target = &out;
    static unsigned char gather[EXPORT_BLOCK_SIZE];
    if (reversed)
        EmitReversed(&sink, (const unsigned char *)view, (uint64_t)st.st_size, gather);
    else
        EmitForward(&sink, (const unsigned char *)view, (uint64_t)st.st_size);
    EmitLineEnd(&sink);
    munmap(view, (size_t)st.st_size);
    close(fd);
    return 0;
}
