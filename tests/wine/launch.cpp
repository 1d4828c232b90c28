// Starting the tool with redirected standard handles and finding its dialogs across processes.
#include "launch.h"

std::wstring ToolPath()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"TOLVAR_EXE", path, MAX_PATH);
    if (n > 0 && n < MAX_PATH)
        return path;
    GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring own = path;
    return own.substr(0, own.find_last_of(L"\\/") + 1) + L"tolvar.exe";
}

int StartTool(DWORD flags, HANDLE output, PROCESS_INFORMATION *process)
{
    return StartToolWith(flags, 0, output, process);
}

static int Start(DWORD flags, WORD showWindow, DWORD creation, HANDLE output,
                 PROCESS_INFORMATION *process)
{
    std::wstring exe = ToolPath();
    for (int attempt = 0; attempt < 5; attempt++) {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = flags;
        startup.wShowWindow = showWindow;
        startup.hStdOutput = output;
        std::wstring commandLine = L"\"" + exe + L"\"";
        if (CreateProcessW(exe.c_str(), &commandLine[0], NULL, NULL, TRUE, creation, NULL, NULL,
                           &startup, process))
            return 1;
        if (GetLastError() != 1359)
            return 0;
        Sleep(100);
    }
    return 0;
}

int StartToolWith(DWORD flags, DWORD creation, HANDLE output, PROCESS_INFORMATION *process)
{
    return Start(flags, 0, creation, output, process);
}

int StartToolShowing(DWORD flags, WORD showWindow, HANDLE output, PROCESS_INFORMATION *process)
{
    return Start(flags, showWindow, 0, output, process);
}

struct DialogSearch {
    DWORD pid;
    HWND owner;
    int hiddenToo;
    HWND found;
    int anyVisible;
};

static BOOL CALLBACK MatchDialog(HWND window, LPARAM param)
{
    DialogSearch *search = (DialogSearch *)param;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != search->pid)
        return TRUE;
    if (IsWindowVisible(window))
        search->anyVisible = 1;
    wchar_t cls[16];
    GetClassNameW(window, cls, 16);
    if (lstrcmpW(cls, L"#32770") == 0 && GetWindow(window, GW_OWNER) == search->owner &&
        (search->hiddenToo || IsWindowVisible(window))) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

static HWND WaitForMatch(DWORD pid, HWND owner, int hiddenToo, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    do {
        DialogSearch search = {pid, owner, hiddenToo, NULL, 0};
        EnumWindows(MatchDialog, (LPARAM)&search);
        if (search.found)
            return search.found;
        Sleep(20);
    } while (GetTickCount() - start < timeoutMs);
    return NULL;
}

HWND WaitForDialog(DWORD pid, HWND owner, DWORD timeoutMs)
{
    return WaitForMatch(pid, owner, 0, timeoutMs);
}

HWND WaitForAnyDialog(DWORD pid, DWORD timeoutMs)
{
    return WaitForMatch(pid, NULL, 1, timeoutMs);
}

int HasVisibleWindow(DWORD pid)
{
    DialogSearch search = {pid, (HWND)-1, 0, NULL, 0};
    EnumWindows(MatchDialog, (LPARAM)&search);
    return search.anyVisible;
}

std::wstring WindowText(HWND window)
{
    wchar_t text[1024] = {};
    // WM_GETTEXT, not GetWindowTextW: the latter does not reach into another process here.
    SendMessageW(window, WM_GETTEXT, 1024, (LPARAM)text);
    return text;
}
