// tolvar.exe under faults, end to end: the reader goes away or is slow, the output is a full
// volume or a handle that cannot be written, the file changes before the export, odd sizes and
// odd paths, the file cut or lengthened from outside while the export reads it. Whatever happens
// the tool must not crash or hang, must write nothing but a clean prefix of the chosen file's
// export, and must exit with code 0. Run with one group name:
//   fault_test output | volume | files | paths | large
// The volume group needs TOLVAR_SMALL_VOLUME (a folder on a small file system), or reports
// TOLVAR_SMALL_VOLUME_SKIP as the reason its rows were skipped.
#include <windows.h>
#include <stdint.h>

#include <stdio.h>
#include <string.h>

#include "../model/line_model.h"
#include "capture.h"
#include "check.h"
#include "debug_run.h"
#include "drive.h"
#include "launch.h"
#include "resource.h"
#include "stream.h"

enum Content {
    SMALL,  // the row's own bytes
    LINES,  // 1 MiB of lines, short and long, LF and CR LF
    LARGE,  // 24 MiB of the same
    SPARSE, // 4 GiB of zeros (a hole) and then the row's bytes
};

enum Output {
    TO_PIPE,            // read as fast as it comes
    TO_SLOW_READER,     // small reads with pauses
    TO_PAUSED_READER,   // reads a first chunk, then nothing until the row lets it go on
    TO_NOWAIT_PIPE,     // a slow reader of a 4 KiB pipe whose write end takes a write that does
                        // not fit as 0 bytes written
    TO_NOWAIT_MESSAGES, // the same pipe in message mode, so that each write that went through
                        // is seen, read as many callers do: a wait before the first read, then
                        // a short sleep after each
    TO_NOWAIT_PAUSED,   // the same byte pipe, whose reader pauses for 2 s after a first chunk
    TO_QUITTING_READER, // the reader closes its end part of the way in
    TO_FULL_VOLUME,     // a file on a file system with less room than the export
    TO_INVALID_HANDLE,  // INVALID_HANDLE_VALUE
    TO_CLOSED_HANDLE,   // a handle value the parent closed before starting the tool
    TO_READ_ONLY_FILE,  // a file handle opened for reading only
    TO_PIPE_READ_END,   // the wrong end of a pipe
};

enum Before {
    AS_IS,
    DELETED,
    RENAMED,
    REPLACED,         // another file moved into its place
    HELD_FOR_WRITING, // another process has it open for writing
    SHARED_READER,    // another process reads it and shares reading
    // Under the export, while the reader pauses: cut to CUT_SIZE from outside Windows, as a
    // dropped network share or a pulled medium makes the rest of a mapped file unreadable.
    // The tool runs with this program as its debugger, so that a crash cannot pass unseen.
    CUT_UNDER_EXPORT,
    // From before the export until after it: appended to by a Linux shell loop, which ignores
    // the share mode as truncate does. The tool runs debugged here too.
    GROWING,
};

enum PathForm {
    PLAIN,
    TRAILING_DOT,
    TRAILING_SPACES,
    LONG_PREFIX,      // "\\?\" before the full path
    LONG_PREFIX_DOT,  // the same with a trailing dot, which that prefix keeps as part of the name
    OVER_LONG,        // 300 characters whose first 259 name a real file
    LENGTH_260,       // a path of exactly 260 characters that names a real file
    QUOTED,           // in double quotes, as Explorer's "Copy as path" gives it
    QUOTED_LONGEST,   // a path of MAX_PATH - 1 characters in double quotes
    QUOTED_AND_TEXT,  // the same followed by one character: cut, the rest is the quoted path
    QUOTED_AND_SPACE, // the same followed by a space
    QUOTED_SPACE,     // in double quotes, to a file whose name begins with a space
    LONE_QUOTE,       // a double quote and nothing else
    QUOTE_BEFORE,     // a double quote before the path only
    QUOTE_AFTER,      // a double quote after the path only
    QUOTE_INSIDE,     // in double quotes, with one more between the folder and the name
    DEVICE_NUL,
    DEVICE_CON,
};

enum Expect {
    WHOLE,   // the dialog closes and the whole export arrives
    PREFIX,  // the dialog closes; what arrived is a clean prefix of the export
    ENDED,   // the dialog closes; the output handle took nothing
    REFUSED, // the dialog stays as it was and nothing is written
    GROWN,   // the dialog closes; what arrived is the export of a prefix of the file as it ended
             // up, at least as long as the file was when the export began
};

struct Fault {
    const char *group;
    const char *name;
    Content content;
    const char *bytes; // for SMALL and the tail of SPARSE
    int reversed;
    Output output;
    Before before;
    PathForm path;
    Expect expect;
};

