// tolvar.exe end to end: started as a real caller starts it, with a pipe as its standard output,
// and driven across processes through its dialog. Run with one group name:
//   tool_test exports | cancel | failures | handles | browse | filters
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "../model/line_model.h"
#include "capture.h"
#include "check.h"
#include "drive.h"
#include "launch.h"
#include "resource.h"

struct Run : ToolRun {
    Capture capture;
};

// Starts the tool with the pipe as hStdOutput and waits for its dialog.
static int Launch(Run *run)
{
    *run = Run{};
    if (!CHECK(OpenCapture(&run->capture, 1)))
        return 0;
    int opened = OpenTool(run, run->capture.client);
    // Only the child holds the write end now, so the reader sees the end when the child ends.
    CloseHandle(run->capture.client);
    run->capture.client = NULL;
    return CHECK_MSG(opened, "the tool did not start or its dialog did not appear");
}

// Waits for the tool to end; returns its exit code, or -1 when it did not end in time.
static long Finish(Run *run)
{
    long code = EndOfTool(run, END_WAIT_MS);
    CHECK_MSG(FinishCapture(&run->capture, END_WAIT_MS), "the output did not end");
    return code;
}

static int WaitFor(int (*condition)(const ToolRun &), const ToolRun &run, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    while (!condition(run)) {
        if (GetTickCount() - start > timeoutMs)
            return 0;
        Sleep(20);
    }
    return 1;
}

static int IsClear(const ToolRun &run)
{
    return !IsChecked(run);
}

static int OpenDialogGone(const ToolRun &run)
{
    return WaitForDialog(run.process.dwProcessId, run.dialog, 0) == NULL;
}

static std::wstring folder;

static std::wstring MakeFile(const wchar_t *name, const std::string &content)
{
    std::wstring path = folder + name;
    WriteWholeFile(path, content);
    return path;
}

enum Press { CLICK_EXPORT, ENTER_IN_PATH, ALT_E };
struct ExportCase {
    const char *name;
    int altS;     // times Alt+S is pressed first
    int setCheck; // the check box is set by message instead
    Press press;
};

static const ExportCase exportCases[] = {
    {"forward, export button", 0, 0, CLICK_EXPORT},
    {"forward, Enter in the path", 0, 0, ENTER_IN_PATH},
    {"forward, Alt+E", 0, 0, ALT_E},
    {"reversed, check box set, export button", 0, 1, CLICK_EXPORT},
    {"reversed, Alt+S then Alt+E", 1, 0, ALT_E},
    {"forward, Alt+S twice then Enter", 2, 0, ENTER_IN_PATH},
};

static void Exports()
{
    const std::string content = "first line\r\nsecond line\n\nthird\rlast";
    std::wstring path = MakeFile(L"lines.txt", content);
    for (const ExportCase &c : exportCases) {
        BeginCase(c.name);
        Run run;
        if (!Launch(&run))
            continue;
        CHECK_MSG(!IsChecked(run), "the check box starts set");
        TypePath(run, path);
        HWND edit = Item(run, IDC_PATH);
        if (c.setCheck)
            SendMessageW(Item(run, IDC_FROM_END), BM_SETCHECK, BST_CHECKED, 0);
        for (int i = 0; i < c.altS; i++) {
            int before = IsChecked(run);
            PostAltKey(edit, L's');
            CHECK_MSG(WaitFor(before ? IsClear : IsChecked, run, DIALOG_WAIT_MS),
                      "Alt+S did not toggle the check box");
        }
        if (c.press == CLICK_EXPORT)
            PostMessageW(Item(run, IDC_EXPORT), BM_CLICK, 0, 0);
        else if (c.press == ENTER_IN_PATH)
            PostKey(edit, VK_RETURN);
        else
            PostAltKey(edit, L'e');
        int reversed = c.setCheck || c.altS % 2 == 1;
        CHECK(Finish(&run) == 0);
        CHECK_BYTES(run.capture.bytes, (reversed ? ModelReversed(content) : content) + "\r\n");
    }
}

