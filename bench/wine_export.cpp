// The tool's export timed under Wine, end to end, against the write floor: a program that only
// writes the same file from a mapped view in 8192-byte blocks through the same kind of pipe.
//   wine_export tool FILE [--from-end]   tolvar.exe started and driven through its dialog
//   wine_export floor FILE               the floor writer, started the same way
//   wine_export gui-floor FILE           the floor writer as a GUI program (gui_floor.exe),
//                                        started and driven exactly as the tool is
// Every writer runs in a child process whose standard output is a default CreatePipe, read here
// in 64 KiB reads. The clock runs from the moment the export is asked for (the export button,
// or an event the floor writer waits on) until the last expected byte arrives, so starting
// Wine and the child is not counted. Prints "SECONDS BYTES".
//   wine_export floor-writer FILE        (the child side of "floor")
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "drive.h"
#include "floor.h"
#include "launch.h"
#include "resource.h"

static const wchar_t GO_EVENT[] = L"tolvar-bench-floor-go";

static int FloorWriter(const wchar_t *path)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
    LARGE_INTEGER size;
    if (mapping == NULL || !GetFileSizeEx(file, &size))
        return 1;
    const char *view = (const char *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, GO_EVENT);
    if (view == NULL || go == NULL)
        return 1;
    WaitForSingleObject(go, INFINITE);
    WriteFloorBlocks(out, view, size.QuadPart);
    return 0;
}

static double Seconds(LARGE_INTEGER from, LARGE_INTEGER to)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return (double)(to.QuadPart - from.QuadPart) / (double)frequency.QuadPart;
}

static int StartChild(const std::wstring &commandLine, HANDLE output, PROCESS_INFORMATION *pi)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    std::wstring line = commandLine;
    return CreateProcessW(NULL, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, pi);
}

int wmain(int argc, wchar_t **argv)
{
    if (argc == 3 && !wcscmp(argv[1], L"floor-writer"))
        return FloorWriter(argv[2]);
    int guiFloor = argc == 3 && !wcscmp(argv[1], L"gui-floor");
    int tool = (argc >= 3 && !wcscmp(argv[1], L"tool")) || guiFloor;
    int floor = argc == 3 && !wcscmp(argv[1], L"floor");
    int reversed = argc == 4 && !wcscmp(argv[3], L"--from-end");
    if (!(tool && (argc == 3 || reversed)) && !floor) {
        fprintf(stderr,
                "usage: wine_export tool FILE [--from-end] | floor FILE | gui-floor FILE\n");
        return 2;
    }
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    if (guiFloor) {
        // OpenTool starts whatever TOLVAR_EXE names.
        std::wstring dir = self;
        dir = dir.substr(0, dir.find_last_of(L"\\/") + 1);
        SetEnvironmentVariableW(L"TOLVAR_EXE", (dir + L"gui_floor.exe").c_str());
    }
    const wchar_t *path = argv[2];
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &attributes)) {
        fprintf(stderr, "wine_export: cannot find %ls\n", path);
        return 1;
    }
    unsigned long long expected =
        ((unsigned long long)attributes.nFileSizeHigh << 32 | attributes.nFileSizeLow) + 2;

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return 1;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    LARGE_INTEGER started, finished;
    PROCESS_INFORMATION child = {};
    ToolRun run = {};
    HANDLE go = NULL;
    if (tool) {
        if (!OpenTool(&run, writeEnd)) {
            fprintf(stderr, "wine_export: the tool's dialog did not appear\n");
            return 1;
        }
        child = run.process;
        TypePath(run, path);
        if (reversed)
            SendMessageW(Item(run, IDC_FROM_END), BM_SETCHECK, BST_CHECKED, 0);
    } else {
        go = CreateEventW(NULL, TRUE, FALSE, GO_EVENT);
        if (!StartChild(L"\"" + std::wstring(self) + L"\" floor-writer \"" + path + L"\"", writeEnd,
                        &child))
            return 1;
        // Give the writer the time to map its file, as the tool has while its dialog opens.
        Sleep(500);
    }
    CloseHandle(writeEnd);

    QueryPerformanceCounter(&started);
    if (tool)
        PostMessageW(Item(run, IDC_EXPORT), BM_CLICK, 0, 0);
    else
        SetEvent(go);
    static char buffer[1 << 16];
    unsigned long long received = 0;
    DWORD got = 0;
    int timed = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, NULL) && got > 0) {
        received += got;
        if (!timed && received >= expected) {
            QueryPerformanceCounter(&finished);
            timed = 1;
        }
    }
    WaitForSingleObject(child.hProcess, 30000);
    if (!timed || received != expected) {
        fprintf(stderr, "wine_export: %llu bytes arrived, %llu expected\n", received, expected);
        return 1;
    }
    printf("%.6f %llu\n", Seconds(started, finished), received);
    return 0;
}
