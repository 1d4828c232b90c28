// The tool's output as a caller sees it: a byte pipe from CreatePipe, read by a thread at a
// chosen pace and compared on the fly with what should arrive. The expected bytes may hold
// runs of zeros too long to keep in memory (a sparse file of several GiB).
#pragma once

#include <windows.h>

#include <stdint.h>
#include <string>
#include <vector>

// One stretch of the expected output: `bytes`, then `zeros` zero bytes.
struct Piece {
    std::string bytes;
    uint64_t zeros;
};

// How far received bytes agree with the expected ones.
struct Matcher {
    const std::vector<Piece> *expected;
    size_t piece;
    uint64_t within;  // offset inside the current piece
    uint64_t matched; // bytes that agreed, from the start
    int diverged;     // a byte differed, or more arrived than expected
};

uint64_t ExpectedSize(const std::vector<Piece> &expected);
void StartMatch(Matcher *match, const std::vector<Piece> *expected);
void Feed(Matcher *match, const char *bytes, size_t count);
// Every expected byte arrived and nothing else.
int MatchedWhole(const Matcher &match);

struct Pace {
    DWORD chunk;        // bytes asked for by each read
    DWORD pauseMs;      // sleep after each read
    DWORD longPauseMs;  // and after every 64 reads, this much more
    uint64_t quitAfter; // close the read end once this many bytes arrived; 0 = read to the end
    uint64_t holdAfter; // once this many bytes arrived, stop reading until ResumeStream; 0 = never
    DWORD firstDelayMs; // sleep before the first read
};

struct Stream {
    HANDLE readEnd;
    HANDLE writeEnd; // inheritable, for the tool
    HANDLE thread;
    Pace pace;
    Matcher match;
    uint64_t received;
    int quit;    // the reader closed its end on purpose
    HANDLE held; // set when a reader with holdAfter stops reading
    HANDLE resume;
    std::string *kept; // when set, every byte received is appended here too
    uint64_t messages; // of a message-mode pipe: the messages read whole, one per write
};

// Creates the pipe with the default buffer size, as a plain caller does, and starts the reader.
// With `kept`, the reader also keeps what arrived, for output that can only be checked once
// the run is over.
int OpenStream(Stream *stream, const std::vector<Piece> *expected, Pace pace,
               std::string *kept = NULL);
// The same over a pipe of 4 KiB whose write end is non-blocking (PIPE_NOWAIT): a write that
// does not fit takes nothing and reports success with 0 bytes written. With `messages`, the
// pipe is in message mode, so that each write that went through arrives as one message.
int OpenNonBlockingStream(Stream *stream, const std::vector<Piece> *expected, Pace pace,
                          int messages = 0);
// Lets a held reader go on.
void ResumeStream(Stream *stream);
// Closes our write end (if still open) and waits up to `timeoutMs` for the reader to finish.
int FinishStream(Stream *stream, DWORD timeoutMs);
