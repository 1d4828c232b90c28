// The process entry point, called by the loader with no run-time library before it: keeps later
// library loads out of the tool's own folder, runs the export dialog only when the parent
// supplied standard handles, and always exits with code 0.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "export_dialog.h"
#include "resource.h"

typedef BOOL(WINAPI *SetDefaultDllDirectoriesProc)(DWORD);

// Every library loaded by plain name from here on, by the tool's delay loads or by a system
// library on its behalf (the Open dialog's printing support, say), comes from System32, not
// from the folder the tool was unpacked into beside whatever else was downloaded there. Where
// SetDefaultDllDirectories is missing (before Windows 8 without its update), at least the
// current folder leaves the search.
static void SearchSystemFolderOnly(void)
{
    SetDefaultDllDirectoriesProc setDefault = (SetDefaultDllDirectoriesProc)(void *)GetProcAddress(
        GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
    if (setDefault == NULL || !setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32))
        SetDllDirectoryW(L"");
}

extern "C" void AppEntry(void)
{
    SearchSystemFolderOnly();
    InitCommonControls();
    STARTUPINFOW startup;
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    if ((startup.dwFlags & STARTF_USESTDHANDLES) && SUCCEEDED(CoInitialize(NULL))) {
        DialogBoxParamW(NULL, MAKEINTRESOURCEW(IDD_EXPORT), NULL, ExportDialogProc,
                        (LPARAM)startup.hStdOutput);
        CoUninitialize();
    }
    ExitProcess(0);
}
