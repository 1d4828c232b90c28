// The real ExportFile under Wine: a window with the path edit control and the check box, real
// files on disk, and a message-mode pipe that shows every write as one message; WriteFile in
// this process's import slot refuses large writes as some handles on Windows do.
#include <windows.h>
#include <winioctl.h>

#include <stdio.h>

#include "../model/line_model.h"
#include "capture.h"
#include "check.h"
#include "export_file.h"
#include "import_slot.h"
#include "resource.h"

static HWND MakeDialogStandIn()
{
    HWND window =
        CreateWindowExW(0, L"STATIC", L"export", WS_POPUP, 0, 0, 400, 100, NULL, NULL, NULL, NULL);
    CreateWindowExW(0, L"EDIT", L"", WS_CHILD | ES_AUTOHSCROLL, 0, 0, 300, 20, window,
                    (HMENU)(INT_PTR)IDC_PATH, NULL, NULL);
    CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | BS_AUTOCHECKBOX, 0, 30, 100, 20, window,
                    (HMENU)(INT_PTR)IDC_FROM_END, NULL, NULL);
    return window;
}

static void SetDialog(HWND window, const std::wstring &path, int fromEnd)
{
    SetDlgItemTextW(window, IDC_PATH, path.c_str());
    CheckDlgButton(window, IDC_FROM_END, fromEnd ? BST_CHECKED : BST_UNCHECKED);
}

enum Source {
    PLAIN_FILE,        // the content, in a file of its own
    MISSING,           // a name that does not exist
    FOLDER,            // an existing folder
    EMPTY_PATH,        // nothing typed
    HELD_FOR_WRITING,  // the file, while another handle has it open for writing
    SHARED_READER,     // the file, while another reader has it open with read sharing
    OVER_LONG,         // 260 characters whose first 259 name an existing file
    PATH_AT_LIMIT,     // a path of exactly 259 characters
    PATH_OF_260,       // a path of exactly 260 characters naming an existing file
    PREFIXED_260,      // \\?\ and a path, 260 characters together, naming an existing file
    QUOTED_AT_LIMIT,   // a path of 259 characters in double quotes: 261
    QUOTED_THEN_TEXT,  // the same and one more character: 262, cut on the closing quote
    QUOTED_THEN_SPACE, // the same and a space: 262, cut on the closing quote as well
};

struct Case {
    const char *name;
    Source source;
    std::string content;
    int fromEnd;
    int result;
    std::vector<unsigned> sizes; // for a result of 1; a result of 0 writes nothing
};

static std::string LongLineFile()
{
    return "ab\n" + std::string(20000, 'x') + "\ncd";
}

static const Case cases[] = {
    {"missing file", MISSING, "", 0, 0, {}},
    {"folder", FOLDER, "", 0, 0, {}},
    {"empty path", EMPTY_PATH, "", 1, 0, {}},
    {"empty file", PLAIN_FILE, "", 0, 0, {}},
    {"empty file, reversed", PLAIN_FILE, "", 1, 0, {}},
    {"file held open for writing", HELD_FOR_WRITING, "busy", 0, 0, {}},
    {"file open by another reader", SHARED_READER, "shared", 0, 1, {6, 2}},
    {"over-long path naming another file", OVER_LONG, "wrong file", 0, 0, {}},
    {"path of 259 characters", PATH_AT_LIMIT, "limit", 1, 1, {5, 2}},
    // A path must fit in MAX_PATH with its terminating 0 however the system takes longer ones,
    // and the buffer holds a quoted path of 259 and no more: what does not fit is refused, not
    // cut to a shorter text that names a file.
    {"path of 260 characters naming a file", PATH_OF_260, "too long", 0, 0, {}},
    {"\\\\?\\ path of 260 characters naming a file", PREFIXED_260, "too long", 0, 0, {}},
    {"path of 259 characters in quotes", QUOTED_AT_LIMIT, "quoted", 0, 1, {6, 2}},
    {"quoted path of 259 and one more character", QUOTED_THEN_TEXT, "not named", 0, 0, {}},
    {"quoted path of 259 and a space", QUOTED_THEN_SPACE, "not named", 1, 0, {}},
    {"one byte", PLAIN_FILE, "k", 0, 1, {1, 2}},
    {"8192 bytes forward", PLAIN_FILE, std::string(8192, 'a'), 0, 1, {8192, 2}},
    {"8193 bytes forward", PLAIN_FILE, std::string(8193, 'a'), 0, 1, {8192, 1, 2}},
    {"lines reversed", PLAIN_FILE, "one\r\ntwo\r\n\r\nthree", 1, 1, {17, 2}},
    {"lone CR reversed", PLAIN_FILE, "x\ry", 1, 1, {3, 2}},
    {"long line reversed", PLAIN_FILE, LongLineFile(), 1, 1, {3, 20000, 3, 2}},
    {"bytes pass unchanged", PLAIN_FILE, std::string("\0\xFF\x80\r\n\x1A", 6), 0, 1, {6, 2}},
};