static void Cancel()
{
    std::wstring path = MakeFile(L"cancel.txt", "never written\n");
    const char *ways[] = {"Esc", "close box", "IDCANCEL"};
    for (int way = 0; way < 3; way++) {
        BeginCase((std::string("cancel with ") + ways[way]).c_str());
        Run run;
        if (!Launch(&run))
            continue;
        TypePath(run, path);
        if (way == 0)
            PostKey(Item(run, IDC_PATH), VK_ESCAPE);
        else if (way == 1)
            PostMessageW(run.dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        else
            PostMessageW(run.dialog, WM_COMMAND, IDCANCEL, 0);
        CHECK(Finish(&run) == 0);
        CHECK_BYTES(run.capture.bytes, std::string());
    }
}

static void Failures()
{
    BeginCase("failed exports leave the dialog as it was");
    Run run;
    if (!Launch(&run))
        return;
    std::wstring empty = MakeFile(L"empty.txt", "");
    std::wstring missing = folder + L"missing.txt";
    std::wstring good = MakeFile(L"good.txt", "a\nb");
    SendMessageW(Item(run, IDC_FROM_END), BM_SETCHECK, BST_CHECKED, 0);
    for (const std::wstring &bad : {missing, folder, empty, std::wstring()}) {
        TypePath(run, bad);
        // Sent, not posted: it returns once the export command has been handled.
        SendMessageW(Item(run, IDC_EXPORT), BM_CLICK, 0, 0);
        CHECK_MSG(DialogOpen(run), "dialog closed after failing on " + Narrow(bad));
        CHECK(WindowText(Item(run, IDC_PATH)) == bad);
        CHECK(IsChecked(run));
    }
    TypePath(run, good);
    SendMessageW(Item(run, IDC_EXPORT), BM_CLICK, 0, 0);
    CHECK(Finish(&run) == 0);
    CHECK_BYTES(run.capture.bytes, std::string("b\na\r\n"));
}

static void Handles()
{
    BeginCase("null hStdOutput: the dialog shows and an export closes it");
    {
        std::wstring path = MakeFile(L"null.txt", "to nowhere\n");
        PROCESS_INFORMATION process = {};
        if (CHECK(StartTool(STARTF_USESTDHANDLES, NULL, &process))) {
            HWND dialog = WaitForDialog(process.dwProcessId, NULL, DIALOG_WAIT_MS);
            if (CHECK(dialog != NULL)) {
                SendMessageW(GetDlgItem(dialog, IDC_PATH), WM_SETTEXT, 0, (LPARAM)path.c_str());
                PostMessageW(GetDlgItem(dialog, IDC_EXPORT), BM_CLICK, 0, 0);
            }
            CHECK(WaitForSingleObject(process.hProcess, END_WAIT_MS) == WAIT_OBJECT_0);
            DWORD code = 99;
            GetExitCodeProcess(process.hProcess, &code);
            CHECK(code == 0);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }
    BeginCase("no STARTF_USESTDHANDLES: no window, exit code 0 at once");
    {
        Capture capture = {};
        CHECK(OpenCapture(&capture, 1));
        PROCESS_INFORMATION process = {};
        // The pipe is passed in hStdOutput but without the flag it must not be used.
        if (CHECK(StartTool(STARTF_USESHOWWINDOW, capture.client, &process))) {
            int windowSeen = 0;
            DWORD waited = WAIT_TIMEOUT;
            for (int i = 0; i < 500 && waited == WAIT_TIMEOUT; i++) {
                windowSeen |= HasVisibleWindow(process.dwProcessId);
                waited = WaitForSingleObject(process.hProcess, 20);
            }
            CHECK_MSG(waited == WAIT_OBJECT_0, "the process did not end");
            CHECK_MSG(!windowSeen, "a window appeared");
            DWORD code = 99;
            GetExitCodeProcess(process.hProcess, &code);
            CHECK(code == 0);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        CHECK(FinishCapture(&capture, END_WAIT_MS));
        CHECK_BYTES(capture.bytes, std::string());
    }
}

// The Open dialog's file name box: a combo box in the Explorer style, an edit otherwise.
static HWND FileNameBox(HWND open)
{
    HWND box = GetDlgItem(open, 0x47C);
    return box ? box : GetDlgItem(open, 0x480);
}

// Types `text`, browses, and requires the Open dialog's file name box to hold `shown`; then
// picks `name` there, a bare name that resolves against the folder the Open dialog started in,
// and requires the path box to hold `picked`.
static void BrowseAndPick(const Run &run, const std::wstring &text, const wchar_t *shown,
                          const wchar_t *name, const std::wstring &picked)
{
    TypePath(run, text);
    PostMessageW(Item(run, IDC_BROWSE), BM_CLICK, 0, 0);
    HWND open = WaitForDialog(run.process.dwProcessId, run.dialog, DIALOG_WAIT_MS);
    if (!CHECK_MSG(open != NULL, "no Open dialog owned by the export dialog"))
        return;
    CHECK_MSG(WindowText(FileNameBox(open)) == shown,
              "file name box: " + Narrow(WindowText(FileNameBox(open))));
    SendMessageW(FileNameBox(open), WM_SETTEXT, 0, (LPARAM)name);
    PostMessageW(open, WM_COMMAND, IDOK, 0);
    CHECK(WaitFor(OpenDialogGone, run, DIALOG_WAIT_MS));
    CHECK_MSG(_wcsicmp(WindowText(Item(run, IDC_PATH)).c_str(), picked.c_str()) == 0,
              "path after browsing: " + Narrow(WindowText(Item(run, IDC_PATH))));
}

static void Browse()
{
    std::wstring typed = MakeFile(L"typed.txt", "typed\n");
    std::wstring chosen = MakeFile(L"chosen.txt", "picked\n");

    BeginCase("browse: the Open dialog starts from the typed path and its choice lands");
    Run run;
    if (!Launch(&run))
        return;
    BrowseAndPick(run, typed, L"typed.txt", L"chosen.txt", chosen);

    // Pasted from Explorer's "Copy as path": the quotes come off, as for the export, so that
    // the Open dialog starts in the file's own folder and not wherever it last was.
    BeginCase("browse: a path in quotes starts the Open dialog in its folder");
    CreateDirectoryW((folder + L"quoted folder").c_str(), NULL);
    std::wstring inner = MakeFile(L"quoted folder\\inner.txt", "inner\n");
    std::wstring beside = MakeFile(L"quoted folder\\beside.txt", "beside\n");
    BrowseAndPick(run, L"\"" + inner + L"\"", L"inner.txt", L"beside.txt", beside);

    // The longest path there is, in quotes: 261 characters, all of which must be read for the
    // closing quote to come off; cut short, the Open dialog gets no name it can show.
    BeginCase("browse: a path of 259 characters in quotes shows its name");
    std::wstring longName = std::wstring(MAX_PATH - 1 - folder.size() - 4, L'n') + L".txt";
    std::wstring longest = MakeFile(longName.c_str(), "longest\n");
    CHECK(longest.size() == MAX_PATH - 1 &&
          GetFileAttributesW(longest.c_str()) != INVALID_FILE_ATTRIBUTES);
    BrowseAndPick(run, L"\"" + longest + L"\"", longName.c_str(), L"chosen.txt", chosen);

    BeginCase("browse: cancelling the Open dialog keeps the text");
    const std::wstring absent = folder + L"typed-but-absent.txt";
    TypePath(run, absent);
    PostMessageW(Item(run, IDC_BROWSE), BM_CLICK, 0, 0);
    HWND open = WaitForDialog(run.process.dwProcessId, run.dialog, DIALOG_WAIT_MS);
    if (CHECK_MSG(open != NULL, "no Open dialog")) {
        PostMessageW(open, WM_COMMAND, IDCANCEL, 0);
        CHECK(WaitFor(OpenDialogGone, run, DIALOG_WAIT_MS));
        CHECK(WindowText(Item(run, IDC_PATH)) == absent);
    }
    // The dialog still works after browsing: export the file chosen above.
    TypePath(run, chosen);
    PostMessageW(Item(run, IDC_EXPORT), BM_CLICK, 0, 0);
    CHECK(Finish(&run) == 0);
    CHECK_BYTES(run.capture.bytes, std::string("picked\n\r\n"));
}

// The tool started under a relay trace of both message filter functions, which Wine writes to
// this program's standard error: filter_trace.sh reads the calls there, for the dialog printed
// here. Wine has both functions and no message filter, so the trace shows which function the
// tool calls with which arguments, and the export after it only that the dialog still works.
static void Filters()
{
    BeginCase("relay-traced start, then an export");
    HKEY debug = NULL;
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Debug", 0, NULL, 0,
                    KEY_SET_VALUE, NULL, &debug, NULL);
    static const wchar_t traced[] =
        L"user32.ChangeWindowMessageFilterEx;user32.ChangeWindowMessageFilter";
    CHECK(RegSetValueExW(debug, L"RelayInclude", 0, REG_SZ, (const BYTE *)traced,
                         sizeof traced) == ERROR_SUCCESS);
    wchar_t own[64] = L"";
    GetEnvironmentVariableW(L"WINEDEBUG", own, 64);
    SetEnvironmentVariableW(L"WINEDEBUG", L"+relay");
    Run run;
    int launched = Launch(&run);
    SetEnvironmentVariableW(L"WINEDEBUG", own[0] ? own : NULL);
    // Read when a process starts, so the tool has it now; no later process gets it.
    RegDeleteValueW(debug, L"RelayInclude");
    RegCloseKey(debug);
    if (!launched)
        return;
    printf("dialog %llx\n", (unsigned long long)(ULONG_PTR)run.dialog);
    const std::string content = "dropped\nin";
    TypePath(run, MakeFile(L"filtered.txt", content));
    PostMessageW(Item(run, IDC_EXPORT), BM_CLICK, 0, 0);
    CHECK(Finish(&run) == 0);
    CHECK_BYTES(run.capture.bytes, content + "\r\n");
}

int wmain(int argc, wchar_t **argv)
{
    const wchar_t *group = argc > 1 ? argv[1] : L"";
    folder = ScratchFolder(group);
    if (!wcscmp(group, L"exports"))
        Exports();
    else if (!wcscmp(group, L"cancel"))
        Cancel();
    else if (!wcscmp(group, L"failures"))
        Failures();
    else if (!wcscmp(group, L"handles"))
        Handles();
    else if (!wcscmp(group, L"browse"))
        Browse();
    else if (!wcscmp(group, L"filters"))
        Filters();
    return FinishChecks();
}
