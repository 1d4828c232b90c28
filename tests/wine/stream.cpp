// A paced pipe reader that checks the bytes as they arrive.
#include "stream.h"

#include <stdio.h>

#include "capture.h"

uint64_t ExpectedSize(const std::vector<Piece> &expected)
{
    uint64_t size = 0;
    for (const Piece &piece : expected)
        size += piece.bytes.size() + piece.zeros;
    return size;
}

void StartMatch(Matcher *match, const std::vector<Piece> *expected)
{
    *match = Matcher{};
    match->expected = expected;
}

void Feed(Matcher *match, const char *bytes, size_t count)
{
    const std::vector<Piece> &expected = *match->expected;
    while (count > 0 && !match->diverged) {
        if (match->piece == expected.size()) {
            match->diverged = 1;
            return;
        }
        const Piece &piece = expected[match->piece];
        uint64_t size = piece.bytes.size() + piece.zeros;
        if (match->within == size) {
            match->piece++;
            match->within = 0;
            continue;
        }
        uint64_t n = size - match->within < count ? size - match->within : count;
        for (uint64_t i = 0; i < n; i++) {
            uint64_t at = match->within + i;
            char want = at < piece.bytes.size() ? piece.bytes[at] : 0;
            if (bytes[i] != want) {
                match->diverged = 1;
                match->matched += i;
                return;
            }
        }
        match->within += n;
        match->matched += n;
        bytes += n;
        count -= n;
    }
}

int MatchedWhole(const Matcher &match)
{
    return !match.diverged && match.matched == ExpectedSize(*match.expected);
}

static DWORD WINAPI ReadPaced(void *param)
{
    Stream *stream = (Stream *)param;
    std::vector<char> buffer(stream->pace.chunk);
    if (stream->pace.firstDelayMs)
        Sleep(stream->pace.firstDelayMs);
    for (unsigned reads = 1;; reads++) {
        DWORD got = 0;
        // A message longer than the chunk comes in parts, all but the last with ERROR_MORE_DATA.
        BOOL whole = ReadFile(stream->readEnd, buffer.data(), stream->pace.chunk, &got, NULL);
        if ((!whole && GetLastError() != ERROR_MORE_DATA) || got == 0)
            break;
        stream->messages += whole != 0;
        Feed(&stream->match, buffer.data(), got);
        if (stream->kept)
            stream->kept->append(buffer.data(), got);
        stream->received += got;
        if (stream->held && WaitForSingleObject(stream->held, 0) == WAIT_TIMEOUT &&
            stream->received >= stream->pace.holdAfter) {
            SetEvent(stream->held);
            WaitForSingleObject(stream->resume, INFINITE);
        }
        if (stream->pace.quitAfter && stream->received >= stream->pace.quitAfter) {
            stream->quit = 1;
            break;
        }
        if (stream->pace.pauseMs)
            Sleep(stream->pace.pauseMs);
        if (stream->pace.longPauseMs && reads % 64 == 0)
            Sleep(stream->pace.longPauseMs);
    }
    CloseHandle(stream->readEnd);
    stream->readEnd = NULL;
    return 0;
}

static int StartReader(Stream *stream, const std::vector<Piece> *expected, Pace pace)
{
    stream->pace = pace;
    StartMatch(&stream->match, expected);
    if (pace.holdAfter) {
        stream->held = CreateEventW(NULL, TRUE, FALSE, NULL);
        stream->resume = CreateEventW(NULL, TRUE, FALSE, NULL);
    }
    stream->thread = CreateThread(NULL, 0, ReadPaced, stream, 0, NULL);
    return stream->thread != NULL;
}

int OpenStream(Stream *stream, const std::vector<Piece> *expected, Pace pace, std::string *kept)
{
    *stream = Stream{};
    stream->kept = kept;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    if (!CreatePipe(&stream->readEnd, &stream->writeEnd, &inherit, 0))
        return 0;
    SetHandleInformation(stream->readEnd, HANDLE_FLAG_INHERIT, 0);
    return StartReader(stream, expected, pace);
}

int OpenNonBlockingStream(Stream *stream, const std::vector<Piece> *expected, Pace pace,
                          int messages)
{
    *stream = Stream{};
    wchar_t name[64];
    swprintf(name, 64, L"\\\\.\\pipe\\tolvar-nowait-%lu-%lu", GetCurrentProcessId(),
             GetTickCount());
    const DWORD type =
        messages ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
    stream->readEnd =
        CreateNamedPipeW(name, PIPE_ACCESS_INBOUND, type | PIPE_WAIT, 1, 4096, 4096, 0, NULL);
    if (stream->readEnd == INVALID_HANDLE_VALUE)
        return 0;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    // FILE_WRITE_ATTRIBUTES, without which the end's mode cannot be set.
    stream->writeEnd = CreateFileW(name, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, &inherit,
                                   OPEN_EXISTING, 0, NULL);
    DWORD mode = (messages ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE) | PIPE_NOWAIT;
    if (stream->writeEnd == INVALID_HANDLE_VALUE ||
        !SetNamedPipeHandleState(stream->writeEnd, &mode, NULL, NULL)) {
        CloseHandle(stream->readEnd);
        return 0;
    }
    return StartReader(stream, expected, pace);
}

void ResumeStream(Stream *stream)
{
    if (stream->resume)
        SetEvent(stream->resume);
}

int FinishStream(Stream *stream, DWORD timeoutMs)
{
    // A reader still held would never see the end.
    ResumeStream(stream);
    if (stream->writeEnd != NULL) {
        CloseHandle(stream->writeEnd);
        stream->writeEnd = NULL;
    }
    int ended = JoinReader(stream->thread, timeoutMs);
    if (stream->held) {
        CloseHandle(stream->held);
        CloseHandle(stream->resume);
        stream->held = stream->resume = NULL;
    }
    return ended;
}