// One row a line: the table reads across.
// clang-format off
static const Fault faults[] = {
    {"output", "reader quits mid-export, forward", LARGE, "", 0, TO_QUITTING_READER, AS_IS, PLAIN, PREFIX},
    {"output", "reader quits mid-export, reversed", LARGE, "", 1, TO_QUITTING_READER, AS_IS, PLAIN, PREFIX},
    {"output", "slow reader, forward", LINES, "", 0, TO_SLOW_READER, AS_IS, PLAIN, WHOLE},
    {"output", "slow reader, reversed", LINES, "", 1, TO_SLOW_READER, AS_IS, PLAIN, WHOLE},
    {"output", "non-blocking pipe, slow reader, forward", LINES, "", 0, TO_NOWAIT_PIPE, AS_IS, PLAIN, WHOLE},
    {"output", "non-blocking pipe, slow reader, reversed", LINES, "", 1, TO_NOWAIT_PIPE, AS_IS, PLAIN, WHOLE},
    {"output", "non-blocking pipe, sleepy reader, forward", LINES, "", 0, TO_NOWAIT_MESSAGES, AS_IS, PLAIN, WHOLE},
    {"output", "non-blocking pipe, sleepy reader, reversed", LINES, "", 1, TO_NOWAIT_MESSAGES, AS_IS, PLAIN, WHOLE},
    {"output", "non-blocking pipe, paused reader, forward", LINES, "", 0, TO_NOWAIT_PAUSED, AS_IS, PLAIN, WHOLE},
    {"output", "non-blocking pipe, paused reader, reversed", LINES, "", 1, TO_NOWAIT_PAUSED, AS_IS, PLAIN, WHOLE},
    {"volume", "full volume, forward", LARGE, "", 0, TO_FULL_VOLUME, AS_IS, PLAIN, PREFIX},
    {"volume", "full volume, reversed", LARGE, "", 1, TO_FULL_VOLUME, AS_IS, PLAIN, PREFIX},
    {"output", "INVALID_HANDLE_VALUE as output", LINES, "", 0, TO_INVALID_HANDLE, AS_IS, PLAIN, ENDED},
    {"output", "closed handle as output, reversed", LINES, "", 1, TO_CLOSED_HANDLE, AS_IS, PLAIN, ENDED},
    {"output", "read-only file as output", LINES, "", 0, TO_READ_ONLY_FILE, AS_IS, PLAIN, ENDED},
    {"output", "read end of a pipe as output", LINES, "", 1, TO_PIPE_READ_END, AS_IS, PLAIN, ENDED},
    {"files", "cut under the export, forward: a failed write, not the guard", LARGE, "", 0, TO_PAUSED_READER, CUT_UNDER_EXPORT, PLAIN, PREFIX},
    {"files", "cut under the export, reversed: the guard ends it", LARGE, "", 1, TO_PAUSED_READER, CUT_UNDER_EXPORT, PLAIN, PREFIX},
    {"files", "appended to during the export, forward", LINES, "", 0, TO_PIPE, GROWING, PLAIN, GROWN},
    {"files", "appended to during the export, reversed", LINES, "", 1, TO_PIPE, GROWING, PLAIN, GROWN},

    {"files", "deleted before export", SMALL, "gone\n", 0, TO_PIPE, DELETED, PLAIN, REFUSED},
    {"files", "renamed before export", SMALL, "moved\n", 1, TO_PIPE, RENAMED, PLAIN, REFUSED},
    {"files", "replaced before export", SMALL, "old\n", 1, TO_PIPE, REPLACED, PLAIN, WHOLE},
    {"files", "held open for writing", SMALL, "busy\n", 0, TO_PIPE, HELD_FOR_WRITING, PLAIN, REFUSED},
    {"files", "read by another process too", LINES, "", 1, TO_PIPE, SHARED_READER, PLAIN, WHOLE},
    {"files", "0 bytes", SMALL, "", 0, TO_PIPE, AS_IS, PLAIN, REFUSED},
    {"files", "1 byte, forward", SMALL, "x", 0, TO_PIPE, AS_IS, PLAIN, WHOLE},
    {"files", "1 byte, reversed", SMALL, "x", 1, TO_PIPE, AS_IS, PLAIN, WHOLE},
    {"files", "1 break byte, reversed", SMALL, "\n", 1, TO_PIPE, AS_IS, PLAIN, WHOLE},
    {"files", "2 bytes CR LF, reversed", SMALL, "\r\n", 1, TO_PIPE, AS_IS, PLAIN, WHOLE},
    {"files", "2 bytes text and LF, reversed", SMALL, "a\n", 1, TO_PIPE, AS_IS, PLAIN, WHOLE},
    {"files", "2 bytes LF and text, reversed", SMALL, "\nb", 1, TO_PIPE, AS_IS, PLAIN, WHOLE},
    {"files", "2 bytes text, forward", SMALL, "ab", 0, TO_PIPE, AS_IS, PLAIN, WHOLE},

    {"paths", "over-long path", SMALL, "short\n", 0, TO_PIPE, AS_IS, OVER_LONG, REFUSED},
    {"paths", "260 characters naming a file", SMALL, "too long\n", 0, TO_PIPE, AS_IS, LENGTH_260, REFUSED},
    {"paths", "trailing dot", SMALL, "dot\nend", 1, TO_PIPE, AS_IS, TRAILING_DOT, WHOLE},
    {"paths", "trailing spaces", SMALL, "space\nend", 0, TO_PIPE, AS_IS, TRAILING_SPACES, WHOLE},
    {"paths", "\\\\?\\ prefix", SMALL, "prefixed\nend", 1, TO_PIPE, AS_IS, LONG_PREFIX, WHOLE},
    {"paths", "\\\\?\\ prefix with a trailing dot", SMALL, "kept\n", 0, TO_PIPE, AS_IS, LONG_PREFIX_DOT, REFUSED},
    // A file name cannot hold a double quote: one pair around the whole path is quoting, and
    // the length limit is for what is inside it. Any other quote stays and names nothing.
    {"paths", "in quotes", SMALL, "quoted\nend", 1, TO_PIPE, AS_IS, QUOTED, WHOLE},
    {"paths", "259 characters in quotes", SMALL, "longest\n", 0, TO_PIPE, AS_IS, QUOTED_LONGEST, WHOLE},
    {"paths", "259 characters in quotes, then one more", SMALL, "unnamed\n", 0, TO_PIPE, AS_IS, QUOTED_AND_TEXT, REFUSED},
    {"paths", "259 characters in quotes, then a space", SMALL, "unnamed\n", 1, TO_PIPE, AS_IS, QUOTED_AND_SPACE, REFUSED},
    {"paths", "in quotes, name begins with a space", SMALL, " lead\n", 0, TO_PIPE, AS_IS, QUOTED_SPACE, WHOLE},
    {"paths", "a lone quote", SMALL, "alone\n", 0, TO_PIPE, AS_IS, LONE_QUOTE, REFUSED},
    {"paths", "a quote before only", SMALL, "before\n", 0, TO_PIPE, AS_IS, QUOTE_BEFORE, REFUSED},
    {"paths", "a quote after only", SMALL, "after\n", 1, TO_PIPE, AS_IS, QUOTE_AFTER, REFUSED},
    {"paths", "in quotes, a quote inside", SMALL, "inside\n", 0, TO_PIPE, AS_IS, QUOTE_INSIDE, REFUSED},
    {"paths", "device NUL", SMALL, "", 0, TO_PIPE, AS_IS, DEVICE_NUL, REFUSED},
    {"paths", "device CON", SMALL, "", 1, TO_PIPE, AS_IS, DEVICE_CON, REFUSED},

    {"large", "sparse 4 GiB + 6 bytes, forward", SPARSE, "\r\nlast", 0, TO_PIPE, AS_IS, PLAIN, WHOLE},
    {"large", "sparse 4 GiB + 6 bytes, reversed", SPARSE, "\r\nlast", 1, TO_PIPE, AS_IS, PLAIN, WHOLE},
};
// clang-format on

