// Libraries planted beside tolvar.exe: a copy of the tool in a scratch folder with a stand-in for
// one library it loads by name, native first (WINEDLLOVERRIDES, set by CTest) as Windows loads
// any library that is not a known DLL, driven through start, typing, a drop, the Open dialog and
// an export. No stand-in may run. Run as: planted_test STAND-IN-FOLDER
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "capture.h"
#include "check.h"
#include "debug_run.h"
#include "drive.h"
#include "launch.h"
#include "resource.h"

// What the tool loads by plain name after AppEntry starts under Wine 8, found with
// WINEDEBUG=+loaddll across start, typing, a drop and the Open dialog. Each row plants one
// stand-in. A row that Wine's own libraries load with the process's start-up search path, which
// the tool cannot narrow, runs and is reported as skipped with what was seen. Two more are loaded
// that way at the first window and are not planted, since a stand-in without their functions
// ends the tool: uxtheme.dll (by Wine's user32) and winex11.drv (Wine's display driver).
struct PlantedCase {
    const wchar_t *file;
    const char *loadedBy;
    int winesOwn; // loaded by Wine's own libraries with the start-up search path
};

static const PlantedCase plantedCases[] = {
    {L"shell32.dll", "the tool's delay load, at the first drop", 0},
    {L"comdlg32.dll", "the tool's delay load, at the first browse", 0},
    {L"winspool.drv", "comdlg32.dll, an import of it", 0},
    {L"compstui.dll", "winspool.drv, an import of it", 0},
    {L"msimg32.dll", "Wine's uxtheme.dll, a delay load resolved with no search path", 1},
};

// The name WINEDLLOVERRIDES knows a library by: without ".dll", with any other extension.
static std::wstring OverrideName(const std::wstring &file)
{
    size_t n = file.size();
    return n > 4 && !_wcsicmp(file.c_str() + n - 4, L".dll") ? file.substr(0, n - 4) : file;
}

// Whether WINEDLLOVERRIDES (set for this test by CTest) loads `file` native first.
static int NativeFirst(const std::wstring &file)
{
    wchar_t overrides[2048] = {};
    GetEnvironmentVariableW(L"WINEDLLOVERRIDES", overrides, 2048);
    std::wstring list = std::wstring(L",") + overrides;
    std::wstring name = OverrideName(file);
    size_t at = list.find(L"," + name + L",");
    if (at == std::wstring::npos)
        at = list.find(L"," + name + L"=");
    return at != std::wstring::npos && list.find(L"=n,b", at) != std::wstring::npos;
}

// Puts a DROPFILES block naming `path` into the tool's own memory and posts it as a drop: a
// fixed block is its own handle, so DragQueryFileW reads it there as it would a shell drop.
static int PostDrop(const ToolRun &run, const std::wstring &path)
{
    size_t bytes = sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t);
    std::vector<char> block(bytes);
    DROPFILES *header = (DROPFILES *)block.data();
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    memcpy(header + 1, path.c_str(), path.size() * sizeof(wchar_t));
    void *remote =
        VirtualAllocEx(run.process.hProcess, NULL, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!remote || !WriteProcessMemory(run.process.hProcess, remote, block.data(), bytes, NULL))
        return 0;
    return PostMessageW(run.dialog, WM_DROPFILES, (WPARAM)remote, 0);
}

// The marker of the stand-in planted for the run under way.
static std::wstring marker;

