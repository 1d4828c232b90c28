// Callers of tolvar.exe end to end: a caller program (an example, or a reader that decodes) is
// run as a user would run it while this program drives the dialog of the tool it started.
//   caller_test exports PROGRAM [ARGS...]      forward, reversed and cancel, byte for byte
//   caller_test textmode crlf|utf8 PROGRAM...  a decoding reader, against what it should make
//   caller_test show                           the dialog under each wShowWindow a parent may pass
//   caller_test cmd                            cmd.exe's > redirection, which passes no handles
//   caller_test longpath PROGRAM [ARGS...]     a tool path too long for the caller to hold
//   caller_test stderr CASE                    a pipe for standard error and Wine's desktop
//   caller_test npm PROGRAM [ARGS...]          the npm package, installed in a project, end to end
// The caller is run with the tool's path and an output file appended to its arguments, and
// must write what it read to that file.
#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "../model/line_model.h"
#include "capture.h"
#include "check.h"
#include "drive.h"
#include "launch.h"
#include "resource.h"

static std::wstring folder;

// CR LF, a lone LF, a NUL, bytes of 0x80 and above that are not UTF-8, one character that is
// (U+00E9), a Ctrl+Z and a last line without a break: each shows one way a reader that is not
// reading bytes changes the output.
static const char fixtureBytes[] = "CR LF\r\nlone LF\nNUL\0here\n"
                                   "not UTF-8: \xE9t\xE9 \xFF\xFE, UTF-8: \xC3\xA9\r\n"
                                   "Ctrl+Z \x1A then more\r\nlast line";
static const std::string fixture(fixtureBytes, sizeof fixtureBytes - 1);

static std::string ReadWholeFile(const std::wstring &path, int *found)
{
    std::string bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    *found = file != INVALID_HANDLE_VALUE;
    if (!*found)
        return bytes;
    char buffer[4096];
    DWORD got;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

static std::wstring Quoted(const std::wstring &argument)
{
    return L"\"" + argument + L"\"";
}

// When process `process` was created, as a number to compare; 0 if it cannot be asked.
static ULONGLONG CreationTime(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!process || !GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (ULONGLONG)created.dwHighDateTime << 32 | created.dwLowDateTime;
}

static ULONGLONG CreationTimeOf(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    ULONGLONG created = CreationTime(process);
    if (process)
        CloseHandle(process);
    return created;
}

// A process named `name` (any name for NULL) that the process `parent`, created at
// `parentCreated`, started; or 0. A process records the id of the one that started it and
// keeps it after that one has gone, and Wine gives a freed id to a new process (its
// services.exe and explorer.exe record ids of processes of the prefix's start): a process
// recording `parent` that was created before it was started by another that had the id then.
static DWORD FindProcess(DWORD parent, ULONGLONG parentCreated, const wchar_t *name)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == parent &&
            (name == NULL || !_wcsicmp(entry.szExeFile, name)) &&
            CreationTimeOf(entry.th32ProcessID) >= parentCreated)
            found = entry.th32ProcessID;
    CloseHandle(snapshot);
    return found;
}

// A process named `name` (any name for NULL) that `parent`, a process this program holds a
// handle to (so that its id stays its own), started; or 0.
static DWORD FindChild(HANDLE parent, const wchar_t *name)
{
    ULONGLONG created = CreationTime(parent);
    return created ? FindProcess(GetProcessId(parent), created, name) : 0;
}

// The first process named tolvar.exe that `parent` started, waiting up to `timeoutMs`; 0 if
// none appeared.
static DWORD WaitForToolChild(HANDLE parent, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    do {
        DWORD found = FindChild(parent, L"tolvar.exe");
        if (found)
            return found;
        if (WaitForSingleObject(parent, 50) == WAIT_OBJECT_0)
            return 0;
    } while (GetTickCount() - start < timeoutMs);
    return 0;
}

struct CallerRun {
    PROCESS_INFORMATION process;
    std::wstring outputPath;
    std::wstring consolePath;
};

// Starts `command` plus `tool` and the output file (or, with `tool` empty, `command` alone, in
// the scratch folder), with its own standard output and error in a file, as a user's console
// would hold them.
static int StartCaller(const std::wstring &command, const std::wstring &tool, const wchar_t *tag,
                       CallerRun *run)
{
    run->outputPath = folder + tag + L".out";
    run->consolePath = folder + tag + L".console";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE console = CreateFileW(run->consolePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, 0, NULL);
    if (!CHECK(console != INVALID_HANDLE_VALUE))
        return 0;
    std::wstring line =
        tool.empty() ? command : command + L" " + Quoted(tool) + L" " + Quoted(run->outputPath);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = console;
    startup.hStdError = console;
    int started = 0;
    for (int attempt = 0; attempt < 5 && !started; attempt++) {
        started = CreateProcessW(NULL, &line[0], NULL, NULL, TRUE, 0, NULL,
                                 tool.empty() ? folder.c_str() : NULL, &startup, &run->process);
        if (!started && GetLastError() != 1359)
            break;
    }
    CloseHandle(console);
    return CHECK_MSG(started, "cannot start " + Narrow(line));
}

