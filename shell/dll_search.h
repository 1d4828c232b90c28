// Where the tool's later loads by plain name are looked for: System32, not the folders a user
// controls. In a header, so that a test program can run it with the fallback forced.
#pragma once

#include <windows.h>

typedef BOOL(WINAPI *SetDefaultDllDirectoriesProc)(DWORD);

// Every library loaded by plain name from here on, by the tool's delay loads or by a system
// library on its behalf (the Open dialog's printing support, say), comes from System32, not from
// the folder the tool was unpacked into beside whatever else was downloaded there. `setDefault`
// is kernel32's SetDefaultDllDirectories, NULL where the system lacks it (before Windows 8
// without its update); where it is missing or fails, at least the current folder leaves the
// search: an empty string does that, where NULL would restore the default order.
static inline void SearchSystemFolderOnly(SetDefaultDllDirectoriesProc setDefault)
{
    if (setDefault == NULL || !setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32))
        SetDllDirectoryW(L"");
}
