// The export dialog: path typed with file-system completion, browsed for, or dropped; the
// export button hands the work to ExportFile and closes the dialog once it has run.
#include "export_dialog.h"

#include <commdlg.h>
#include <shellapi.h>
#include <shlwapi.h>

#include "export_file.h"
#include "resource.h"

static void Browse(HWND dialog)
{
    WCHAR path[MAX_PATH];
    path[0] = 0;
    SendDlgItemMessageW(dialog, IDC_PATH, WM_GETTEXT, MAX_PATH, (LPARAM)path);
    // The typed text is both the initial file name and the initial folder.
    OPENFILENAMEW open = {};
    open.lStructSize = sizeof open;
    open.hwndOwner = dialog;
    open.nFilterIndex = 1;
    open.lpstrFile = path;
    open.nMaxFile = MAX_PATH;
    open.lpstrInitialDir = path;
    open.Flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
    if (GetOpenFileNameW(&open))
        SendDlgItemMessageW(dialog, IDC_PATH, WM_SETTEXT, 0, (LPARAM)path);
}

static void TakeDrop(HWND dialog, HDROP drop)
{
    WCHAR path[MAX_PATH];
    path[0] = 0;
    // A path that does not fit would be cut to the name of some other file: leave the control
    // as it was, as for a drop that yields no path.
    if (DragQueryFileW(drop, 0, NULL, 0) < MAX_PATH && DragQueryFileW(drop, 0, path, MAX_PATH) != 0)
        SendDlgItemMessageW(dialog, IDC_PATH, WM_SETTEXT, 0, (LPARAM)path);
    DragFinish(drop);
}

// WM_COPYGLOBALDATA, which carries a drop's data from Explorer to its target; the headers do
// not name it.
static const UINT WM_COPYGLOBALDATA = 0x0049;

typedef BOOL(WINAPI *ChangeFilterFunction)(HWND, UINT, DWORD, void *);

// An elevated tool does not get the messages of a drop from a non-elevated Explorer unless it
// lets them through. The function is missing before Windows 7, where there is no such filter.
static void AcceptDropsFromBelow(HWND dialog)
{
    ChangeFilterFunction change = (ChangeFilterFunction)(void *)GetProcAddress(
        GetModuleHandleW(L"user32.dll"), "ChangeWindowMessageFilterEx");
    if (change == NULL)
        return;
    static const UINT messages[] = {WM_DROPFILES, WM_COPYDATA, WM_COPYGLOBALDATA};
    for (UINT message : messages)
        change(dialog, message, MSGFLT_ALLOW, NULL);
}

INT_PTR CALLBACK ExportDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        SendMessageW(dialog, WM_SETICON, ICON_BIG,
                     (LPARAM)LoadIconW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(IDI_APP)));
        SHAutoComplete(GetDlgItem(dialog, IDC_PATH), SHACF_FILESYS_ONLY);
        AcceptDropsFromBelow(dialog);
        break;
    case WM_COMMAND:
        // The whole WPARAM is compared, so only notification code 0 (clicks, Enter, Esc) acts.
        if (wParam == IDCANCEL) {
            EndDialog(dialog, 0);
        } else if (wParam == IDC_BROWSE) {
            Browse(dialog);
        } else if (wParam == IDC_EXPORT) {
            HANDLE output = (HANDLE)GetWindowLongPtrW(dialog, DWLP_USER);
            if (ExportFile(dialog, output))
                EndDialog(dialog, 0);
        }
        break;
    case WM_DROPFILES:
        TakeDrop(dialog, (HDROP)wParam);
        break;
    }
    return FALSE;
}