static std::string ConsoleText(const CallerRun &run)
{
    int found;
    std::string text = ReadWholeFile(run.consolePath, &found);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

enum Action { EXPORT_FORWARD, EXPORT_REVERSED, CANCEL };

// Runs the caller once and drives the dialog of the tool it starts; returns what the caller
// wrote to its output file.
static int RunCaller(const std::wstring &command, const wchar_t *tag, Action action,
                     const std::wstring &path, std::string *bytes, std::string *console)
{
    CallerRun run = {};
    if (!StartCaller(command, ToolPath(), tag, &run))
        return 0;
    DWORD tool = WaitForToolChild(run.process.hProcess, DIALOG_WAIT_MS);
    HWND dialog = tool ? WaitForDialog(tool, NULL, DIALOG_WAIT_MS) : NULL;
    if (dialog) {
        if (action == CANCEL) {
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        } else {
            SendMessageW(GetDlgItem(dialog, IDC_PATH), WM_SETTEXT, 0, (LPARAM)path.c_str());
            if (action == EXPORT_REVERSED)
                SendMessageW(GetDlgItem(dialog, IDC_FROM_END), BM_SETCHECK, BST_CHECKED, 0);
            PostMessageW(GetDlgItem(dialog, IDC_EXPORT), BM_CLICK, 0, 0);
        }
    }
    long code = EndOfProcess(&run.process, dialog ? END_WAIT_MS : 0);
    *console = ConsoleText(run);
    CHECK_MSG(tool != 0, "the caller started no tolvar.exe; it printed: " + *console);
    CHECK_MSG(dialog != NULL, "the tool's dialog did not appear");
    CHECK_MSG(code == 0,
              "the caller's exit code: " + std::to_string(code) + "; it printed: " + *console);
    int found;
    *bytes = ReadWholeFile(run.outputPath, &found);
    return CHECK_MSG(found, "the caller wrote no output file");
}

static const struct {
    const char *name;
    Action action;
} callerCases[] = {
    {"forward", EXPORT_FORWARD},
    {"reversed", EXPORT_REVERSED},
    {"cancel", CANCEL},
};

static std::string Expected(Action action)
{
    if (action == CANCEL)
        return std::string();
    return (action == EXPORT_REVERSED ? ModelReversed(fixture) : fixture) + "\r\n";
}

// The example callers: each must hand back the tool's bytes unchanged, and say how many.
static void Exports(const std::wstring &command)
{
    std::wstring path = folder + L"fixture.txt";
    WriteWholeFile(path, fixture);
    for (const auto &c : callerCases) {
        BeginCase(c.name);
        std::string bytes, console;
        if (!RunCaller(command, std::wstring(c.name, c.name + strlen(c.name)).c_str(), c.action,
                       path, &bytes, &console))
            continue;
        std::string want = Expected(c.action);
        CHECK_BYTES(bytes, want);
        std::string said = want.empty() ? "cancelled: no output"
                                        : "exported " + std::to_string(want.size()) + " bytes";
        CHECK_MSG(console.compare(0, said.size(), said) == 0,
                  "it printed \"" + console + "\", not \"" + said + "...\"");
        printf("  %s: %s\n", c.name, console.c_str());
    }
}

// What a C run-time reader in text mode makes of the bytes: CR LF becomes LF, and Ctrl+Z
// (0x1A) is the end of the file, so nothing after it arrives.
static std::string CrtTextMode(const std::string &bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size() && bytes[i] != '\x1A'; i++)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            out += bytes[i];
    return out;
}

static int Continuation(const std::string &bytes, size_t i)
{
    return i < bytes.size() && ((unsigned char)bytes[i] & 0xC0) == 0x80;
}

