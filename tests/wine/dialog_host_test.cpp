// The export dialog hosted in this process from the tool's own template and procedure, for
// what cannot be done across processes here: real HDROP drops, the icon, the user slot, and
// the message filter as each Windows offers it.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <vector>

#include "capture.h"
#include "check.h"
#include "export_dialog.h"
#include "import_slot.h"
#include "resource.h"

// A drop handle as the shell makes it: a DROPFILES header, then the wide paths, each ended by
// a 0, and one more 0 after the last.
static HDROP MakeDrop(const std::vector<std::wstring> &paths)
{
    size_t chars = 1;
    for (const std::wstring &p : paths)
        chars += p.size() + 1;
    HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
    DROPFILES *header = (DROPFILES *)GlobalLock(memory);
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    wchar_t *at = (wchar_t *)(header + 1);
    for (const std::wstring &p : paths) {
        memcpy(at, p.c_str(), (p.size() + 1) * sizeof(wchar_t));
        at += p.size() + 1;
    }
    *at = 0;
    GlobalUnlock(memory);
    return (HDROP)memory;
}

static std::wstring PathText(HWND dialog)
{
    wchar_t text[1024] = {};
    GetDlgItemTextW(dialog, IDC_PATH, text, 1024);
    return text;
}

struct DropCase {
    const char *name;
    std::vector<std::wstring> paths;
    const wchar_t *expected; // NULL: the text stays as it was
};

// The message filter functions as a system may offer them. This process's own import of
// GetProcAddress, through which the dialog procedure looks them up, is pointed at a stand-in
// that hides or replaces them, so that the dialog meets Windows 7 and later (both), Vista and
// Server 2008 (only ChangeWindowMessageFilter) and older systems (neither), and what it asks
// of them is recorded.
extern "C" FARPROC(WINAPI *__imp_GetProcAddress)(HMODULE, LPCSTR);

struct FilterCall {
    bool ex;
    HWND window;
    UINT message;
    DWORD action;
    void *extra;
};

static FARPROC(WINAPI *realGetProcAddress)(HMODULE, LPCSTR);
static bool offerEx, offerOld;
static std::vector<FilterCall> filterCalls;

static BOOL WINAPI RecordFilterEx(HWND window, UINT message, DWORD action, void *extra)
{
    filterCalls.push_back({true, window, message, action, extra});
    return TRUE;
}

static BOOL WINAPI RecordFilter(UINT message, DWORD action)
{
    filterCalls.push_back({false, NULL, message, action, NULL});
    return TRUE;
}

static FARPROC WINAPI OfferedProcAddress(HMODULE module, LPCSTR name)
{
    if (HIWORD((ULONG_PTR)name) != 0) {
        if (lstrcmpA(name, "ChangeWindowMessageFilterEx") == 0)
            return offerEx ? (FARPROC)(void *)RecordFilterEx : NULL;
        if (lstrcmpA(name, "ChangeWindowMessageFilter") == 0)
            return offerOld ? (FARPROC)(void *)RecordFilter : NULL;
    }
    return realGetProcAddress(module, name);
}

struct FilterCase {
    const char *name;
    bool ex, old;
};

static void CheckFilters(HANDLE output)
{
    // WM_COPYGLOBALDATA carries a drop's data from Explorer; the headers do not name it.
    const UINT dropMessages[] = {WM_DROPFILES, WM_COPYDATA, 0x0049};
    const FilterCase cases[] = {
        {"Windows 7 and later: the window's own filter lets the drop messages in", true, true},
        {"Vista: the process's filter lets the drop messages in", false, true},
        {"before Vista: no filter, nothing is called, the dialog still opens", false, false},
    };
    realGetProcAddress = __imp_GetProcAddress;
    PointImportAt(&__imp_GetProcAddress, (void *)OfferedProcAddress);
    for (const FilterCase &c : cases) {
        BeginCase(c.name);
        offerEx = c.ex;
        offerOld = c.old;
        filterCalls.clear();
        HWND dialog = CreateDialogParamW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(IDD_EXPORT),
                                         NULL, ExportDialogProc, (LPARAM)output);
        if (!CHECK(dialog != NULL))
            continue;
        size_t expected = c.ex || c.old ? 3 : 0;
        CHECK_MSG(filterCalls.size() == expected,
                  std::to_string(filterCalls.size()) + " calls, " + std::to_string(expected) +
                      " expected");
        for (size_t i = 0; i < filterCalls.size() && i < expected; i++) {
            const FilterCall &call = filterCalls[i];
            CHECK_MSG(call.message == dropMessages[i], "message " + std::to_string(call.message));
            if (c.ex) {
                CHECK(call.ex && call.window == dialog && call.action == MSGFLT_ALLOW &&
                      call.extra == NULL);
            } else {
                CHECK(!call.ex && call.action == MSGFLT_ADD);
            }
        }
        DestroyWindow(dialog);
    }
    PointImportAt(&__imp_GetProcAddress, (void *)realGetProcAddress);
}

