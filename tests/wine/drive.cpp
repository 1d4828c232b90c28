// Driving the tool's dialog from another process, as the tests and a scripted caller do.
#include "drive.h"

#include "launch.h"
#include "resource.h"

int OpenTool(ToolRun *run, HANDLE output)
{
    *run = ToolRun{};
    if (!StartTool(STARTF_USESTDHANDLES, output, &run->process))
        return 0;
    run->dialog = WaitForDialog(run->process.dwProcessId, NULL, DIALOG_WAIT_MS);
    return run->dialog != NULL;
}

long EndOfProcess(PROCESS_INFORMATION *process, DWORD timeoutMs)
{
    DWORD code = (DWORD)-1;
    if (WaitForSingleObject(process->hProcess, timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(process->hProcess, &code);
    else
        TerminateProcess(process->hProcess, 99);
    CloseHandle(process->hProcess);
    CloseHandle(process->hThread);
    *process = PROCESS_INFORMATION{};
    return (long)code;
}

long EndOfTool(ToolRun *run, DWORD timeoutMs)
{
    if (run->process.hProcess == NULL)
        return -1;
    return EndOfProcess(&run->process, timeoutMs);
}

HWND Item(const ToolRun &run, int id)
{
    return GetDlgItem(run.dialog, id);
}

void TypePath(const ToolRun &run, const std::wstring &path)
{
    SendMessageW(Item(run, IDC_PATH), WM_SETTEXT, 0, (LPARAM)path.c_str());
}

int IsChecked(const ToolRun &run)
{
    return SendMessageW(Item(run, IDC_FROM_END), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

int DialogOpen(const ToolRun &run)
{
    return IsWindow(run.dialog) && IsWindowVisible(run.dialog);
}

void PostKey(HWND window, UINT vk)
{
    PostMessageW(window, WM_KEYDOWN, vk, 1);
    PostMessageW(window, WM_KEYUP, vk, 0xC0000001);
}

void PostAltKey(HWND window, wchar_t letter)
{
    PostMessageW(window, WM_SYSKEYDOWN, VK_MENU, 0x20000001);
    PostMessageW(window, WM_SYSCHAR, letter, 0x20000001);
    PostMessageW(window, WM_KEYUP, VK_MENU, 0xC0000001);
}