// What decoding as UTF-8 and encoding again makes of the bytes: each byte that does not start
// a well-formed sequence becomes U+FFFD (EF BF BD). The fixture has no truncated sequences, so
// one replacement per bad byte is what a decoder gives.
static std::string Utf8RoundTrip(const std::string &bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = (unsigned char)bytes[i];
        size_t n = c < 0x80                 ? 1
                   : c >= 0xC2 && c <= 0xDF ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
        for (size_t k = 1; k < n; k++)
            if (!Continuation(bytes, i + k))
                n = 0;
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i++;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

// A reader that decodes: the bytes differ from the export, in the way the decoding predicts.
static void TextMode(const std::wstring &kind, const std::wstring &command)
{
    std::wstring path = folder + L"fixture.txt";
    WriteWholeFile(path, fixture);
    for (const auto &c : callerCases) {
        if (c.action == CANCEL)
            continue;
        BeginCase((Narrow(kind) + " reader, " + c.name).c_str());
        std::string bytes, console;
        if (!RunCaller(command,
                       (kind + L"-" + std::wstring(c.name, c.name + strlen(c.name))).c_str(),
                       c.action, path, &bytes, &console))
            continue;
        std::string exported = Expected(c.action);
        std::string want = kind == L"crlf" ? CrtTextMode(exported) : Utf8RoundTrip(exported);
        CHECK_MSG(bytes != exported, "the reader passed the bytes through unchanged");
        CHECK_BYTES(bytes, want);
        printf("  %s: %zu bytes exported, %zu read: %s\n", c.name, exported.size(), bytes.size(),
               Printable(bytes).c_str());
    }
}

static const struct {
    const char *name;
    int useShowWindow;
    WORD showWindow;
    int visible; // under Wine 8
} showCases[] = {
    {"no STARTF_USESHOWWINDOW", 0, 0, 1},
    {"SW_SHOWDEFAULT (Node.js spawn)", 1, SW_SHOWDEFAULT, 1},
    {"SW_SHOWNORMAL", 1, SW_SHOWNORMAL, 1},
    {"SW_SHOWMINNOACTIVE", 1, SW_SHOWMINNOACTIVE, 1},
    // Windows gives the first ShowWindow of a process the parent's wShowWindow, which would
    // hide the dialog; Wine shows it all the same, so these tests cannot see that trap.
    {"SW_HIDE (Node.js spawn with windowsHide: true)", 1, SW_HIDE, 1},
};

// A parent's wShowWindow against the dialog: whether it is shown, and that an export still
// works through it either way.
static void Show()
{
    std::wstring path = folder + L"show.txt";
    WriteWholeFile(path, fixture);
    for (const auto &c : showCases) {
        BeginCase(c.name);
        Capture capture = {};
        if (!CHECK(OpenCapture(&capture, 1)))
            continue;
        PROCESS_INFORMATION process = {};
        // Started as the other rows start the tool, past Wine's rare spurious error 1359.
        if (!CHECK_MSG(StartToolShowing(STARTF_USESTDHANDLES |
                                            (c.useShowWindow ? STARTF_USESHOWWINDOW : 0),
                                        c.showWindow, capture.client, &process),
                       "the tool did not start: error " + std::to_string(GetLastError())))
            continue;
        CloseHandle(capture.client);
        capture.client = NULL;
        HWND dialog = WaitForAnyDialog(process.dwProcessId, DIALOG_WAIT_MS);
        if (CHECK_MSG(dialog != NULL, "no dialog")) {
            // A shown dialog may become visible a moment after it exists; one that stays
            // hidden is given the same moment for a late ShowWindow.
            int visible = 0;
            for (DWORD start = GetTickCount();
                 !(visible = IsWindowVisible(dialog) != 0) &&
                 GetTickCount() - start < (c.visible ? DIALOG_WAIT_MS : 1000);
                 Sleep(20)) {
            }
            printf("  %s: dialog %s%s\n", c.name, visible ? "visible" : "hidden",
                   IsIconic(dialog) ? ", minimized" : "");
            CHECK_MSG(visible == c.visible,
                      std::string("the dialog is ") + (visible ? "visible" : "hidden"));
            CHECK(HasVisibleWindow(process.dwProcessId) == c.visible);
            SendMessageW(GetDlgItem(dialog, IDC_PATH), WM_SETTEXT, 0, (LPARAM)path.c_str());
            PostMessageW(GetDlgItem(dialog, IDC_EXPORT), BM_CLICK, 0, 0);
        }
        CHECK_MSG(EndOfProcess(&process, END_WAIT_MS) != -1, "the tool did not end");
        CHECK(FinishCapture(&capture, END_WAIT_MS));
        CHECK_BYTES(capture.bytes, fixture + "\r\n");
    }
}

// cmd.exe's > opens the file but starts the tool without STARTF_USESTDHANDLES: no dialog, an
// empty file, exit code 0, where a user would expect the export in the file.
static void CmdRedirect()
{
    BeginCase("cmd /c \"tolvar.exe > out.bin\"");
    std::wstring out = folder + L"out.bin";
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
    std::wstring line = Quoted(cmd) + L" /c \"" + Quoted(ToolPath()) + L" > " + Quoted(out) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CHECK(CreateProcessW(cmd.c_str(), &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                              &process)))
        return;
    DWORD tool = WaitForToolChild(process.hProcess, DIALOG_WAIT_MS);
    int windowSeen = 0;
    DWORD waited = WAIT_TIMEOUT;
    for (DWORD start = GetTickCount();
         waited == WAIT_TIMEOUT && GetTickCount() - start < END_WAIT_MS;) {
        if (tool)
            windowSeen |= HasVisibleWindow(tool);
        waited = WaitForSingleObject(process.hProcess, 20);
    }
    if (!CHECK_MSG(waited == WAIT_OBJECT_0, "cmd did not end: the tool is waiting on a dialog")) {
        HWND dialog = tool ? WaitForAnyDialog(tool, 0) : NULL;
        if (dialog)
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    }
    long code = EndOfProcess(&process, END_WAIT_MS);
    int found;
    std::string bytes = ReadWholeFile(out, &found);
    printf("  tool process %s, window %s, cmd exit code %ld, out.bin %s, %zu bytes\n",
           tool ? "seen" : "not seen (it ended at once)", windowSeen ? "seen" : "never seen", code,
           found ? "created" : "absent", bytes.size());
    CHECK_MSG(!windowSeen, "a window appeared");
    CHECK(code == 0);
    CHECK_MSG(found, "cmd did not create out.bin");
    CHECK_BYTES(bytes, std::string());
}

