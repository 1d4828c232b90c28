// A parent for people: starts tolvar.exe with a pipe as its standard output, as any caller
// would, and passes what it exports on to this program's standard output or to a file.
//   run_parent.exe [OUTPUT-FILE]
// With TOLVAR_READY_FILE set, writes the dialog's screen rectangle there once it is open.
#include <windows.h>

#include <stdio.h>

#include "launch.h"

static void AnnounceDialog(DWORD pid)
{
    wchar_t ready[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"TOLVAR_READY_FILE", ready, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return;
    HWND dialog = WaitForDialog(pid, NULL, 30000);
    RECT r = {};
    if (dialog)
        GetWindowRect(dialog, &r);
    char line[64];
    int length = snprintf(line, sizeof line, "%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left,
                          r.bottom - r.top);
    HANDLE file = CreateFileW(ready, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written;
    WriteFile(file, line, (DWORD)length, &written, NULL);
    CloseHandle(file);
}

int wmain(int argc, wchar_t **argv)
{
    HANDLE sink = GetStdHandle(STD_OUTPUT_HANDLE);
    if (argc > 1) {
        sink = CreateFileW(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (sink == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "run_parent: cannot create %ls\n", argv[1]);
            return 1;
        }
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16))
        return 1;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION process;
    if (!StartTool(STARTF_USESTDHANDLES, writeEnd, &process)) {
        fprintf(stderr, "run_parent: cannot start %ls (error %lu)\n", ToolPath().c_str(),
                GetLastError());
        return 1;
    }
    CloseHandle(writeEnd);
    AnnounceDialog(process.dwProcessId);

    static char buffer[1 << 16];
    unsigned long long total = 0;
    DWORD got;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, NULL) && got > 0) {
        DWORD written;
        WriteFile(sink, buffer, got, &written, NULL);
        total += got;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    fprintf(stderr, "run_parent: tolvar.exe exited with code %lu after %llu bytes\n", code, total);
    return (int)code;
}
