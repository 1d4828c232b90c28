// What the Windows test programs share: a message-mode pipe that records every write it
// receives as one message, and scratch files in a folder of the test's own.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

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

// A new empty folder for this run's files, ending in a backslash.
std::wstring ScratchFolder(const wchar_t *tag);
int WriteWholeFile(const std::wstring &path, const std::string &bytes);
std::string Narrow(const std::wstring &text);