// The image path of process `pid`, asked again a while: a process just seen in a snapshot may
// not answer for it yet.
static std::wstring ImageOf(DWORD pid)
{
    for (int attempt = 0; attempt < 50; attempt++) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        wchar_t path[2 * MAX_PATH];
        DWORD size = 2 * MAX_PATH;
        int got = process && QueryFullProcessImageNameW(process, 0, path, &size);
        if (process)
            CloseHandle(process);
        if (got)
            return path;
        Sleep(20);
    }
    return std::wstring();
}

// Watches for a tool the caller starts, up to the caller's end; returns its process id (0:
// none) and its image path, after cancelling its dialog.
static DWORD WatchForTool(CallerRun *run, std::wstring *image)
{
    DWORD child = 0;
    for (DWORD start = GetTickCount(); !child && GetTickCount() - start < END_WAIT_MS;) {
        int ended = WaitForSingleObject(run->process.hProcess, 50) == WAIT_OBJECT_0;
        child = FindChild(run->process.hProcess, NULL);
        if (ended)
            break;
    }
    if (child) {
        *image = ImageOf(child);
        HWND dialog = WaitForAnyDialog(child, DIALOG_WAIT_MS);
        if (dialog)
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    }
    return child;
}

// The search for a caller's tool against this session's own processes that record the id of
// a process that has gone (Wine's services.exe and explorer.exe do): a caller given that id
// now, as Wine may give it, must not take them for processes it started.
static void GoneParents()
{
    BeginCase("a process recording the id of a parent that has gone is no child of the id's "
              "next holder");
    std::vector<PROCESSENTRY32W> all;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
        all.push_back(entry);
    CloseHandle(snapshot);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG created = (ULONGLONG)now.dwHighDateTime << 32 | now.dwLowDateTime;
    int gone = 0;
    for (const PROCESSENTRY32W &e : all) {
        int live = e.th32ParentProcessID == 0;
        for (const PROCESSENTRY32W &other : all)
            live |= other.th32ProcessID == e.th32ParentProcessID;
        if (live)
            continue;
        gone++;
        DWORD found = FindProcess(e.th32ParentProcessID, created, NULL);
        printf("  process %lu (%s) records parent %lu, which has gone: %s\n", e.th32ProcessID,
               Narrow(e.szExeFile).c_str(), e.th32ParentProcessID,
               found ? "taken for the child of a new holder of that id" : "no child of a new one");
        CHECK_MSG(!found, "process " + std::to_string(found) + " taken for a child of a process " +
                              "that started after it");
    }
    CHECK_MSG(gone > 0, "no process of the session records a parent that has gone");
}

