/* A caller that reads tolvar.exe's output through a C run-time stream in text mode, as a
   program that forgets _O_BINARY does.   text_mode_reader TOLVAR.EXE OUTPUT-FILE */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3)
        return 2;
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0))
        return 1;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(argv[1], NULL, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi))
        return 1;
    CloseHandle(writeEnd);

    FILE *in = _fdopen(_open_osfhandle((intptr_t)readEnd, _O_RDONLY | _O_TEXT), "r");
    FILE *out = _wfopen(argv[2], L"wb");
    if (in == NULL || out == NULL)
        return 1;
    char buf[4096];
    size_t got, total = 0;
    while ((got = fread(buf, 1, sizeof buf, in)) > 0) {
        fwrite(buf, 1, got, out);
        total += got;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    fclose(in);
    fclose(out);
    printf("read %u bytes in text mode\n", (unsigned)total);
    return 0;
}
