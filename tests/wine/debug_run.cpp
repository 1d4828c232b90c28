// The tool as a debuggee: the debug loop runs on a thread of its own, which starts the tool,
// lets every exception go on to the tool's own handlers and writes each one into a trace.
#include "debug_run.h"

#include <psapi.h>
#include <stdio.h>

#include "launch.h"

// One thread starts the tool under the debug API, answers its debug events until it exits, and
// stores what it saw in the DebugRun. StartDebugged creates that thread and waits for the start
// result. FinishDebugged waits for the process, ends it on a time-out, and joins the thread before
// reading the results. Each exception passes through two helpers here: one makes a readable trace
// line, the other a structured entry. The DebugRun is shared by pointer without a lock, so it must
// stay in place, and its results be left alone, until FinishDebugged returns.
static std::string Describe(const DEBUG_EVENT &event, ULONG_PTR imageBase, ULONG_PTR imageSize)
{
    const EXCEPTION_RECORD &record = event.u.Exception.ExceptionRecord;
    char line[256];
    ULONG_PTR at = (ULONG_PTR)record.ExceptionAddress;
    int n = snprintf(line, sizeof line, "%s chance %08lx at %#llx",
                     event.u.Exception.dwFirstChance ? "first" : "second",
                     (unsigned long)record.ExceptionCode, (unsigned long long)at);
    if (at - imageBase < imageSize)
        n += snprintf(line + n, sizeof line - n, " (tolvar.exe+%#llx)",
                      (unsigned long long)(at - imageBase));
    if ((record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
         record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
        record.NumberParameters >= 2)
        snprintf(line + n, sizeof line - n, ", %s of %#llx",
                 record.ExceptionInformation[0] == 0   ? "read"
                 : record.ExceptionInformation[0] == 1 ? "write"
                                                       : "execution",
                 (unsigned long long)record.ExceptionInformation[1]);
    return line;
}

// SizeOfImage from the headers of the image loaded at `base` in `process`; 0 if unreadable.
static ULONG_PTR ImageSize(HANDLE process, ULONG_PTR base)
{
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    SIZE_T got = 0;
    // The headers lie in the tool's address space, so they are copied out: first the DOS header,
    // then the NT headers at the offset it gives.
    if (!ReadProcessMemory(process, (void *)base, &dos, sizeof dos, &got) ||
        !ReadProcessMemory(process, (void *)(base + dos.e_lfanew), &nt, sizeof nt, &got))
        return 0;
    return nt.OptionalHeader.SizeOfImage;
}

static SeenException Record(HANDLE process, const DEBUG_EVENT &event, ULONG_PTR imageBase,
                            ULONG_PTR imageSize)
{
    const EXCEPTION_RECORD &record = event.u.Exception.ExceptionRecord;
    SeenException seen = {};
    seen.code = record.ExceptionCode;
    seen.firstChance = event.u.Exception.dwFirstChance != 0;
    // One unsigned comparison checks both bounds. With base 0x140000000 and size 0x5000, address
    // 0x140001234 gives 0x1234 and is inside, while an address below the base wraps to a huge
    // value and is outside. A size of 0 matches nothing.
    seen.inImage = (ULONG_PTR)record.ExceptionAddress - imageBase < imageSize;
    // Stays -1 when the exception carries no memory access, since 0 already means a read.
    seen.access = -1;
    if ((record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION &&
         record.ExceptionCode != EXCEPTION_IN_PAGE_ERROR) ||
        record.NumberParameters < 2)
        return seen;
    seen.access = (long)record.ExceptionInformation[0];
    seen.address = record.ExceptionInformation[1];
    MEMORY_BASIC_INFORMATION region;
    // Only addresses inside a mapped file view get a file name and an offset.
    if (VirtualQueryEx(process, (void *)seen.address, &region, sizeof region) == sizeof region &&
        region.Type == MEM_MAPPED) {
        wchar_t name[MAX_PATH * 2];
        DWORD n = GetMappedFileNameW(process, (void *)seen.address, name, MAX_PATH * 2);
        seen.mappedFile.assign(name, n);
        // Measured from the start of the view: a fault at 0x20001010 in a view based at 0x20000000
        // gives 0x1010.
        seen.offset = seen.address - (ULONG_PTR)region.AllocationBase;
    }
    return seen;
}

static DWORD WINAPI DebugLoop(void *param)
{
    DebugRun *run = (DebugRun *)param;
    // Windows delivers debug events only to the thread that created the process, so the start has
    // to happen here and not in StartDebugged.
    run->startOk =
        StartToolWith(STARTF_USESTDHANDLES, DEBUG_ONLY_THIS_PROCESS, run->output, &run->process);
    // Signalled after startOk is set, and on failure too, because StartDebugged waits for it
    // without a limit.
    SetEvent(run->started);
    if (!run->startOk)
        return 0;
    ULONG_PTR imageBase = 0;
    ULONG_PTR imageSize = 0;
    int loaderBreak = 1;
    for (;;) {
        DEBUG_EVENT event;
        // Bounded so that a tool that stopped answering cannot hold this thread for ever; its
        // end is what the loop waits for.
        if (!WaitForDebugEvent(&event, 600000))
            break;
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            imageBase = (ULONG_PTR)event.u.CreateProcessInfo.lpBaseOfImage;
            imageSize = ImageSize(run->process.hProcess, imageBase);
            // The file handle in this event belongs to the debugger and would leak if left open;
            // the same holds for each loaded DLL.
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXCEPTION_DEBUG_EVENT:
            // The loader's breakpoint, which every debuggee raises once before its entry point.
            if (loaderBreak &&
                event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
                // Cleared after the first breakpoint, so later ones are counted and recorded like
                // other exceptions.
                loaderBreak = 0;
                break;
            }
            // Tells Windows to go on looking for a handler in the tool; DBG_CONTINUE would mark
            // the exception as dealt with and hide it from the tool.
            status = DBG_EXCEPTION_NOT_HANDLED;
            if (event.u.Exception.dwFirstChance)
                run->firstChance++;
            else
                run->secondChance++;
            // The first exceptions and every second chance are enough to read what happened.
            if (run->trace.size() < 8 || !event.u.Exception.dwFirstChance)
                run->trace.push_back(Describe(event, imageBase, imageSize));
            // Unlike the trace, this list stops at 8 even for second chances: after eight first
            // chances, a second chance becomes trace entry 9 but is not added here.
            if (run->seen.size() < 8)
                run->seen.push_back(Record(run->process.hProcess, event, imageBase, imageSize));
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            run->exited = 1;
            run->exitCode = event.u.ExitProcess.dwExitCode;
            break;
        }
        // The tool stays suspended until this call. The exit event needs it as well, so the test
        // for exited comes afterwards; otherwise the process could not finish ending.
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (run->exited)
            break;
    }
    return 0;
}