// A tool path of MAX_PATH characters whose first MAX_PATH - 1 name another program, as a
// folder a user unpacked into might hold: the caller must refuse the path, not start that one.
// Then the caller with no arguments, copied into folders where the tool's path beside it has
// 259 characters, the most that fit with the terminating 0, and 260, one more than fit.
static void LongPath(const std::wstring &command, const std::wstring &program)
{
    GoneParents();
    BeginCase("a tool path of 260 characters whose first 259 name another program");
    const std::wstring name = L"\\tolvar.exe";
    std::wstring sub = folder + std::wstring(MAX_PATH - folder.size() - name.size(), L'd');
    std::wstring full = sub + name, cut = full.substr(0, MAX_PATH - 1);
    if (!CHECK(CreateDirectoryW(sub.c_str(), NULL)) ||
        !CHECK(CopyFileW(ToolPath().c_str(), full.c_str(), FALSE)) ||
        !CHECK(CopyFileW(ToolPath().c_str(), cut.c_str(), FALSE)))
        return;
    CallerRun run = {};
    if (!StartCaller(command, full, L"longpath", &run))
        return;
    std::wstring image;
    DWORD child = WatchForTool(&run, &image);
    long code = EndOfProcess(&run.process, END_WAIT_MS);
    std::string console = ConsoleText(run);
    printf("  exit code %ld, %s; it printed: %s\n", code,
           child ? ("it started " + Narrow(image)).c_str() : "it started nothing", console.c_str());
    CHECK_MSG(!child, "the caller started " + Narrow(image) +
                          (image == cut ? ", the path cut to its first 259 characters" : ""));
    CHECK_MSG(code != 0 && code != -1, "the caller's exit code: " + std::to_string(code));
    CHECK_MSG(console.find("260") != std::string::npos,
              "it did not say how long the path is: " + console);

    struct Placed {
        const char *name;
        size_t toolLength; // of the folder, its backslash and "tolvar.exe"
        bool starts;
    };
    const Placed placed[] = {
        {"the caller beside a tool path of 259 characters starts it", MAX_PATH - 1, true},
        {"the caller beside a tool path of 260 characters refuses it and starts nothing", MAX_PATH,
         false},
    };
    for (const Placed &c : placed) {
        BeginCase(c.name);
        std::wstring dir =
            folder + std::wstring(c.toolLength - name.size() - folder.size(), c.starts ? L'f' : L'o');
        std::wstring caller = dir + L"\\c.exe", tool = dir + name;
        // Tools at the whole path and at its first 259 characters: whichever the caller
        // wrongly reached would start.
        if (!CHECK(tool.size() == c.toolLength) || !CHECK(CreateDirectoryW(dir.c_str(), NULL)) ||
            !CHECK(CopyFileW(program.c_str(), caller.c_str(), FALSE)) ||
            !CHECK(CopyFileW(ToolPath().c_str(), tool.c_str(), FALSE)) ||
            !CHECK(CopyFileW(ToolPath().c_str(), tool.substr(0, MAX_PATH - 1).c_str(), FALSE)))
            continue;
        CallerRun placedRun = {};
        if (!StartCaller(Quoted(caller), L"", L"placed", &placedRun))
            continue;
        image.clear();
        child = WatchForTool(&placedRun, &image);
        code = EndOfProcess(&placedRun.process, END_WAIT_MS);
        console = ConsoleText(placedRun);
        printf("  exit code %ld, %s; it printed: %s\n", code,
               child ? ("it started " + Narrow(image)).c_str() : "it started nothing",
               console.c_str());
        if (c.starts) {
            CHECK_MSG(child && _wcsicmp(image.c_str(), tool.c_str()) == 0,
                      "it started " + (child ? Narrow(image) : std::string("nothing")));
            CHECK_MSG(code == 0, "the caller's exit code: " + std::to_string(code));
            CHECK_MSG(console.find("cancelled") != std::string::npos, "it printed: " + console);
        } else {
            CHECK_MSG(!child, "the caller started " + Narrow(image));
            CHECK_MSG(code == 1, "the caller's exit code: " + std::to_string(code));
            CHECK_MSG(console.find("260") != std::string::npos,
                      "it did not say how long the path is: " + console);
        }
    }
}

// About 100 MB of bytes of every value, CR and LF among them, in no repeating pattern: an
// export that holds the pipe full for seconds, whose every byte is checked.
static std::string LargeFixture()
{
    std::string bytes(100 * 1000 * 1000, '\0');
    unsigned state = 12345;
    for (char &b : bytes) {
        state = state * 1103515245u + 12345u;
        b = (char)(state >> 23);
    }
    return bytes;
}

// PACKAGE_KILL: the caller ends the tool from outside by the process id this program hands it,
// with the dialog open or, given an export, once bytes arrive.
enum PackageAction { PACKAGE_EXPORT, PACKAGE_CANCEL, PACKAGE_ABORT, PACKAGE_KILL };

static const struct {
    const char *name;
    const wchar_t *mode; // the caller's first argument
    PackageAction action;
    int reversed;
    int large;
} packageCases[] = {
    {"exportFile, forward", L"file", PACKAGE_EXPORT, 0, 0},
    {"exportFile, reversed", L"file", PACKAGE_EXPORT, 1, 0},
    {"exportFile, cancel: null", L"file", PACKAGE_CANCEL, 0, 0},
    {"exportStream, 100 MB with a consumer that pauses", L"stream", PACKAGE_EXPORT, 0, 1},
    {"exportFile, aborted while the dialog is open", L"abort", PACKAGE_ABORT, 0, 0},
    {"exportFile, the tool ended from outside with the dialog open: ERR_TOLVAR_EXIT", L"killed",
     PACKAGE_KILL, 0, 0},
    {"exportStream, the tool ended from outside mid-export: ERR_TOLVAR_EXIT",
     L"killed-stream", PACKAGE_KILL, 0, 1},
    {"exportFile from an ES module's default import, forward", L"import", PACKAGE_EXPORT, 0, 0},
};

