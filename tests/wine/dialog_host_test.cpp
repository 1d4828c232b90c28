// The export dialog hosted in this process from the tool's own template and procedure, for
// what cannot be done across processes here: real HDROP drops, the icon, the user slot.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <vector>

#include "capture.h"
#include "check.h"
#include "export_dialog.h"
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
