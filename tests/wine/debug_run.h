// The tool started with this program as its debugger, so that every exception it raises is
// seen here: a handled one as a first chance, a crash as a second chance.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct DebugRun {
    HANDLE output; // hStdOutput for the tool
    HANDLE thread; // runs the debug loop; debug events go to the thread that started the tool
    HANDLE started;
    int startOk;
    PROCESS_INFORMATION process;    // valid once `started` is set and startOk
    std::vector<std::string> trace; // one line per exception, in order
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