static const uint64_t SPARSE_HOLE = 1ULL << 32;
static const uint64_t CUT_SIZE = 1 << 20;
// The most of its time the tool may spend on a processor while a slow reader holds it up, as
// one part in this many.
static const uint64_t MAX_PROCESSOR_SHARE = 8;
// How long the paused reader pauses, and the most processor time in ms the tool may spend in it.
static const DWORD PAUSE_MS = 2000;
static const uint64_t MAX_PAUSE_PROCESSOR = 200;

static std::wstring folder;

// Lines of many lengths and both break styles, the same on every run.
static std::string MakeLines(size_t size)
{
    std::string text;
    text.reserve(size + 300);
    unsigned seed = 12345;
    for (unsigned n = 0; text.size() < size; n++) {
        seed = seed * 1103515245 + 12345;
        unsigned width = (seed >> 16) % 200;
        char head[32];
        snprintf(head, sizeof head, "%08u ", n);
        text += head;
        text.append(width, (char)('a' + n % 26));
        text += (seed & 0x100) ? "\r\n" : "\n";
        if (n % 97 == 0)
            text += "\n\n";
    }
    text.resize(size);
    return text;
}

static int MakeSparse(const std::wstring &path, const std::string &tail)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD ignored = 0;
    DeviceIoControl(file, FSCTL_SET_SPARSE, NULL, 0, NULL, 0, &ignored, NULL);
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)SPARSE_HOLE;
    SetFilePointerEx(file, at, NULL, FILE_BEGIN);
    DWORD written = 0;
    BOOL ok = WriteFile(file, tail.data(), (DWORD)tail.size(), &written, NULL);
    CloseHandle(file);
    return ok && written == tail.size();
}

// The export of `content` (or of a hole followed by `content`) in pieces, CR LF included.
static std::vector<Piece> ExportOf(const std::string &content, int reversed, int hole)
{
    std::vector<Piece> pieces;
    if (!hole) {
        pieces.push_back({(reversed ? ModelReversed(content) : content) + "\r\n", 0});
        return pieces;
    }
    // A one-byte hole stands for the whole one: zeros are text, so it moves as one piece.
    std::string small =
        reversed ? ModelReversed(std::string(1, '\0') + content) : std::string(1, '\0') + content;
    size_t at = small.find('\0');
    pieces.push_back({small.substr(0, at), SPARSE_HOLE});
    pieces.push_back({small.substr(at + 1) + "\r\n", 0});
    return pieces;
}

static std::wstring TypedPath(PathForm form, const std::wstring &path)
{
    switch (form) {
    case PLAIN:
    case LENGTH_260:
        return path;
    case TRAILING_DOT:
        return path + L".";
    case TRAILING_SPACES:
        return path + L"   ";
    case LONG_PREFIX:
        return L"\\\\?\\" + path;
    case LONG_PREFIX_DOT:
        return L"\\\\?\\" + path + L".";
    case OVER_LONG:
        return path + std::wstring(300 - path.size(), L'z');
    case QUOTED:
    case QUOTED_LONGEST:
    case QUOTED_SPACE:
        return L"\"" + path + L"\"";
    case QUOTED_AND_TEXT:
        return L"\"" + path + L"\"x";
    case QUOTED_AND_SPACE:
        return L"\"" + path + L"\" ";
    case LONE_QUOTE:
        return L"\"";
    case QUOTE_BEFORE:
        return L"\"" + path;
    case QUOTE_AFTER:
        return path + L"\"";
    case QUOTE_INSIDE: {
        size_t name = path.rfind(L'\\') + 1;
        return L"\"" + path.substr(0, name) + L"\"" + path.substr(name) + L"\"";
    }
    case DEVICE_NUL:
        return L"NUL";
    case DEVICE_CON:
        return L"CON";
    }
    return path;
}