// A file name that makes folder + name exactly `length` characters.
static std::wstring PathOfLength(const std::wstring &folder, size_t length)
{
    return folder + std::wstring(length - folder.size(), L'p');
}

static std::string SizeList(const std::vector<unsigned> &sizes)
{
    std::string out;
    for (unsigned size : sizes)
        out += (out.empty() ? "" : " ") + std::to_string(size);
    return "[" + out + "]";
}

static void RunCase(HWND window, const std::wstring &folder, const Case &c)
{
    BeginCase(c.name);
    std::wstring file = folder + L"input.txt";
    std::wstring typed = file;
    HANDLE other = INVALID_HANDLE_VALUE;
    switch (c.source) {
    case PLAIN_FILE:
        WriteWholeFile(file, c.content);
        break;
    case MISSING:
        typed = folder + L"no-such-file.txt";
        break;
    case FOLDER:
        typed = folder;
        break;
    case EMPTY_PATH:
        typed = L"";
        break;
    case HELD_FOR_WRITING:
        WriteWholeFile(file, c.content);
        other = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, 0, NULL);
        CHECK(other != INVALID_HANDLE_VALUE);
        break;
    case SHARED_READER:
        WriteWholeFile(file, c.content);
        other =
            CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        CHECK(other != INVALID_HANDLE_VALUE);
        break;
    case OVER_LONG:
        file = PathOfLength(folder, MAX_PATH - 1);
        typed = file + L"q";
        CHECK(WriteWholeFile(file, c.content));
        break;
    case PATH_AT_LIMIT:
        file = typed = PathOfLength(folder, MAX_PATH - 1);
        CHECK(WriteWholeFile(file, c.content));
        break;
    case PATH_OF_260:
        file = typed = PathOfLength(folder, MAX_PATH);
        CHECK(WriteWholeFile(file, c.content));
        break;
    case PREFIXED_260:
        file = PathOfLength(folder, MAX_PATH - 4);
        typed = L"\\\\?\\" + file;
        CHECK(typed.size() == MAX_PATH && WriteWholeFile(file, c.content));
        break;
    case QUOTED_AT_LIMIT:
    case QUOTED_THEN_TEXT:
    case QUOTED_THEN_SPACE: {
        static const wchar_t *const after[] = {L"", L"x", L" "};
        file = PathOfLength(folder, MAX_PATH - 1);
        typed = L"\"" + file + L"\"" + after[c.source - QUOTED_AT_LIMIT];
        CHECK(WriteWholeFile(file, c.content));
        break;
    }
    }
    SetDialog(window, typed, c.fromEnd);

    Capture capture = {};
    if (!CHECK(OpenCapture(&capture, 0)))
        return;
    int result = ExportFile(window, capture.client);
    CHECK(FinishCapture(&capture, END_WAIT_MS));

    CHECK_MSG(result == c.result, "result " + std::to_string(result));
    std::string expected;
    if (c.result)
        expected = (c.fromEnd ? ModelReversed(c.content) : c.content) + "\r\n";
    CHECK_BYTES(capture.bytes, expected);
    CHECK_MSG(capture.sizes == (c.result ? c.sizes : std::vector<unsigned>{}),
              "write sizes " + SizeList(capture.sizes));
    // The export only reads: a mistyped name must not leave a new file behind.
    if (c.source == MISSING)
        CHECK_MSG(GetFileAttributesW(typed.c_str()) == INVALID_FILE_ATTRIBUTES,
                  "the export created the file it was asked for");
    if (other != INVALID_HANDLE_VALUE)
        CloseHandle(other);
    // Everything the export opened is released: the file can be deleted at once.
    if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES)
        CHECK_MSG(DeleteFileW(file.c_str()), "file still held after the export");
}