// The npm package's API, called by a script in a project that installed the package: it must
// start the package's own tolvar.exe, hand back its bytes unchanged, give null on a cancel,
// on an abort end the tool, dialog and all, leaving no process behind, and fail, not finish,
// when the tool is ended from outside.
static void Package(const std::wstring &command)
{
    std::wstring path = folder + L"fixture.txt", largePath = folder + L"large.bin";
    WriteWholeFile(path, fixture);
    const std::string large = LargeFixture();
    if (!CHECK(WriteWholeFile(largePath, large)))
        return;
    for (const auto &c : packageCases) {
        BeginCase(c.name);
        CallerRun run = {};
        std::wstring tag = std::wstring(L"npm-") + c.mode + (c.reversed ? L"-reversed" : L"") +
                           (c.action == PACKAGE_CANCEL ? L"-cancel" : L"");
        if (!StartCaller(command + L" " + c.mode, ToolPath(), tag.c_str(), &run))
            continue;
        DWORD tool =
            WaitForToolChild(run.process.hProcess, DIALOG_WAIT_MS);
        std::wstring image = tool ? ImageOf(tool) : std::wstring();
        HANDLE toolProcess =
            tool ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, tool) : NULL;
        HWND dialog = tool ? WaitForDialog(tool, NULL, DIALOG_WAIT_MS) : NULL;
        if (dialog) {
            if (c.action == PACKAGE_KILL)
                WriteWholeFile(run.outputPath + L".pid", std::to_string(tool));
            if (c.action == PACKAGE_CANCEL) {
                PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
            } else if (c.action == PACKAGE_ABORT) {
                WriteWholeFile(run.outputPath + L".abort", std::string());
            } else if (c.action == PACKAGE_EXPORT || c.large) {
                SendMessageW(GetDlgItem(dialog, IDC_PATH), WM_SETTEXT, 0,
                             (LPARAM)(c.large ? largePath : path).c_str());
                if (c.reversed)
                    SendMessageW(GetDlgItem(dialog, IDC_FROM_END), BM_SETCHECK, BST_CHECKED, 0);
                PostMessageW(GetDlgItem(dialog, IDC_EXPORT), BM_CLICK, 0, 0);
            }
        }
        int toolEnded =
            toolProcess && WaitForSingleObject(toolProcess, END_WAIT_MS) == WAIT_OBJECT_0;
        // Asked while the caller's handle is open, so that its process id cannot have gone to
        // another test's process, with tools of its own.
        int toolLeft = FindChild(run.process.hProcess, L"tolvar.exe") != 0;
        long code = EndOfProcess(&run.process, dialog ? END_WAIT_MS : 0);
        std::string console = ConsoleText(run);
        printf("  %s: %s\n", c.name, console.c_str());
        if (toolProcess) {
            // A tool the caller failed to end is ended here, not left to the next case.
            if (!toolEnded)
                TerminateProcess(toolProcess, 1);
            CloseHandle(toolProcess);
        }
        CHECK_MSG(tool != 0, "the caller started no tolvar.exe; it printed: " + console);
        CHECK_MSG(dialog != NULL, "the tool's dialog did not appear");
        if (!tool || !dialog)
            continue;
        const std::wstring packaged = L"\\node_modules\\tolvar\\tolvar.exe";
        int packagedTool = image.size() > packaged.size() &&
                           !_wcsicmp(&image[image.size() - packaged.size()], packaged.c_str());
        CHECK_MSG(packagedTool, "the tool started is " + Narrow(image) + ", not the package's own");
        CHECK_MSG(toolEnded, "the tool did not end");
        CHECK_MSG(!toolLeft, "a tool the caller started is left");
        CHECK_MSG(code == 0, "the caller's exit code: " + std::to_string(code));
        int found;
        std::string bytes = ReadWholeFile(run.outputPath, &found);
        if (!CHECK_MSG(found, "the caller wrote no output file"))
            continue;
        std::string want, said;
        if (c.action == PACKAGE_ABORT) {
            said = "aborted: AbortError ABORT_ERR";
        } else if (c.action == PACKAGE_KILL) {
            // TerminateProcess's code, which Node's process.kill passes: 1. Nothing handed
            // over as an export.
            said = "ended from outside: ERR_TOLVAR_EXIT exit code 1, signal null";
        } else if (c.action == PACKAGE_CANCEL) {
            said = "cancelled: no output";
        } else {
            want =
                c.large ? large + "\r\n" : Expected(c.reversed ? EXPORT_REVERSED : EXPORT_FORWARD);
            said = "exported " + std::to_string(want.size()) + " bytes";
        }
        CHECK_MSG(console.compare(0, said.size(), said) == 0,
                  "it printed \"" + console + "\", not \"" + said + "...\"");
        if (!c.large || c.action == PACKAGE_KILL) {
            CHECK_BYTES(bytes, want);
        } else if (!CHECK_MSG(bytes == want, "the export differs")) {
            size_t at = 0;
            while (at < bytes.size() && at < want.size() && bytes[at] == want[at])
                at++;
            printf("  got %zu bytes, want %zu; the first difference at byte %zu\n", bytes.size(),
                   want.size(), at);
        }
        DeleteFileW(run.outputPath.c_str());
        DeleteFileW((run.outputPath + L".pid").c_str());
    }
    DeleteFileW(largePath.c_str());
}

// Where the tool's standard error leads.
enum StandardError { NO_STDERR, OWN_PIPE, SHARED_PIPE };