// The file a row exports, named so that OVER_LONG's first MAX_PATH - 1 characters name it, so
// that the quotes of QUOTED_LONGEST and those after it hold MAX_PATH - 1 characters, and so
// that LENGTH_260's path is MAX_PATH long.
static std::wstring FileFor(const Fault &fault, int index)
{
    std::wstring name = L"row" + std::to_wstring(index);
    if (fault.path == OVER_LONG || fault.path == QUOTED_LONGEST || fault.path == QUOTED_AND_TEXT ||
        fault.path == QUOTED_AND_SPACE)
        name += std::wstring(MAX_PATH - 1 - folder.size() - name.size(), L'n');
    if (fault.path == LENGTH_260)
        name += std::wstring(MAX_PATH - folder.size() - name.size(), L'n');
    if (fault.path == QUOTED_SPACE)
        name = L" " + name;
    return folder + name;
}

struct OutputEnd {
    HANDLE handle; // what the tool gets as hStdOutput
    Stream stream;
    int streaming;
    HANDLE other; // the parent's end of the pipe for TO_PIPE_READ_END
    std::wstring file;
    std::string kept;    // everything that arrived, for GROWN
    long blockingWrites; // for TO_NOWAIT_MESSAGES, the writes of the export to a blocking pipe
};

static std::wstring smallVolume;

static int OpenOutput(const Fault &fault, int index, const std::vector<Piece> *expected,
                      OutputEnd *out)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    switch (fault.output) {
    case TO_PIPE:
    case TO_SLOW_READER:
    case TO_PAUSED_READER:
    case TO_NOWAIT_PIPE:
    case TO_NOWAIT_MESSAGES:
    case TO_NOWAIT_PAUSED:
    case TO_QUITTING_READER: {
        Pace pace = {1 << 16, 0, 0, 0, 0, 0};
        if (fault.output == TO_SLOW_READER || fault.output == TO_NOWAIT_PIPE)
            pace = {1000, 1, 200, 0, 0, 0};
        if (fault.output == TO_NOWAIT_MESSAGES)
            pace = {1 << 16, 1, 0, 0, 0, 200};
        if (fault.output == TO_QUITTING_READER)
            pace = {4096, 0, 0, 1 << 20, 0, 0};
        if (fault.output == TO_PAUSED_READER || fault.output == TO_NOWAIT_PAUSED)
            pace = {1 << 16, 0, 0, 0, 1 << 16, 0};
        out->streaming = 1;
        const int nowait = fault.output == TO_NOWAIT_PIPE || fault.output == TO_NOWAIT_MESSAGES ||
                           fault.output == TO_NOWAIT_PAUSED;
        int opened = nowait ? OpenNonBlockingStream(&out->stream, expected, pace,
                                                    fault.output == TO_NOWAIT_MESSAGES)
                            : OpenStream(&out->stream, expected, pace,
                                         fault.expect == GROWN ? &out->kept : NULL);
        if (!opened)
            return 0;
        out->handle = out->stream.writeEnd;
        return 1;
    }
    case TO_FULL_VOLUME:
        out->file = smallVolume + L"\\out" + std::to_wstring(index);
        out->handle =
            CreateFileW(out->file.c_str(), GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS, 0, NULL);
        return out->handle != INVALID_HANDLE_VALUE;
    case TO_INVALID_HANDLE:
        out->handle = INVALID_HANDLE_VALUE;
        return 1;
    case TO_CLOSED_HANDLE:
        out->file = folder + L"closed" + std::to_wstring(index);
        out->handle =
            CreateFileW(out->file.c_str(), GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS, 0, NULL);
        // Closed before the tool starts, so the value names nothing in the tool's process.
        CloseHandle(out->handle);
        DeleteFileW(out->file.c_str());
        return 1;
    case TO_READ_ONLY_FILE:
        out->file = folder + L"read-only" + std::to_wstring(index);
        if (!WriteWholeFile(out->file, "unchanged"))
            return 0;
        out->handle = CreateFileW(out->file.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                                  OPEN_EXISTING, 0, NULL);
        return out->handle != INVALID_HANDLE_VALUE;
    case TO_PIPE_READ_END:
        if (!CreatePipe(&out->handle, &out->other, &inherit, 0))
            return 0;
        SetHandleInformation(out->other, HANDLE_FLAG_INHERIT, 0);
        return 1;
    }
    return 0;
}