int wmain()
{
    CoInitialize(NULL);
    std::wstring folder = ScratchFolder(L"host");
    std::wstring first = folder + L"first.txt", second = folder + L"second.txt";
    WriteWholeFile(first, "one\ntwo");
    WriteWholeFile(second, "2");
    std::wstring overLong = folder + std::wstring(MAX_PATH + 20 - folder.size(), L'x');
    std::wstring justFits = folder + std::wstring(MAX_PATH - 1 - folder.size(), L'y');
    // The first length that does not fit; its first 259 characters would be justFits.
    std::wstring firstTooLong = justFits + L"y";

    Capture capture = {};
    OpenCapture(&capture, 0);
    HWND dialog = CreateDialogParamW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(IDD_EXPORT), NULL,
                                     ExportDialogProc, (LPARAM)capture.client);

    BeginCase("initialisation: output handle in the user slot, big icon only");
    if (!CHECK(dialog != NULL))
        return FinishChecks();
    CHECK((HANDLE)GetWindowLongPtrW(dialog, DWLP_USER) == capture.client);
    CHECK(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0) != 0);
    CHECK(SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0) == 0);
    CHECK(ExportDialogProc(dialog, WM_INITDIALOG, 0, (LPARAM)capture.client) == FALSE);
    CHECK(SendDlgItemMessageW(dialog, IDC_FROM_END, BM_GETCHECK, 0, 0) == BST_UNCHECKED);

    const DropCase drops[] = {
        {"drop of one file", {first}, first.c_str()},
        {"drop of several files takes the first", {second, first}, second.c_str()},
        {"drop of a folder", {folder}, folder.c_str()},
        {"drop of a path of 259 characters", {justFits}, justFits.c_str()},
        {"drop of a path of 260 characters changes nothing", {firstTooLong}, NULL},
        {"drop of an over-long path changes nothing", {overLong}, NULL},
        {"drop of an over-long path before others changes nothing", {overLong, first}, NULL},
        {"drop without a path changes nothing", {}, NULL},
    };
    for (const DropCase &c : drops) {
        BeginCase(c.name);
        const wchar_t *before = L"before the drop";
        SetDlgItemTextW(dialog, IDC_PATH, before);
        CHECK(ExportDialogProc(dialog, WM_DROPFILES, (WPARAM)MakeDrop(c.paths), 0) == FALSE);
        std::wstring now = PathText(dialog);
        CHECK_MSG(now == (c.expected ? c.expected : before), "path now " + Narrow(now));
    }

    CheckFilters(capture.client);

    BeginCase("commands with a notification code do nothing");
    SetDlgItemTextW(dialog, IDC_PATH, first.c_str());
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_EXPORT, 1), 0);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 1), 0);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_FROM_END, BN_CLICKED), 0);
    CHECK(IsWindowVisible(dialog));

    BeginCase("a dropped file then exports, reversed");
    SendMessageW(dialog, WM_DROPFILES, (WPARAM)MakeDrop({first}), 0);
    CheckDlgButton(dialog, IDC_FROM_END, BST_CHECKED);
    SendMessageW(dialog, WM_COMMAND, IDC_EXPORT, 0);
    CHECK_MSG(!IsWindowVisible(dialog), "the dialog did not end after the export");
    CHECK(FinishCapture(&capture, END_WAIT_MS));
    CHECK_BYTES(capture.bytes, std::string("two\none\r\n"));

    DestroyWindow(dialog);
    DeleteFileW(first.c_str());
    DeleteFileW(second.c_str());
    RemoveDirectoryW(folder.c_str());
    CoUninitialize();
    return FinishChecks();
}
