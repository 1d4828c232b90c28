// What the Windows test programs share: a message-mode pipe that records every write it
// receives as one message, and scratch files in a folder of the test's own.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// Bounds for waits that end as soon as their condition holds: a window appearing, a process
// ending, the output ending. They only cut short a run that hangs, so they leave room for a
// loaded machine with two processors, where Wine can take many seconds to show a window.
#define DIALOG_WAIT_MS 120000
#define END_WAIT_MS 120000

struct Capture {
    HANDLE server;
    HANDLE client; // the write end handed to the code under test
    HANDLE reader;
    std::string bytes;
    std::vector<unsigned> sizes; // one entry per message, so per WriteFile
};

// Creates the pipe and starts its reader; `inheritable` makes the client end inheritable.
int OpenCapture(Capture *capture, int inheritable);
// Closes our client end (if still open) and waits up to `timeoutMs` for the reader to see the
// end of data. Returns 1 when it did.
int FinishCapture(Capture *capture, DWORD timeoutMs);

// Waits up to `timeoutMs` for a reader thread to end, then closes its handle. On a time-out its
// blocked read is cancelled and the thread waited for, so what it reads into can be released.
// Returns 1 when it ended by itself.
int JoinReader(HANDLE thread, DWORD timeoutMs);

// A new empty folder for this run's files, ending in a backslash.
std::wstring ScratchFolder(const wchar_t *tag);
int WriteWholeFile(const std::wstring &path, const std::string &bytes);
std::string Narrow(const std::wstring &text);