static std::string ReadWholeFile(const std::wstring &path)
{
    std::string bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    char buffer[1 << 16];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

// Checks what reached the output against the row's expectation once the tool has ended.
static void CheckOutput(const Fault &fault, const std::vector<Piece> &expected, OutputEnd *out,
                        DWORD timeoutMs)
{
    Matcher match;
    uint64_t received = 0;
    if (out->streaming) {
        CHECK_MSG(FinishStream(&out->stream, timeoutMs), "the output did not end");
        match = out->stream.match;
        received = out->stream.received;
        if (fault.output == TO_QUITTING_READER)
            CHECK_MSG(out->stream.quit, "the export ended before the reader quit");
        if (fault.output == TO_NOWAIT_MESSAGES) {
            // A reader that lets the pipe fill gets writes of the counts that fit it, not a
            // crawl of small ones: about as many as a blocking pipe takes.
            printf("  %llu writes went through; %ld to a blocking pipe\n",
                   (unsigned long long)out->stream.messages, out->blockingWrites);
            CHECK_MSG(out->blockingWrites > 0, "the export to a blocking pipe failed");
            CHECK_MSG(out->stream.messages <= 2 * (uint64_t)out->blockingWrites,
                      "more than twice the writes of a blocking pipe");
        }
    } else if (fault.output == TO_FULL_VOLUME) {
        std::string bytes = ReadWholeFile(out->file);
        StartMatch(&match, &expected);
        Feed(&match, bytes.data(), bytes.size());
        received = bytes.size();
        CHECK_MSG(received > 0, "nothing reached the volume");
        DeleteFileW(out->file.c_str());
    } else {
        // The tool had nothing it could write to; see that nothing went anywhere.
        if (fault.output == TO_READ_ONLY_FILE) {
            CloseHandle(out->handle);
            CHECK_BYTES(ReadWholeFile(out->file), std::string("unchanged"));
            DeleteFileW(out->file.c_str());
        }
        if (fault.output == TO_PIPE_READ_END) {
            // Anything written through the read end would wait at the other end.
            DWORD waiting = 0;
            PeekNamedPipe(out->other, NULL, 0, NULL, &waiting, NULL);
            CHECK_MSG(waiting == 0, std::to_string(waiting) + " bytes went through the read end");
            CloseHandle(out->handle);
            CloseHandle(out->other);
        }
        CHECK(fault.expect == ENDED);
        return;
    }
    CHECK_MSG(!match.diverged,
              "output differs from the export after byte " + std::to_string(match.matched));
    const std::string counts =
        std::to_string(received) + " of " + std::to_string(ExpectedSize(expected)) + " bytes";
    if (fault.expect == WHOLE)
        CHECK_MSG(MatchedWhole(match), "export incomplete: " + counts);
    if (fault.expect == PREFIX) {
        CHECK_MSG(!MatchedWhole(match), "the whole export arrived: " + counts);
        printf("  %s arrived\n", counts.c_str());
    }
    if (fault.expect == REFUSED || fault.expect == ENDED)
        CHECK_MSG(received == 0, counts + " written");
}

static void CloseOurEnd(const Fault &fault, OutputEnd *out)
{
    // Once the tool holds its copy, ours must go, or the reader never sees the end.
    if (out->streaming) {
        CloseHandle(out->stream.writeEnd);
        out->stream.writeEnd = NULL;
    } else if (fault.output == TO_FULL_VOLUME) {
        CloseHandle(out->handle);
    }
}

// The Linux name of a Windows path, from Wine; empty outside Wine.
static std::wstring UnixPath(const std::wstring &path)
{
    typedef char *(CDECL * UnixFileName)(const WCHAR *);
    UnixFileName unixFileName = (UnixFileName)(void *)GetProcAddress(
        GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    if (unixFileName == NULL)
        return L"";
    char *unixPath = unixFileName(path.c_str());
    if (unixPath == NULL)
        return L"";
    wchar_t wide[MAX_PATH * 4];
    MultiByteToWideChar(CP_UTF8, 0, unixPath, -1, wide, MAX_PATH * 4);
    HeapFree(GetProcessHeap(), 0, unixPath);
    return wide;
}

// Starts a Linux program, which Wine runs like a Windows one. A Unix process gives Wine no
// exit code to wait for: callers wait for what it does instead.
static int StartUnix(std::wstring command)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        return 0;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return 1;
}

static uint64_t SizeOf(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return (uint64_t)-1;
    return (uint64_t)data.nFileSizeHigh << 32 | data.nFileSizeLow;
}

// Cuts the file to `size` bytes with Linux's truncate, which ignores the share mode that keeps
// every Windows writer out while the tool has the file open. Returns 1 once the file has that
// size.
static int CutFromOutside(const std::wstring &path, uint64_t size)
{
    std::wstring unixPath = UnixPath(path);
    if (unixPath.empty() || !StartUnix(L"Z:\\usr\\bin\\truncate -s " + std::to_wstring(size) +
                                       L" \"" + unixPath + L"\""))
        return 0;
    for (DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(20))
        if (SizeOf(path) == size)
            return 1;
    return 0;
}

// Appends numbered lines to the file from a Linux shell until `path`.stop appears (or a bound
// is reached), then makes `path`.done. Returns 1 once the file has grown past `size`.
static int StartAppending(const std::wstring &path, uint64_t size)
{
    std::wstring file = UnixPath(path);
    if (file.empty())
        return 0;
    const std::wstring quoted = L"'" + file + L"'";
    const std::wstring script = L"i=0; while [ ! -e " + quoted +
                                L".stop ] && [ $i -lt 200000 ]; "
                                L"do i=$((i+1)); echo appended line $i >> " +
                                quoted + L"; done; : > " + quoted + L".done";
    // The script goes as one quoted argument, so it holds no double quote of its own.
    if (!StartUnix(L"Z:\\bin\\sh -c \"" + script + L"\""))
        return 0;
    for (DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(20))
        if (SizeOf(path) != (uint64_t)-1 && SizeOf(path) > size)
            return 1;
    return 0;
}

// Stops the appending shell and waits until it has finished its last line.
static int StopAppending(const std::wstring &path)
{
    if (!WriteWholeFile(path + L".stop", ""))
        return 0;
    for (DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(20))
        if (GetFileAttributesW((path + L".done").c_str()) != INVALID_FILE_ATTRIBUTES)
            return 1;
    return 0;
}

// What arrived must be the export of the first n bytes of the file as it ended up, with n at
// least the size before the export began, then CR LF.
static void CheckGrown(const Fault &fault, const std::string &kept, const std::string &final,
                       uint64_t sizeBefore)
{
    printf("  %zu bytes arrived; the file had %llu bytes before the export and %zu after\n",
           kept.size(), (unsigned long long)sizeBefore, final.size());
    if (!CHECK_MSG(kept.size() >= sizeBefore + 2 && kept.size() - 2 <= final.size(),
                   "the output's length fits no prefix of the file the export could have seen"))
        return;
    const std::string prefix = final.substr(0, kept.size() - 2);
    const std::string want = (fault.reversed ? ModelReversed(prefix) : prefix) + "\r\n";
    size_t at = 0;
    while (at < want.size() && kept[at] == want[at])
        at++;
    CHECK_MSG(at == want.size(), "output differs from the export of the file's first " +
                                     std::to_string(prefix.size()) + " bytes at byte " +
                                     std::to_string(at));
}

// The processor time of the tool's main thread, which runs the dialog and the export, user and
// kernel, in 100 ns units.
static uint64_t ProcessorTime(HANDLE thread)
{
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user))
        return 0;
    return ((uint64_t)kernel.dwHighDateTime << 32 | kernel.dwLowDateTime) +
           ((uint64_t)user.dwHighDateTime << 32 | user.dwLowDateTime);
}