static void NullOutputHandle(HWND window, const std::wstring &folder)
{
    BeginCase("null output handle still succeeds");
    std::wstring file = folder + L"null.txt";
    WriteWholeFile(file, "nowhere\n");
    for (int fromEnd = 0; fromEnd < 2; fromEnd++) {
        SetDialog(window, file, fromEnd);
        CHECK(ExportFile(window, NULL) == 1);
    }
    DeleteFileW(file.c_str());
}

// A sparse file just over 4 GiB goes out whole: the length is not cut to its low 32 bits.
static void SparseFileOverFourGiB(HWND window, const std::wstring &folder)
{
    BeginCase("sparse file of 4 GiB + 3 bytes");
    std::wstring input = folder + L"sparse.bin", output = folder + L"sparse.out";
    const ULONGLONG size = (1ULL << 32) + 3;
    HANDLE file = CreateFileW(input.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD ignored = 0;
    DeviceIoControl(file, FSCTL_SET_SPARSE, NULL, 0, NULL, 0, &ignored, NULL);
    LARGE_INTEGER at;
    at.QuadPart = size - 3;
    SetFilePointerEx(file, at, NULL, FILE_BEGIN);
    DWORD written = 0;
    WriteFile(file, "end", 3, &written, NULL);
    CloseHandle(file);

    HANDLE out =
        CreateFileW(output.c_str(), GENERIC_WRITE | GENERIC_READ, 0, NULL, CREATE_ALWAYS, 0, NULL);
    SetDialog(window, input, 0);
    CHECK(ExportFile(window, out) == 1);
    LARGE_INTEGER outSize;
    GetFileSizeEx(out, &outSize);
    CHECK_MSG((ULONGLONG)outSize.QuadPart == size + 2,
              "output size " + std::to_string(outSize.QuadPart));
    char tail[5] = {};
    at.QuadPart = outSize.QuadPart - 5;
    SetFilePointerEx(out, at, NULL, FILE_BEGIN);
    DWORD got = 0;
    ReadFile(out, tail, 5, &got, NULL);
    CHECK_BYTES(std::string(tail, got), std::string("end\r\n"));
    CloseHandle(out);
    DeleteFileW(input.c_str());
    DeleteFileW(output.c_str());
}

// WriteFile as a handle may answer a count too large for one write: this process's own import
// of WriteFile, through which ExportFile's writes go, is pointed at a stand-in that passes
// writes to the capture pipe on up to a limit and refuses larger ones with an error, after
// writing a part of them when asked to. Every other handle goes straight to WriteFile.
extern "C" BOOL(WINAPI *__imp_WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

static BOOL(WINAPI *realWriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

struct Refusal {
    HANDLE target;
    DWORD above, error, part;
    std::vector<unsigned> asked; // every count the export asked of the target
};
static Refusal refusal;

static BOOL WINAPI RefusingWriteFile(HANDLE handle, LPCVOID bytes, DWORD count, LPDWORD done,
                                     LPOVERLAPPED overlapped)
{
    if (handle != refusal.target)
        return realWriteFile(handle, bytes, count, done, overlapped);
    refusal.asked.push_back(count);
    if (count <= refusal.above)
        return realWriteFile(handle, bytes, count, done, overlapped);
    DWORD part = 0;
    if (refusal.part != 0)
        realWriteFile(handle, bytes, refusal.part, &part, overlapped);
    *done = part;
    SetLastError(refusal.error);
    return FALSE;
}

struct RefusalCase {
    const char *name;
    DWORD error, above, part;
    int fromEnd;
    std::vector<unsigned> asked; // what the stand-in is asked, refused counts included
    std::vector<unsigned> sizes; // what reaches the pipe, each part written before a refusal too
    size_t prefix;               // the bytes that come out; 0 for the whole export
};

// The file has a line of 20000 bytes between two short ones, so reversed it asks for one write
// over the limit of 10000, and forward none.
// clang-format off
static const RefusalCase refusalCases[] = {
    {"ERROR_NOT_ENOUGH_MEMORY over 10000, reversed: asked again in halves, whole",
     ERROR_NOT_ENOUGH_MEMORY, 10000, 0, 1, {3, 20000, 10000, 10000, 3, 2},
     {3, 10000, 10000, 3, 2}, 0},
    {"ERROR_NOT_ENOUGH_MEMORY over 10000, forward: blocks are under the limit, whole",
     ERROR_NOT_ENOUGH_MEMORY, 10000, 0, 0, {8192, 8192, 3622, 2}, {8192, 8192, 3622, 2}, 0},
    {"ERROR_NO_SYSTEM_RESOURCES over 10000, reversed: asked again in halves, whole",
     ERROR_NO_SYSTEM_RESOURCES, 10000, 0, 1, {3, 20000, 10000, 10000, 3, 2},
     {3, 10000, 10000, 3, 2}, 0},
    {"ERROR_NO_SYSTEM_RESOURCES over 10000, forward: blocks are under the limit, whole",
     ERROR_NO_SYSTEM_RESOURCES, 10000, 0, 0, {8192, 8192, 3622, 2}, {8192, 8192, 3622, 2}, 0},
    // Any other error is the handle's: the export ends there, a clean prefix without CR LF.
    {"ERROR_OUTOFMEMORY over 10000, reversed: a failed write, clean prefix",
     ERROR_OUTOFMEMORY, 10000, 0, 1, {3, 20000}, {3}, 3},
    {"ERROR_NOT_ENOUGH_MEMORY over 10000 after 4000 of it went out: not written twice",
     ERROR_NOT_ENOUGH_MEMORY, 10000, 4000, 1, {3, 20000, 10000, 6000, 3, 2},
     {3, 4000, 10000, 6000, 3, 2}, 0},
    {"ERROR_OUTOFMEMORY over 10000 after 4000 of it went out: clean prefix with the part",
     ERROR_OUTOFMEMORY, 10000, 4000, 1, {3, 20000}, {3, 4000}, 4003},
};
// clang-format on

static void RefusedWrites(HWND window, const std::wstring &folder)
{
    const std::string content = LongLineFile();
    std::wstring file = folder + L"refused.txt";
    WriteWholeFile(file, content);
    realWriteFile = __imp_WriteFile;
    for (const RefusalCase &c : refusalCases) {
        BeginCase(c.name);
        SetDialog(window, file, c.fromEnd);
        Capture capture = {};
        if (!CHECK(OpenCapture(&capture, 0)))
            continue;
        refusal = {capture.client, c.above, c.error, c.part, {}};
        PointImportAt(&__imp_WriteFile, (void *)RefusingWriteFile);
        int result = ExportFile(window, capture.client);
        PointImportAt(&__imp_WriteFile, (void *)realWriteFile);
        refusal.target = NULL;
        CHECK(FinishCapture(&capture, END_WAIT_MS));
        CHECK_MSG(result == 1, "result " + std::to_string(result));
        std::string whole = (c.fromEnd ? ModelReversed(content) : content) + "\r\n";
        CHECK_BYTES(capture.bytes, c.prefix != 0 ? whole.substr(0, c.prefix) : whole);
        CHECK_MSG(refusal.asked == c.asked, "asked of WriteFile " + SizeList(refusal.asked));
        CHECK_MSG(capture.sizes == c.sizes, "write sizes " + SizeList(capture.sizes));
    }
    DeleteFileW(file.c_str());
}

// A non-blocking pipe as Windows is reported to answer one: this process's WriteFile takes a
// write to the capture pipe only whole and only when it fits `room` bytes (freed before each
// write), and takes nothing at all for the `fullFor` calls from call `fullAt` on, as a pipe
// whose reader pauses, or, after `fillsAfter` writes, until the next sleep, as one whose reader
// empties it while the writer sleeps; Sleep is counted instead of slept. A search for a count
// that fits must not sleep; a full pipe sleeps 1 ms at a time, 4 ms from the 65th sleep with
// no write taken between.
extern "C" void(WINAPI *__imp_Sleep)(DWORD);

struct NonBlocking {
    HANDLE target;
    DWORD room;
    long fullAt, fullFor;
    long calls;
    std::vector<unsigned> asked;
    std::vector<DWORD> sleeps;
    unsigned row;               // sleeps since a write was last taken
    std::vector<unsigned> rows; // `row` at each sleep, from 1
    long fillsAfter, taken;     // fillsAfter 0: it never fills
    long fills;                 // times a write found the pipe filled
    int found;                  // the fill was found, and no sleep has come since
};
static NonBlocking nonBlocking;

static BOOL WINAPI NonBlockingWriteFile(HANDLE handle, LPCVOID bytes, DWORD count, LPDWORD done,
                                        LPOVERLAPPED overlapped)
{
    if (handle != nonBlocking.target)
        return realWriteFile(handle, bytes, count, done, overlapped);
    const long call = nonBlocking.calls++;
    nonBlocking.asked.push_back(count);
    const int full = call >= nonBlocking.fullAt && call < nonBlocking.fullAt + nonBlocking.fullFor;
    const int filled = nonBlocking.fillsAfter != 0 && nonBlocking.taken >= nonBlocking.fillsAfter;
    if (filled && !nonBlocking.found) {
        nonBlocking.fills++;
        nonBlocking.found = 1;
    }
    if (full || filled || count > nonBlocking.room) {
        *done = 0;
        return TRUE;
    }
    nonBlocking.taken++;
    nonBlocking.row = 0;
    return realWriteFile(handle, bytes, count, done, overlapped);
}

static void WINAPI CountedSleep(DWORD ms)
{
    nonBlocking.rows.push_back(++nonBlocking.row);
    nonBlocking.sleeps.push_back(ms);
    nonBlocking.taken = 0;
    nonBlocking.found = 0;
}

struct NonBlockingCase {
    const char *name;
    DWORD room;
    long fullAt, fullFor, fillsAfter;
    size_t sleeps; // the sleeps the export makes, besides one each time the pipe fills
    int lines;     // of the file
};

// clang-format off
static const NonBlockingCase nonBlockingCases[] = {
    {"4 KiB of room: asked again in halves at once, no sleep", 4096, -1, 0, 0, 0, 4000},
    // Soundings after 64, 128 and 256 sleeps, each 13 halvings of 8192 without a sleep.
    {"full for 300 calls after the first write: a sleep a call but in soundings", 1 << 20, 1, 300, 0, 300 - 3 * 13, 4000},
    // About 170 writes, each filling the pipe: every sleep is the first of its row.
    {"full after every write until a sleep: a sleep of 1 ms a write", 1 << 20, -1, 0, 1, 0, 150000},
};
// clang-format on

static void NonBlockingWrites(HWND window, const std::wstring &folder)
{
    std::wstring file = folder + L"nonblocking.txt";
    realWriteFile = __imp_WriteFile;
    void(WINAPI * realSleep)(DWORD) = __imp_Sleep;
    for (const NonBlockingCase &c : nonBlockingCases) {
        std::string content;
        for (int i = 0; i < c.lines; i++)
            content += "line " + std::to_string(i) + (i % 3 ? "\r\n" : "\n");
        WriteWholeFile(file, content);
        for (int fromEnd = 0; fromEnd <= 1; fromEnd++) {
            const std::string name = std::string(c.name) + (fromEnd ? ", reversed" : ", forward");
            BeginCase(name.c_str());
            SetDialog(window, file, fromEnd);
            Capture capture = {};
            if (!CHECK(OpenCapture(&capture, 0)))
                continue;
            nonBlocking = {};
            nonBlocking.target = capture.client;
            nonBlocking.room = c.room;
            nonBlocking.fullAt = c.fullAt;
            nonBlocking.fullFor = c.fullFor;
            nonBlocking.fillsAfter = c.fillsAfter;
            PointImportAt(&__imp_WriteFile, (void *)NonBlockingWriteFile);
            PointImportAt(&__imp_Sleep, (void *)CountedSleep);
            int result = ExportFile(window, capture.client);
            PointImportAt(&__imp_Sleep, (void *)realSleep);
            PointImportAt(&__imp_WriteFile, (void *)realWriteFile);
            nonBlocking.target = NULL;
            CHECK(FinishCapture(&capture, END_WAIT_MS));
            CHECK_MSG(result == 1, "result " + std::to_string(result));
            CHECK_BYTES(capture.bytes, (fromEnd ? ModelReversed(content) : content) + "\r\n");
            CHECK_MSG(nonBlocking.sleeps.size() == c.sleeps + nonBlocking.fills,
                      std::to_string(nonBlocking.sleeps.size()) + " sleeps for " +
                          std::to_string(nonBlocking.fills) + " fills");
            if (c.fillsAfter != 0)
                CHECK_MSG(nonBlocking.fills > 64, std::to_string(nonBlocking.fills) + " fills");
            for (size_t i = 0; i < nonBlocking.sleeps.size(); i++)
                if (!CHECK_MSG(nonBlocking.sleeps[i] == (nonBlocking.rows[i] <= 64 ? 1u : 4u),
                               "sleep " + std::to_string(i) + " of " +
                                   std::to_string(nonBlocking.sleeps[i]) + " ms, " +
                                   std::to_string(nonBlocking.rows[i]) + " in a row"))
                    break;
            for (unsigned size : capture.sizes)
                if (!CHECK_MSG(size <= c.room, "a write of " + std::to_string(size)))
                    break;
            // The count that waited through the pause is the one that goes on after it.
            if (c.fullAt >= 0)
                CHECK_MSG(nonBlocking.asked[c.fullAt + c.fullFor] == nonBlocking.asked[c.fullAt],
                          "asked " + std::to_string(nonBlocking.asked[c.fullAt + c.fullFor]) +
                              " after the pause, " + std::to_string(nonBlocking.asked[c.fullAt]) +
                              " before it");
        }
    }
    DeleteFileW(file.c_str());
}

int wmain()
{
    HWND window = MakeDialogStandIn();
    std::wstring folder = ScratchFolder(L"export");
    for (const Case &c : cases)
        RunCase(window, folder, c);
    NullOutputHandle(window, folder);
    SparseFileOverFourGiB(window, folder);
    RefusedWrites(window, folder);
    NonBlockingWrites(window, folder);
    RemoveDirectoryW(folder.c_str());
    return FinishChecks();
}
