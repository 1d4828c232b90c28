/* A complete Windows caller of tolvar.exe in C: a pipe as its standard output, read to the end
   as bytes.   call_tolvar [TOLVAR.EXE [OUTPUT-FILE]]   (default: tolvar.exe beside this program) */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv)
{
    wchar_t tool[MAX_PATH];
    if (argc > 1) {
        /* Cut to fit, the path could name another program: one planted beside the tool. */
        if (lstrlenW(argv[1]) >= MAX_PATH) {
            fprintf(stderr, "call_tolvar: the tool's path has %d characters, at most %d fit\n",
                    lstrlenW(argv[1]), MAX_PATH - 1);
            return 1;
        }
        lstrcpyW(tool, argv[1]);
    } else {
        DWORD n = GetModuleFileNameW(NULL, tool, MAX_PATH);
        wchar_t *slash = n == 0 || n >= MAX_PATH ? NULL : wcsrchr(tool, L'\\');
        if (slash == NULL)
            return 1;
        /* The folder with its backslash, "tolvar.exe" and the terminating 0 must fit in tool. */
        size_t length = (size_t)(slash + 1 - tool) + wcslen(L"tolvar.exe");
        if (length + 1 > MAX_PATH) {
            fprintf(stderr, "call_tolvar: the tool's path beside this program has %zu characters, "
                            "at most %d fit\n", length, MAX_PATH - 1);
            return 1;
        }
        lstrcpyW(slash + 1, L"tolvar.exe");
    }
    const wchar_t *outputPath = argc > 2 ? argv[2] : L"tolvar-export.bin";

    /* Only the write end is inherited: if the tool also held the read end, or we kept the write
       end, the reader below would never see the end of the data. */
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0))
        return 1;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    /* STARTF_USESTDHANDLES is what the tool looks for. No STARTF_USESHOWWINDOW: with a
       wShowWindow of SW_HIDE, Windows hides the dialog the user has to answer. */
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    wchar_t cmd[MAX_PATH + 3];
    swprintf(cmd, MAX_PATH + 3, L"\"%ls\"", tool);
    if (!CreateProcessW(tool, cmd, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "call_tolvar: cannot start %ls (error %lu)\n", tool, GetLastError());
        return 1;
    }
    CloseHandle(writeEnd); /* the pipe ends when the tool ends */

    HANDLE output = CreateFileW(outputPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (output == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "call_tolvar: cannot create %ls (error %lu)\n", outputPath, GetLastError());
        return 1;
    }
    static char buf[65536];
    unsigned long long total = 0;
    DWORD got, written;
    int ok = 1;
    while (ReadFile(readEnd, buf, sizeof buf, &got, NULL) && got > 0) {
        ok &= WriteFile(output, buf, got, &written, NULL) && written == got;
        total += got;
    }
    WaitForSingleObject(pi.hProcess, INFINITE); /* its exit code is always 0 */
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(readEnd);
    ok &= CloseHandle(output);
    if (!ok) {
        fprintf(stderr, "call_tolvar: cannot write %ls\n", outputPath);
        return 1;
    }

    if (total == 0)
        printf("cancelled: no output (%ls is empty)\n", outputPath);
    else
        printf("exported %llu bytes to %ls\n", total, outputPath);
    return 0;
}