// What a caller does that the README tells it to (no pipe for standard error, or Wine's
// desktop started before the tool) must hold under every Wine; what it warns of is shown as
// the Wine in use does it: Wine 8's desktop process holds the pipe the tool's standard error
// leads to, Wine 10's lets it go.
static const struct {
    const char *name;
    StandardError stderrTo;
    int desktopFirst; // the caller opens a window, and so starts Wine's desktop, first
    int mayBeHeld;    // Wine's desktop process may hold the pipe (Wine 8 does)
} stderrCases[] = {
    {"a pipe for standard error: the export arrives whole, the pipe as this Wine holds it",
     OWN_PIPE, 0, 1},
    {"no pipe for standard error: nothing is held", NO_STDERR, 0, 0},
    {"the desktop started before the tool: the pipe is not held", OWN_PIPE, 1, 0},
    // Python's stderr=subprocess.STDOUT, a shell's 2>&1 into a pipe: under Wine 8 the export
    // never ends.
    {"one pipe for standard output and error: the export whole, its end as this Wine holds it",
     SHARED_PIPE, 0, 1},
};

// The Wine this runs under, as it names itself ("10.0"), or "?".
static const char *WineVersion()
{
    typedef const char *(__cdecl * Version)(void);
    Version version = (Version)(void *)GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                                      "wine_get_version");
    return version ? version() : "?";
}

// How long a held pipe is watched, once the tool has ended, for either it or the desktop
// process to end. Neither may: a longer watch would show the same.
static const unsigned long HELD_MS = 5000;

static DWORD WaitForChild(HANDLE parent, const wchar_t *name, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    DWORD found;
    while (!(found = FindChild(parent, name)) && GetTickCount() - start < timeoutMs)
        Sleep(50);
    return found;
}

struct WindowOf {
    DWORD pid;
    int found;
};

static BOOL CALLBACK FindWindowOf(HWND window, LPARAM param)
{
    WindowOf *search = (WindowOf *)param;
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    search->found |= owner == search->pid;
    return !search->found;
}

// Waits until process `pid` has a window on this thread's desktop, without asking for the
// desktop window. The desktop process appears before it has made that window, and any window
// call of this program in between (waiting on messages, finding a window, even
// WaitForInputIdle) starts a second desktop process with this program's standard error:
// whichever of the two makes the window first runs the desktop, and the other exits at once,
// letting go of what it was handed. Listing the windows by desktop handle asks for nothing; a
// window of the tool means the desktop window exists, so later calls here find it.
static int WaitForWindowOnDesktop(DWORD pid, DWORD timeoutMs)
{
    HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    WindowOf search = {pid, 0};
    for (DWORD start = GetTickCount();
         EnumDesktopWindows(desktop, FindWindowOf, (LPARAM)&search), !search.found; Sleep(50))
        if (GetTickCount() - start >= timeoutMs)
            return 0;
    return 1;
}

