// The Win32 side of the export: reads the dialog, maps the named file read-only and hands the
// view to the emission core, whose writes go to the output handle through WriteFile. A view
// that stops being readable under the emission ends it as a failed write does.
#include "export_file.h"

#include <shlwapi.h>

#include "../res/resource.h"
#include "emit.h"
#include "view_guard.h"

static int WriteToHandle(void *target, const unsigned char *bytes, uint32_t count,
                         uint32_t *written)
{
    DWORD done = 0;
    BOOL wrote = WriteFile((HANDLE)target, bytes, count, &done, NULL);
    // A write that fails may still have moved part of the count; the core counts it either way.
    *written = done;
    if (!wrote) {
        // The errors Windows gives for a count too large for one write rather than for the
        // handle: a console before Windows 8, whose writes pass through a 64 KB heap
        // (ERROR_NOT_ENOUGH_MEMORY, in WriteConsole's documentation), and a driver or a
        // network redirector that cannot take one transfer that large
        // (ERROR_NO_SYSTEM_RESOURCES). The core asks again with less.
        DWORD error = GetLastError();
        if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_NO_SYSTEM_RESOURCES)
            return EXPORT_WRITE_TOO_LARGE;
        return EXPORT_WRITE_FAILED;
    }
    return EXPORT_WRITE_TAKEN;
}

// The output took nothing of a count that fits it (a full non-blocking pipe): the reader runs
// while this thread sleeps. A reader that has not read for 64 waits is paused rather than slow,
// and waking less often then costs it at most 4 ms once it reads again.
static void WaitForReader(void *, uint32_t waits)
{
    Sleep(waits <= 64 ? 1 : 4);
}

struct Emission {
    ExportSink *sink;
    const unsigned char *view;
    uint64_t length;
    unsigned char *gather; // NULL for the forward order
};

static void Emit(void *param)
{
    Emission *emission = (Emission *)param;
    if (emission->gather != NULL)
        EmitReversed(emission->sink, emission->view, emission->length, emission->gather);
    else
        EmitForward(emission->sink, emission->view, emission->length);
}

// Room for a path of MAX_PATH - 1 characters in the double quotes that Explorer's "Copy as
// path" puts around it, and the terminating 0.
static const int QUOTED_PATH_SIZE = MAX_PATH + 2;

int ExportFile(HWND dialog, HANDLE output)
{
    WCHAR path[QUOTED_PATH_SIZE];
    path[0] = 0;
    LRESULT copied =
        SendDlgItemMessageW(dialog, IDC_PATH, WM_GETTEXT, QUOTED_PATH_SIZE, (LPARAM)path);
    int reversed = SendDlgItemMessageW(dialog, IDC_FROM_END, BM_GETCHECK, 0, 0) != 0;
    // A full buffer may hold only the start of a longer path, and that start can name another
    // file: refuse it instead.
    if (copied >= QUOTED_PATH_SIZE - 1 &&
        SendDlgItemMessageW(dialog, IDC_PATH, WM_GETTEXTLENGTH, 0, 0) >= QUOTED_PATH_SIZE)
        return 0;
    // No file name holds a double quote, so a pair around the whole path can only be quoting.
    // Nothing else is trimmed: a leading or trailing space may be part of the name.
    PathUnquoteSpacesW(path);
    int pathLength = 0;
    while (path[pathLength] != 0)
        pathLength++;
    if (pathLength >= MAX_PATH)
        return 0;

    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    // The size comes first and the mapping is made with exactly that size, so that the view
    // always covers `length` bytes: a writer that ignores the share mode (a Linux process under
    // Wine) may lengthen the file at any moment, and a size read after the mapping could then
    // exceed the view. A file that shrank below the size read cannot be mapped with it and is
    // refused; an empty one is refused as it cannot be mapped at all.
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        CloseHandle(file);
        return 0;
    }
    uint64_t length = (uint64_t)size.QuadPart;
    HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, (DWORD)(length >> 32),
                                        (DWORD)length, NULL);
    if (mapping == NULL) {
        CloseHandle(file);
        return 0;
    }
    const unsigned char *view =
        (const unsigned char *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, (SIZE_T)length);
    if (view == NULL) {
        CloseHandle(mapping);
        CloseHandle(file);
        return 0;
    }

    ExportSink sink = {};
    sink.write = WriteToHandle;
    sink.target = output;
    sink.wait = WaitForReader;
    unsigned char *gather = NULL;
    if (reversed) {
        gather = (unsigned char *)GlobalAlloc(GMEM_FIXED, EXPORT_BLOCK_SIZE);
        if (gather == NULL) {
            UnmapViewOfFile(view);
            CloseHandle(mapping);
            CloseHandle(file);
            return 0;
        }
    }
    ViewGuard guard;
    if (!GuardView(&guard, view, length)) {
        if (gather != NULL)
            GlobalFree(gather);
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        CloseHandle(file);
        return 0;
    }
    Emission emission = {&sink, view, length, gather};
    if (!RunGuarded(&guard, Emit, &emission))
        EmitStop(&sink);
    UnguardView(&guard);
    if (gather != NULL)
        GlobalFree(gather);
    // After a failed write or an unreadable page nothing more goes out, so the output stays a
    // clean prefix.
    EmitLineEnd(&sink);

    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
    return 1;
}
