// The write floor as a GUI program: started and driven like tolvar.exe (the same start-up
// calls, a modal dialog with the tool's control identifiers), it writes the named file from a
// mapped view in 8192-byte blocks and a CR LF from inside WM_COMMAND of its export button.
// Timed by `wine_export gui-floor FILE` against the plain floor writer of `wine_export floor`.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shlwapi.h>

#include "floor.h"
#include "resource.h"

static void WriteFloor(HWND dialog, HANDLE out)
{
    wchar_t path[MAX_PATH] = {};
    SendDlgItemMessageW(dialog, IDC_PATH, WM_GETTEXT, MAX_PATH, (LPARAM)path);
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
    LARGE_INTEGER size;
    if (mapping == NULL || !GetFileSizeEx(file, &size))
        return;
    const char *view = (const char *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == NULL)
        return;
    WriteFloorBlocks(out, view, size.QuadPart);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
}

static INT_PTR CALLBACK FloorDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        SHAutoComplete(GetDlgItem(dialog, IDC_PATH), SHACF_FILESYS_ONLY);
    } else if (message == WM_COMMAND && wParam == IDCANCEL) {
        EndDialog(dialog, 0);
    } else if (message == WM_COMMAND && wParam == IDC_EXPORT) {
        WriteFloor(dialog, (HANDLE)GetWindowLongPtrW(dialog, DWLP_USER));
        EndDialog(dialog, 0);
    }
    return FALSE;
}

int wmain()
{
    InitCommonControls();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    if ((startup.dwFlags & STARTF_USESTDHANDLES) && SUCCEEDED(CoInitialize(NULL))) {
        DialogBoxParamW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(IDD_EXPORT), NULL, FloorDialog,
                        (LPARAM)startup.hStdOutput);
        CoUninitialize();
    }
    return 0;
}
