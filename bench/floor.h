// The write floor's writes, shared by the console and the GUI floor writers: a mapped file in
// 8192-byte blocks, then CR LF, each write as the tool makes it.
#pragma once

#include <windows.h>

static inline void WriteFloorBlocks(HANDLE out, const char *view, LONGLONG size)
{
    DWORD written;
    for (LONGLONG at = 0; at < size; at += 8192) {
        DWORD n = size - at < 8192 ? (DWORD)(size - at) : 8192;
        WriteFile(out, view + at, n, &written, NULL);
    }
    WriteFile(out, "\r\n", 2, &written, NULL);
}