// Wine starts its desktop process (explorer.exe /desktop) from inside the first program of a
// session that asks for the desktop window. Wine 8 hands it that program's standard error;
// Wine 10 does not. The desktop process lives for as long as any program that loaded
// user32.dll lives: here this caller, which drives the dialog. Under Wine 8 a pipe for the
// tool's standard error therefore stays open after the tool has ended, for as long as that
// desktop process lives. tests/wine/stderr_cases.sh runs each case in a process of its own, in
// a session without a desktop process, and checks that the desktop process ends once the case
// has. Ending the desktop process from here (WM_CLOSE to the desktop window) does release the
// pipe, but once in 28 runs the next case's tool then started no desktop process and showed no
// dialog: so the case only watches, and ends itself, and wineserver closes the desktop as it
// does once its last user has gone.
static void StandardErrorCase(size_t index)
{
    const auto &c = stderrCases[index];
    BeginCase(c.name);
    std::wstring path = folder + L"stderr.txt";
    WriteWholeFile(path, fixture);
    HWND own = NULL;
    DWORD desktopPid = 0;
    if (c.desktopFirst) {
        own = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
        desktopPid = WaitForChild(GetCurrentProcess(), L"explorer.exe", DIALOG_WAIT_MS);
        CHECK_MSG(desktopPid != 0, "opening a window started no desktop process");
    }
    Capture out = {}, err = {};
    if (!CHECK(OpenCapture(&out, 1)) || (c.stderrTo == OWN_PIPE && !CHECK(OpenCapture(&err, 1))))
        return;
    // The capture whose pipe the tool's standard error leads to, if any.
    Capture *errPipe = c.stderrTo == OWN_PIPE ? &err : c.stderrTo == SHARED_PIPE ? &out : NULL;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out.client;
    startup.hStdError = errPipe ? errPipe->client : NULL;
    std::wstring exe = ToolPath(), line = Quoted(exe);
    PROCESS_INFORMATION process = {};
    int started =
        CreateProcessW(exe.c_str(), &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process);
    CloseHandle(out.client);
    out.client = NULL;
    if (c.stderrTo == OWN_PIPE) {
        CloseHandle(err.client);
        err.client = NULL;
    }
    HANDLE desktop = NULL;
    if (CHECK(started)) {
        DWORD tool = process.dwProcessId;
        if (!c.desktopFirst) {
            desktopPid = WaitForChild(process.hProcess, L"explorer.exe", DIALOG_WAIT_MS);
            CHECK_MSG(desktopPid != 0, "the tool started no desktop process");
            CHECK_MSG(WaitForWindowOnDesktop(tool, DIALOG_WAIT_MS),
                      "the tool showed no window on this desktop");
        }
        DWORD owner = 0;
        GetWindowThreadProcessId(GetDesktopWindow(), &owner);
        CHECK_MSG(desktopPid != 0 && owner == desktopPid,
                  "the desktop window belongs to process " + std::to_string(owner) +
                      ", not to the desktop process " + std::to_string(desktopPid));
        desktop = desktopPid ? OpenProcess(SYNCHRONIZE, FALSE, desktopPid) : NULL;
        HWND dialog = WaitForDialog(tool, NULL, DIALOG_WAIT_MS);
        if (CHECK_MSG(dialog != NULL, "no dialog")) {
            SendMessageW(GetDlgItem(dialog, IDC_PATH), WM_SETTEXT, 0, (LPARAM)path.c_str());
            PostMessageW(GetDlgItem(dialog, IDC_EXPORT), BM_CLICK, 0, 0);
        }
        CHECK(EndOfProcess(&process, END_WAIT_MS) == 0);
        if (errPipe != &out) {
            CHECK_MSG(FinishCapture(&out, END_WAIT_MS), "the output did not end");
            CHECK_BYTES(out.bytes, fixture + "\r\n");
        }
    }
    if (errPipe && c.mayBeHeld && CHECK_MSG(desktop != NULL, "no desktop process to watch")) {
        HANDLE either[] = {errPipe->reader, desktop};
        DWORD first = WaitForMultipleObjects(2, either, FALSE, HELD_MS);
        printf("  Wine %s, watched for %lu s after the tool had ended: %s\n", WineVersion(),
               HELD_MS / 1000,
               first == WAIT_TIMEOUT    ? "the pipe held by the desktop process (as Wine 8 does)"
               : first == WAIT_OBJECT_0 ? "the pipe ended, the desktop process lives (as Wine 10 "
                                          "does)"
                                        : "the desktop process ended");
        CHECK_MSG(first != WAIT_OBJECT_0 + 1, "the desktop process ended while its user lived");
    } else if (errPipe) {
        int ended = WaitForSingleObject(errPipe->reader, END_WAIT_MS) == WAIT_OBJECT_0;
        int desktopAlive = desktop && WaitForSingleObject(desktop, 0) == WAIT_TIMEOUT;
        printf("  the pipe %s once the tool had ended, the desktop process %s\n",
               ended ? "ended" : "stayed open", desktopAlive ? "still there" : "gone");
        CHECK_MSG(ended, "standard error stayed open");
        CHECK_MSG(desktopAlive, "the desktop process ended with the tool");
    }
    if (errPipe) {
        // What the pipe holds so far, held or not: with standard output in it, the whole export.
        FinishCapture(errPipe, 0);
        if (errPipe == &out)
            CHECK_BYTES(out.bytes, fixture + "\r\n");
    }
    if (desktop)
        CloseHandle(desktop);
    if (own)
        DestroyWindow(own);
    DeleteFileW(path.c_str());
}

// The rest of the command line after the first `skip` arguments, quoted again.
static std::wstring Command(int argc, wchar_t **argv, int skip)
{
    std::wstring command;
    for (int i = skip; i < argc; i++)
        command += (command.empty() ? L"" : L" ") + Quoted(argv[i]);
    return command;
}

int wmain(int argc, wchar_t **argv)
{
    const std::wstring group = argc > 1 ? argv[1] : L"";
    folder = ScratchFolder((L"caller-" + group).c_str());
    if (group == L"exports" && argc > 2)
        Exports(Command(argc, argv, 2));
    else if (group == L"textmode" && argc > 3 &&
             (!wcscmp(argv[2], L"crlf") || !wcscmp(argv[2], L"utf8")))
        TextMode(argv[2], Command(argc, argv, 3));
    else if (group == L"show")
        Show();
    else if (group == L"cmd")
        CmdRedirect();
    else if (group == L"longpath" && argc > 2)
        LongPath(Command(argc, argv, 2), argv[2]);
    else if (group == L"npm" && argc > 2)
        Package(Command(argc, argv, 2));
    else if (group == L"stderr" && argc > 2 &&
             (size_t)_wtoi(argv[2]) < sizeof stderrCases / sizeof stderrCases[0])
        StandardErrorCase((size_t)_wtoi(argv[2]));
    else
        fprintf(stderr, "usage: caller_test exports|textmode crlf|utf8 PROGRAM [ARGS...] | show | "
                        "cmd | longpath PROGRAM [ARGS...] | stderr CASE | npm PROGRAM [ARGS...]\n");
    return FinishChecks();
}
