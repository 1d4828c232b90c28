// The tool's library search with its fallback forced: SearchSystemFolderOnly run in this process
// with SetDefaultDllDirectories missing, failing or present, and then a library planted in the
// current folder loaded by plain name, which must not be found there.
//   dll_search_test PROBE-FOLDER   (the folder holding tolvar_probe.dll, a stand-in library)
#include <windows.h>

#include <stdio.h>

#include <string>

#include "capture.h"
#include "check.h"
#include "dll_search.h"

static const wchar_t PROBE[] = L"tolvar_probe.dll";

// What SearchSystemFolderOnly asked for, in order: "SetDllDirectoryW(...)" and
// "SetDefaultDllDirectories(...)".
static std::string calls;
static BOOL(WINAPI *realSetDllDirectory)(LPCWSTR);
static std::wstring emptyFolder;

// The import slot of SetDllDirectoryW through which the compiled function calls it.
extern "C" BOOL(WINAPI *__imp_SetDllDirectoryW)(LPCWSTR);

// SetDllDirectoryW as Windows documents it. Wine 8 takes an empty string as NULL and leaves the
// current folder in the search (a library there still loads); Windows takes the current folder
// out. An empty folder handed to Wine instead gives that same search: the current folder
// replaced by one that supplies nothing. NULL and other folders go through as they are.
static BOOL WINAPI SetDllDirectoryAsDocumented(LPCWSTR folder)
{
    calls += folder == NULL   ? " SetDllDirectoryW(NULL)"
             : folder[0] == 0 ? " SetDllDirectoryW(\"\")"
                              : " SetDllDirectoryW(\"" + Narrow(folder) + "\")";
    return realSetDllDirectory(folder != NULL && folder[0] == 0 ? emptyFolder.c_str() : folder);
}

static BOOL WINAPI SetDefaultFails(DWORD flags)
{
    calls += " SetDefaultDllDirectories(" + std::to_string(flags) + ")";
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

static BOOL(WINAPI *realSetDefault)(DWORD);

static BOOL WINAPI SetDefaultReal(DWORD flags)
{
    calls += " SetDefaultDllDirectories(" + std::to_string(flags) + ")";
    return realSetDefault(flags);
}

enum Search {
    UNCHANGED,   // SearchSystemFolderOnly not run: the default search
    NO_FUNCTION, // run without SetDefaultDllDirectories, as before Windows 8 without its update
    FAILING,     // run with a SetDefaultDllDirectories that fails
    PRESENT,     // run with the real SetDefaultDllDirectories (last: it cannot be undone)
};

struct SearchCase {
    const char *name;
    Search search;
    const char *calls;
    int probeLoads;
};

// clang-format off
static const SearchCase cases[] = {
    {"default search: the library in the current folder loads", UNCHANGED, "", 1},
    {"no SetDefaultDllDirectories: the current folder is left out", NO_FUNCTION,
     " SetDllDirectoryW(\"\")", 0},
    {"SetDefaultDllDirectories fails: the current folder is left out", FAILING,
     " SetDefaultDllDirectories(2048) SetDllDirectoryW(\"\")", 0},
    {"SetDefaultDllDirectories: System32 only, no fallback", PRESENT,
     " SetDefaultDllDirectories(2048)", 0},
};
// clang-format on

static int Patch(void *slot, void *value)
{
    DWORD old;
    if (!VirtualProtect(slot, sizeof value, PAGE_READWRITE, &old))
        return 0;
    *(void **)slot = value;
    VirtualProtect(slot, sizeof value, old, &old);
    return 1;
}

static void RunCase(const SearchCase &c, const std::wstring &folder)
{
    BeginCase(c.name);
    calls.clear();
    std::wstring marker = folder + PROBE + L".ran";
    DeleteFileW(marker.c_str());
    if (c.search == NO_FUNCTION)
        SearchSystemFolderOnly(NULL);
    else if (c.search == FAILING)
        SearchSystemFolderOnly(SetDefaultFails);
    else if (c.search == PRESENT)
        SearchSystemFolderOnly(SetDefaultReal);
    CHECK_MSG(calls == c.calls, "calls:" + calls);

    HMODULE probe = LoadLibraryW(PROBE);
    DWORD error = probe ? 0 : GetLastError();
    printf("  %s:%s; %ls %s\n", c.name, calls.empty() ? " no calls" : calls.c_str(), PROBE,
           probe ? "loaded from the current folder"
                 : ("not found, error " + std::to_string(error)).c_str());
    CHECK_MSG((probe != NULL) == c.probeLoads, probe
                                                   ? "the library in the current folder was loaded"
                                                   : "the planted library did not load");
    CHECK_MSG((GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) == c.probeLoads,
              "the planted library's marker does not match");
    // Libraries of the system are still found by name.
    HMODULE system = LoadLibraryW(L"version.dll");
    CHECK_MSG(system != NULL, "version.dll not found by name");
    if (system)
        FreeLibrary(system);
    if (probe)
        FreeLibrary(probe);
    realSetDllDirectory(NULL);
    DeleteFileW(marker.c_str());
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: dll_search_test PROBE-FOLDER\n");
        return 2;
    }
    std::wstring folder = ScratchFolder(L"dll-search");
    emptyFolder = ScratchFolder(L"dll-search-empty");
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    realSetDllDirectory = __imp_SetDllDirectoryW;
    realSetDefault =
        (BOOL(WINAPI *)(DWORD))(void *)GetProcAddress(kernel32, "SetDefaultDllDirectories");
    // The probe in the current folder only: not in this program's folder, which every search
    // here keeps.
    std::wstring probe = folder + PROBE;
    if (!CHECK(realSetDefault != NULL) ||
        !CHECK(CopyFileW((std::wstring(argv[1]) + L"\\" + PROBE).c_str(), probe.c_str(), FALSE)) ||
        !CHECK(SetCurrentDirectoryW(folder.c_str())) ||
        !CHECK(Patch(&__imp_SetDllDirectoryW, (void *)SetDllDirectoryAsDocumented)))
        return FinishChecks();
    for (const SearchCase &c : cases)
        RunCase(c, folder);
    Patch(&__imp_SetDllDirectoryW, (void *)realSetDllDirectory);
    SetCurrentDirectoryW(emptyFolder.c_str());
    DeleteFileW(probe.c_str());
    RemoveDirectoryW(folder.c_str());
    SetCurrentDirectoryW(L"C:\\");
    RemoveDirectoryW(emptyFolder.c_str());
    return FinishChecks();
}