static uint64_t Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (uint64_t)now.dwHighDateTime << 32 | now.dwLowDateTime;
}

// The tool's processor time sampled while it runs. Wine's GetProcessTimes for another process
// leaves out most of it, and its GetThreadTimes reads only threads that still run, so the main
// thread is read over and over until the tool ends.
struct Sampler {
    HANDLE process;
    HANDLE main;
    HANDLE thread;
    volatile LONG stop;
    uint64_t firstTime, firstAt; // the reading at the start
    uint64_t lastTime, lastAt;   // the last reading taken while the tool still ran
};

static DWORD WINAPI Sample(void *param)
{
    Sampler *sampler = (Sampler *)param;
    while (!sampler->stop) {
        const uint64_t at = Now();
        const uint64_t time = ProcessorTime(sampler->main);
        if (WaitForSingleObject(sampler->process, 0) != WAIT_TIMEOUT)
            break;
        sampler->lastTime = time;
        sampler->lastAt = at;
        Sleep(50);
    }
    return 0;
}

static int StartSampling(Sampler *sampler, const PROCESS_INFORMATION &tool)
{
    *sampler = Sampler{};
    sampler->process = tool.hProcess;
    sampler->main = tool.hThread;
    sampler->firstAt = sampler->lastAt = Now();
    sampler->firstTime = sampler->lastTime = ProcessorTime(tool.hThread);
    sampler->thread = CreateThread(NULL, 0, Sample, sampler, 0, NULL);
    return sampler->thread != NULL;
}

static void StopSampling(Sampler *sampler)
{
    sampler->stop = 1;
    WaitForSingleObject(sampler->thread, INFINITE);
    CloseHandle(sampler->thread);
}

// A file cut under a forward export is a failed write: the bytes go from the view to WriteFile,
// which reads them in the system's own copy and fails there, so the tool raises nothing. A cut
// under a reversed export faults in the tool's own walk, and the guard must be what took it:
// one first-chance read fault, in the tool's image, on a page of the view past the cut. A file
// that only grows raises nothing at all.
static void CheckExceptions(const Fault &fault, const std::wstring &path, uint64_t size,
                            const DebugRun &debug)
{
    const int guarded = fault.before == CUT_UNDER_EXPORT && fault.reversed;
    if (!guarded) {
        CHECK_MSG(debug.firstChance == 0, "the tool raised an exception");
        return;
    }
    if (!CHECK_MSG(debug.firstChance == 1 && debug.seen.size() == 1,
                   "the tool raised " + std::to_string(debug.firstChance) +
                       " first-chance exceptions, not one"))
        return;
    const SeenException &seen = debug.seen[0];
    const std::wstring name = path.substr(path.rfind(L'\\'));
    printf("  in %s at offset %llu of its view\n", Narrow(seen.mappedFile).c_str(),
           (unsigned long long)seen.offset);
    CHECK_MSG(seen.code == EXCEPTION_ACCESS_VIOLATION || seen.code == EXCEPTION_IN_PAGE_ERROR,
              "not an access violation or an in-page error");
    CHECK_MSG(seen.access == 0, "not a read");
    CHECK_MSG(seen.inImage, "raised outside tolvar.exe's image");
    CHECK_MSG(
        seen.mappedFile.size() >= name.size() &&
            seen.mappedFile.compare(seen.mappedFile.size() - name.size(), name.size(), name) == 0,
        "the address is in no view of the exported file");
    CHECK_MSG(seen.offset >= CUT_SIZE && seen.offset < size,
              "the address is not on a page of the view past the cut");
}

