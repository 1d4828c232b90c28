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
    // Room for a path of MAX_PATH - 1 characters in the quotes of Explorer's "Copy as path",
    // which come off as they do for the export, so that a pasted path opens its own folder.
    WCHAR path[MAX_PATH + 2];
    path[0] = 0;
    SendDlgItemMessageW(dialog, IDC_PATH, WM_GETTEXT, MAX_PATH + 2, (LPARAM)path);
    PathUnquoteSpacesW(path);
    // Only a starting point: what does not fit is cut, as the Open dialog's own field would.
    path[MAX_PATH - 1] = 0;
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

typedef BOOL(WINAPI *ChangeFilterExFunction)(HWND, UINT, DWORD, void *);
typedef BOOL(WINAPI *ChangeFilterFunction)(UINT, DWORD);

// An elevated tool does not get the messages of a drop from a non-elevated Explorer unless it
// lets them through. The filter came with Vista; the form that opens it for one window only
// came with Windows 7, and before that the older form opens it for the whole process. Windows
// before Vista has neither function and no such filter.
static void AcceptDropsFromBelow(HWND dialog)
{
    static const UINT messages[] = {WM_DROPFILES, WM_COPYDATA, WM_COPYGLOBALDATA};
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    ChangeFilterExFunction changeEx =
        (ChangeFilterExFunction)(void *)GetProcAddress(user32, "ChangeWindowMessageFilterEx");
    if (changeEx != NULL) {
        for (UINT message : messages)
            changeEx(dialog, message, MSGFLT_ALLOW, NULL);
        return;
    }
    ChangeFilterFunction change =
        (ChangeFilterFunction)(void *)GetProcAddress(user32, "ChangeWindowMessageFilter");
    if (change == NULL)
        return;
    for (UINT message : messages)
        change(message, MSGFLT_ADD);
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
