/* A stand-in library planted beside a copy of the tool: when the loader maps it, it leaves
   its own path with ".ran" appended, and exports nothing. Built without a run-time library. */
#include <windows.h>

BOOL WINAPI StandInEntry(HINSTANCE self, DWORD reason, void *reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        WCHAR marker[MAX_PATH + 8];
        DWORD n = GetModuleFileNameW(self, marker, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            lstrcpyW(marker + n, L".ran");
            HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
            if (file != INVALID_HANDLE_VALUE)
                CloseHandle(file);
        }
    }
    return TRUE;
}