// Whether there is no point in waiting for the tool: it has ended, or the stand-in has run (a
// stand-in without the functions asked of it leaves the tool in the debugger).
static int Settled(const ToolRun &run)
{
    return WaitForSingleObject(run.process.hProcess, 0) == WAIT_OBJECT_0 ||
           GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The path box's text, asked with a time-out: a tool stopped in the debugger answers nothing.
static std::wstring PathText(const ToolRun &run)
{
    wchar_t text[MAX_PATH + 1] = {};
    DWORD_PTR result = 0;
    SendMessageTimeoutW(Item(run, IDC_PATH), WM_GETTEXT, MAX_PATH + 1, (LPARAM)text,
                        SMTO_ABORTIFHUNG, 1000, &result);
    return text;
}

// Waits for the path box to hold `text`, unless the run is settled.
static int WaitForText(const ToolRun &run, const std::wstring &text)
{
    DWORD start = GetTickCount();
    while (PathText(run) != text) {
        if (Settled(run) || GetTickCount() - start > DIALOG_WAIT_MS)
            return 0;
        Sleep(20);
    }
    return 1;
}

static HWND WaitForOpenDialog(const ToolRun &run)
{
    DWORD start = GetTickCount();
    HWND open;
    while ((open = WaitForDialog(run.process.dwProcessId, run.dialog, 0)) == NULL) {
        if (Settled(run) || GetTickCount() - start > DIALOG_WAIT_MS)
            return NULL;
        Sleep(20);
    }
    return open;
}

static int OpenDialogGone(const ToolRun &run)
{
    DWORD start = GetTickCount();
    while (WaitForDialog(run.process.dwProcessId, run.dialog, 0) != NULL) {
        if (GetTickCount() - start > DIALOG_WAIT_MS)
            return 0;
        Sleep(20);
    }
    return 1;
}

// Start, typing (where auto-completion would look), a drop, the Open dialog and a reversed
// export. Returns what went wrong, or an empty string when the export came through whole.
static std::string DriveTool(const std::wstring &folder)
{
    std::wstring data = folder + L"data.txt";
    WriteWholeFile(data, "one\ntwo");
    Capture capture = {};
    if (!OpenCapture(&capture, 1))
        return "no pipe";
    // Started with this program as its debugger: a tool that a stand-in breaks (a delay load
    // that finds no function raises 0xC06D007F) then ends as a crash seen here, instead of in
    // Wine's own debugger, which would wait for ever.
    DebugRun debug;
    ToolRun run = {};
    int opened = StartDebugged(&debug, capture.client);
    if (opened) {
        run.process = debug.process;
        run.dialog = WaitForDialog(run.process.dwProcessId, NULL, DIALOG_WAIT_MS);
        opened = run.dialog != NULL;
    }
    CloseHandle(capture.client);
    capture.client = NULL;
    std::string fault;
    if (!opened) {
        fault = "the tool did not start or its dialog did not appear";
    } else {
        HWND edit = Item(run, IDC_PATH);
        std::wstring typed = folder.substr(0, 6);
        for (wchar_t c : typed)
            PostMessageW(edit, WM_CHAR, c, 1);
        if (!WaitForText(run, typed))
            fault = "typing did not reach the path box";
        else if (!PostDrop(run, data) || !WaitForText(run, data))
            fault = "the drop did not reach the path box";
        PostMessageW(Item(run, IDC_BROWSE), BM_CLICK, 0, 0);
        HWND open = WaitForOpenDialog(run);
        if (open == NULL) {
            fault = fault.empty() ? "no Open dialog" : fault;
        } else {
            // Let the folder view fill, with whatever it loads for that.
            Sleep(500);
            PostMessageW(open, WM_COMMAND, IDCANCEL, 0);
            OpenDialogGone(run);
        }
        PostMessageW(Item(run, IDC_FROM_END), BM_SETCHECK, BST_CHECKED, 0);
        PostMessageW(Item(run, IDC_EXPORT), BM_CLICK, 0, 0);
    }
    DWORD wait = Settled(run) && !fault.empty() ? 1000 : END_WAIT_MS;
    long code = FinishDebugged(&debug, wait);
    int ended = FinishCapture(&capture, wait);
    if (debug.secondChance > 0)
        fault = "the tool crashed: " + debug.trace.back() + (fault.empty() ? "" : "; " + fault);
    if (fault.empty() && code != 0)
        fault = "exit code " + std::to_string(code);
    if (fault.empty() && (!ended || capture.bytes != "two\none\r\n"))
        fault = "exported " + Printable(capture.bytes);
    return fault;
}

// A scratch folder holding a copy of the tool and the stand-in for `file`, made the current
// folder too, the other place a plain name is looked for. Returns what went wrong, if anything.
static std::string Plant(const std::wstring &standIns, const std::wstring &file,
                         std::wstring *folder)
{
    if (!NativeFirst(file))
        return "WINEDLLOVERRIDES does not load " + Narrow(file) + " native first";
    *folder = ScratchFolder(L"planted");
    std::wstring copy = *folder + L"tolvar.exe";
    if (!CopyFileW(ToolPath().c_str(), copy.c_str(), FALSE) ||
        !CopyFileW((standIns + L"\\" + file).c_str(), (*folder + file).c_str(), FALSE))
        return "cannot copy the tool or the stand-in";
    SetCurrentDirectoryW(folder->c_str());
    return "";
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return 2;
    std::wstring standIns = argv[1];
    std::wstring tool = ToolPath();
    for (const PlantedCase &c : plantedCases) {
        std::string name = "planted " + Narrow(c.file) + ", loaded by " + c.loadedBy;
        if (!c.winesOwn)
            BeginCase(name.c_str());
        SetEnvironmentVariableW(L"TOLVAR_EXE", tool.c_str());
        std::wstring folder;
        std::string fault = Plant(standIns, c.file, &folder);
        if (!fault.empty()) {
            if (c.winesOwn)
                SkipCase(name.c_str(), fault);
            else
                CHECK_MSG(0, fault);
            continue;
        }
        SetEnvironmentVariableW(L"TOLVAR_EXE", (folder + L"tolvar.exe").c_str());
        fault = DriveTool(folder);
        int ran =
            GetFileAttributesW((folder + c.file + L".ran").c_str()) != INVALID_FILE_ATTRIBUTES;
        if (c.winesOwn) {
            SkipCase(name.c_str(), std::string("Wine loads it with the start-up search path, which "
                                               "the tool cannot narrow; the stand-in ") +
                                       (ran ? "ran" : "did not run") +
                                       (fault.empty() ? "" : "; " + fault));
            continue;
        }
        CHECK_MSG(!ran, "the planted " + Narrow(c.file) + " ran inside the tool");
        CHECK_MSG(fault.empty(), fault);
    }
    return FinishChecks();
}
