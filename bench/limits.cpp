// The machine's own limits for the comparison: how fast a mapped file can be read with SSE2,
// copied out of a fresh mapping, and how fast 8192-byte writes from memory leave through
// standard output.
//   tolvar-limits scan FILE     prints MB/s of reading the mapped file
//   tolvar-limits copy FILE     maps FILE afresh and copies it in 8192-byte pieces into one
//                               8192-byte buffer (page faults included; time the process)
//   tolvar-limits write BYTES   writes BYTES from memory in 8192-byte writes to stdout
//   tolvar-limits gen KIND BYTES  writes seeded test text: short, typical, long or flat
#include <emmintrin.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char **argv)
{
    if (argc == 3 && !strcmp(argv[1], "scan")) {
        int fd = open(argv[2], O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 64)
            return 1;
        const unsigned char *view =
            (const unsigned char *)mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        double start = Now();
        __m128i acc = _mm_setzero_si128();
        const __m128i lf = _mm_set1_epi8('\n');
        for (off_t i = 0; i + 64 <= st.st_size; i += 64) {
            __m128i a = _mm_loadu_si128((const __m128i *)(view + i));
            __m128i b = _mm_loadu_si128((const __m128i *)(view + i + 16));
            __m128i c = _mm_loadu_si128((const __m128i *)(view + i + 32));
            __m128i d = _mm_loadu_si128((const __m128i *)(view + i + 48));
            acc = _mm_sub_epi8(
                acc, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, lf)),
                                  _mm_or_si128(_mm_cmpeq_epi8(c, lf), _mm_cmpeq_epi8(d, lf))));
        }
        double seconds = Now() - start;
        volatile int sink = _mm_movemask_epi8(acc);
        (void)sink;
        printf("%.0f\n", st.st_size / seconds / 1e6);
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "copy")) {
        int fd = open(argv[2], O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0)
            return 1;
        const unsigned char *view =
            (const unsigned char *)mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (view == MAP_FAILED)
            return 1;
        static unsigned char block[8192];
        for (off_t at = 0; at < st.st_size; at += 8192) {
            off_t n = st.st_size - at < 8192 ? st.st_size - at : 8192;
            memcpy(block, view + at, (size_t)n);
            // Keeps every copy: the buffer counts as read before the next one.
            __asm__ volatile("" : : "r"(block) : "memory");
        }
        munmap((void *)view, st.st_size);
        close(fd);
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "write")) {
        long long total = atoll(argv[2]);
        static char block[8192];
        memset(block, 'x', sizeof block);
        while (total > 0) {
            ssize_t n = write(1, block, total < 8192 ? total : 8192);
            if (n <= 0)
                return 1;
            total -= n;
        }
        return 0;
    }
    if (argc == 4 && !strcmp(argv[1], "gen")) {
        // Lines of random length around a mean, letters only, from a fixed seed.
        const char *kind = argv[2];
        long long total = atoll(argv[3]);
        long mean = !strcmp(kind, "short") ? 7 : !strcmp(kind, "typical") ? 78 : 65536;
        int flat = !strcmp(kind, "flat"), crlf = !strcmp(kind, "typical");
        unsigned long long state = 0x9E3779B97F4A7C15ull;
        static char out[1 << 20];
        size_t used = 0;
        long left = 0;
        for (long long i = 0; i < total; i++) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            char c = (char)('a' + state % 26);
            if (!flat && left-- <= 0) {
                left = mean / 2 + (long)((state >> 8) % (unsigned long long)(mean + 1));
                if (crlf && i + 1 < total)
                    out[used++] = '\r', i++;
                c = '\n';
            }
            out[used++] = c;
            if (used >= sizeof out - 2) {
                fwrite(out, 1, used, stdout);
                used = 0;
            }
        }
        fwrite(out, 1, used, stdout);
        return 0;
    }
    fprintf(stderr, "usage: tolvar-limits scan FILE | copy FILE | write BYTES | gen KIND BYTES\n");
    return 2;
}
