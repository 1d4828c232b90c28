// The process entry point, called by the loader with no run-time library before it: keeps later
// library loads out of the tool's own folder, runs the export dialog only when the parent
// supplied standard handles, and always exits with code 0.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "dll_search.h"
#include "export_dialog.h"
#include "resource.h"

extern "C" void AppEntry(void)
{
    SearchSystemFolderOnly((SetDefaultDllDirectoriesProc)(void *)GetProcAddress(
        GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories"));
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