// Exports `path` to a blocking message-mode pipe and returns the number of writes it took,
// or -1 when the export did not come through.
static long BlockingWrites(const std::wstring &path, int reversed)
{
    Capture capture = {};
    ToolRun run;
    if (!OpenCapture(&capture, 1) || !OpenTool(&run, capture.client)) {
        FinishCapture(&capture, 5000);
        EndOfTool(&run, 0);
        return -1;
    }
    CloseHandle(capture.client);
    capture.client = NULL;
    TypePath(run, path);
    if (reversed)
        SendMessageW(Item(run, IDC_FROM_END), BM_SETCHECK, BST_CHECKED, 0);
    DWORD_PTR ignored;
    SendMessageTimeoutW(Item(run, IDC_EXPORT), BM_CLICK, 0, 0, SMTO_NORMAL, 60000, &ignored);
    const int ended = FinishCapture(&capture, END_WAIT_MS);
    return EndOfTool(&run, END_WAIT_MS) == 0 && ended ? (long)capture.sizes.size() : -1;
}

static void RunFault(const Fault &fault, int index)
{
    BeginCase(fault.name);
    std::wstring path = FileFor(fault, index);
    std::string content = fault.bytes;
    if (fault.content == LINES)
        content = MakeLines(1 << 20);
    else if (fault.content == LARGE)
        content = MakeLines(24 << 20);
    if (fault.content == SPARSE) {
        if (!CHECK_MSG(MakeSparse(path, content), "cannot make the sparse file"))
            return;
    } else if (fault.path != DEVICE_NUL && fault.path != DEVICE_CON) {
        if (!CHECK(WriteWholeFile(path, content)))
            return;
    }
    // A replaced file's new bytes are the ones expected.
    const std::string replacement = "new first\nnew second\r\n";
    std::vector<Piece> expected = ExportOf(fault.before == REPLACED ? replacement : content,
                                           fault.reversed, fault.content == SPARSE);
    const DWORD timeoutMs = fault.content == SPARSE ? 900000 : 60000;

    OutputEnd out = {};
    // The writes the same export takes on a blocking message-mode pipe, the measure of the
    // non-blocking one.
    if (fault.output == TO_NOWAIT_MESSAGES)
        out.blockingWrites = BlockingWrites(path, fault.reversed);
    if (!CHECK_MSG(OpenOutput(fault, index, &expected, &out), "cannot set up the output"))
        return;
    ToolRun run;
    DebugRun debug;
    const int debugged = fault.before == CUT_UNDER_EXPORT || fault.before == GROWING;
    int opened;
    if (debugged) {
        run = ToolRun{};
        opened = StartDebugged(&debug, out.handle);
        if (opened)
            run.dialog = WaitForDialog(debug.process.dwProcessId, NULL, DIALOG_WAIT_MS);
        opened = opened && run.dialog != NULL;
    } else {
        opened = OpenTool(&run, out.handle);
    }
    CloseOurEnd(fault, &out);
    if (!CHECK_MSG(opened, "the tool did not start or its dialog did not appear")) {
        if (debugged)
            FinishDebugged(&debug, 0);
        else
            EndOfTool(&run, 0);
        CheckOutput(fault, expected, &out, 5000);
        return;
    }

    std::wstring typed = TypedPath(fault.path, path);
    TypePath(run, typed);
    if (fault.reversed)
        SendMessageW(Item(run, IDC_FROM_END), BM_SETCHECK, BST_CHECKED, 0);
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (fault.before == DELETED)
        CHECK(DeleteFileW(path.c_str()));
    if (fault.before == RENAMED)
        CHECK(MoveFileW(path.c_str(), (path + L".moved").c_str()));
    if (fault.before == REPLACED) {
        CHECK(WriteWholeFile(path + L".new", replacement));
        CHECK(MoveFileExW((path + L".new").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    }
    if (fault.before == HELD_FOR_WRITING)
        holder = CreateFileW(path.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                             OPEN_EXISTING, 0, NULL);
    if (fault.before == SHARED_READER)
        holder =
            CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (fault.before == HELD_FOR_WRITING || fault.before == SHARED_READER)
        CHECK_MSG(holder != INVALID_HANDLE_VALUE, "cannot open the file from here");
    // The file only grows, so its size now is at most the size the export will see.
    uint64_t sizeBefore = 0;
    if (fault.before == GROWING) {
        CHECK_MSG(StartAppending(path, content.size()), "cannot append to the file from outside");
        sizeBefore = SizeOf(path);
    }
    // Taken on the rows whose writes mostly find the pipe full, to show that the tool waits
    // for the reader instead of retrying at once.
    const int timed = fault.output == TO_NOWAIT_PIPE || fault.output == TO_NOWAIT_MESSAGES ||
                      fault.output == TO_NOWAIT_PAUSED;
    Sampler sampler;
    if (timed)
        CHECK_MSG(StartSampling(&sampler, run.process), "cannot sample the tool's times");

    if (fault.before == CUT_UNDER_EXPORT) {
        // Posted: the export cannot return while the reader pauses. The cut comes once the
        // reader has its first chunk, so the tool waits in a write with most of the file unread.
        PostMessageW(Item(run, IDC_EXPORT), BM_CLICK, 0, 0);
        if (CHECK_MSG(WaitForSingleObject(out.stream.held, timeoutMs) == WAIT_OBJECT_0,
                      "the first chunk did not arrive"))
            CHECK_MSG(CutFromOutside(path, CUT_SIZE), "cannot cut the file from outside");
        ResumeStream(&out.stream);
    } else if (fault.output == TO_NOWAIT_PAUSED) {
        // Posted for the same reason. While the reader pauses the pipe stays full, and a tool
        // that retried at once would spend most of the pause on a processor.
        PostMessageW(Item(run, IDC_EXPORT), BM_CLICK, 0, 0);
        if (CHECK_MSG(WaitForSingleObject(out.stream.held, timeoutMs) == WAIT_OBJECT_0,
                      "the first chunk did not arrive")) {
            const uint64_t before = ProcessorTime(run.process.hThread);
            Sleep(PAUSE_MS);
            const uint64_t used = ProcessorTime(run.process.hThread) - before;
            printf("  the tool used %llu ms of processor time in the reader's pause of %lu ms\n",
                   (unsigned long long)(used / 10000), (unsigned long)PAUSE_MS);
            CHECK_MSG(used < MAX_PAUSE_PROCESSOR * 10000,
                      "the tool kept a processor busy while the reader paused");
        }
        ResumeStream(&out.stream);
    } else {
        // Sent, so that it returns once the export has been handled; a hang shows as a time-out.
        DWORD_PTR ignored;
        int handled = SendMessageTimeoutW(Item(run, IDC_EXPORT), BM_CLICK, 0, 0, SMTO_NORMAL,
                                          timeoutMs, &ignored) != 0;
        CHECK_MSG(handled || !IsWindow(run.dialog), "the export did not return");
    }
    if (fault.before == DELETED || fault.before == RENAMED)
        CHECK_MSG(GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES,
                  "the export created the file it was asked for");
    if (fault.expect == REFUSED) {
        CHECK_MSG(DialogOpen(run), "the dialog closed");
        CHECK_MSG(WindowText(Item(run, IDC_PATH)) == typed, "the path changed");
        CHECK_MSG(IsChecked(run) == fault.reversed, "the check box changed");
        PostMessageW(run.dialog, WM_COMMAND, IDCANCEL, 0);
    }
    if (timed) {
        WaitForSingleObject(run.process.hProcess, timeoutMs);
        StopSampling(&sampler);
        const uint64_t used = sampler.lastTime - sampler.firstTime;
        const uint64_t took = sampler.lastAt - sampler.firstAt;
        printf("  the tool used %llu ms of processor time in %llu ms of the export\n",
               (unsigned long long)(used / 10000), (unsigned long long)(took / 10000));
        // Waiting costs a few per cent of the time it takes; retrying at once costs a large
        // share of a processor for as long as the reader lags.
        CHECK_MSG(used * MAX_PROCESSOR_SHARE < took, "the tool kept a processor busy while the "
                                                     "reader lagged");
    }
    long code = debugged ? FinishDebugged(&debug, timeoutMs) : EndOfTool(&run, timeoutMs);
    CHECK_MSG(code == 0, code == -1 ? std::string("the tool did not end")
                                    : "exit code " + std::to_string(code));
    if (debugged) {
        printf("  %u first-chance and %u second-chance exceptions\n", debug.firstChance,
               debug.secondChance);
        for (const std::string &line : debug.trace)
            printf("    %s\n", line.c_str());
        CHECK_MSG(debug.secondChance == 0, "the tool crashed");
        CheckExceptions(fault, path, content.size(), debug);
    }
    if (holder != INVALID_HANDLE_VALUE)
        CloseHandle(holder);
    if (fault.before == GROWING) {
        CHECK_MSG(StopAppending(path), "the appending shell did not stop");
        CHECK_MSG(FinishStream(&out.stream, timeoutMs), "the output did not end");
        CheckGrown(fault, out.kept, ReadWholeFile(path), sizeBefore);
        DeleteFileW((path + L".stop").c_str());
        DeleteFileW((path + L".done").c_str());
    } else {
        CheckOutput(fault, expected, &out, timeoutMs);
    }
    DeleteFileW(path.c_str());
    DeleteFileW((path + L".moved").c_str());
}

static std::wstring Environment(const wchar_t *name)
{
    wchar_t value[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
    return n > 0 && n < MAX_PATH ? value : L"";
}

int wmain(int argc, wchar_t **argv)
{
    const std::string group = argc > 1 ? Narrow(argv[1]) : "";
    folder = ScratchFolder(argc > 1 ? argv[1] : L"faults");
    smallVolume = Environment(L"TOLVAR_SMALL_VOLUME");
    const std::string skipReason = Narrow(Environment(L"TOLVAR_SMALL_VOLUME_SKIP"));
    int index = 0;
    for (const Fault &fault : faults) {
        index++;
        if (group != fault.group)
            continue;
        if (fault.output == TO_FULL_VOLUME && smallVolume.empty()) {
            SkipCase(fault.name, skipReason.empty() ? "no small volume given" : skipReason);
            continue;
        }
        RunFault(fault, index);
    }
    RemoveDirectoryW(folder.c_str());
    return FinishChecks();
}
