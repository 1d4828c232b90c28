// The tool started with this program as its debugger, so that every exception it raises is
// seen here: a handled one as a first chance, a crash as a second chance.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

// One exception as the debugger saw it, taken while the tool stood still at it.
struct SeenException {
    DWORD code;
    int firstChance;
    int inImage; // raised by an instruction of tolvar.exe's own image
    // For an access violation or an in-page error: 0 a read, 1 a write, 8 an execution, and
    // the address it names; -1 and 0 for other exceptions.
    long access;
    ULONG_PTR address;
    // When that address lies in a view of a mapped file: the file's name as the system gives
    // it, and the address's offset from the start of the view.
    std::wstring mappedFile;
    uint64_t offset;
};

struct DebugRun {
    HANDLE output; // hStdOutput for the tool
    HANDLE thread; // runs the debug loop; debug events go to the thread that started the tool
    HANDLE started;
    int startOk;
    PROCESS_INFORMATION process;     // valid once `started` is set and startOk
    std::vector<std::string> trace;  // one line per exception, in order
    std::vector<SeenException> seen; // the first exceptions, in order
    unsigned firstChance;
    unsigned secondChance;
    int exited;
    DWORD exitCode;
};

// Starts the tool with STARTF_USESTDHANDLES and `output` as its debuggee. Returns 1 once it runs.
int StartDebugged(DebugRun *run, HANDLE output);
// Waits up to `timeoutMs` for the tool to end (terminating it otherwise) and for the debug loop
// to finish. Returns the exit code, -1 when it had to be terminated.
long FinishDebugged(DebugRun *run, DWORD timeoutMs);