int StartDebugged(DebugRun *run, HANDLE output)
{
    *run = DebugRun{};
    // Set before the thread is created, since the thread reads it straight away.
    run->output = output;
    run->started = CreateEventW(NULL, TRUE, FALSE, NULL);
    run->thread = CreateThread(NULL, 0, DebugLoop, run, 0, NULL);
    if (run->thread == NULL)
        return 0;
    WaitForSingleObject(run->started, INFINITE);
    return run->startOk;
}

long FinishDebugged(DebugRun *run, DWORD timeoutMs)
{
    long code = -1;
    int terminated = 0;
    // The process handle is signalled only once the loop has continued the exit event, so this
    // wait relies on the debug thread still running.
    if (run->startOk && WaitForSingleObject(run->process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(run->process.hProcess, 99);
        terminated = 1;
    }
    if (run->thread) {
        // Termination also raises an exit event, which lets the loop end. After this join the
        // fields can be read without a race.
        WaitForSingleObject(run->thread, INFINITE);
        CloseHandle(run->thread);
    }
    if (run->startOk) {
        // After a forced end the result stays -1, so the 99 given to TerminateProcess is never
        // reported as the tool's own exit code.
        if (run->exited && !terminated)
            code = (long)run->exitCode;
        CloseHandle(run->process.hProcess);
        CloseHandle(run->process.hThread);
    }
    CloseHandle(run->started);
    run->thread = run->started = NULL;
    run->process = PROCESS_INFORMATION{};
    return code;
}
