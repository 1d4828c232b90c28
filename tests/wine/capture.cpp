// Message-mode pipe capture and scratch files for the Windows test programs.
#include "capture.h"

#include <stdio.h>

// A thread drains the server end of a message-mode pipe while the code under test writes to the
// client end, so a writer is not left waiting on a full buffer. OpenCapture makes both ends and
// starts that thread. FinishCapture closes the client handle, which makes the pending ReadFile
// fail and the loop end, then joins the thread. The reader fills bytes and sizes without a lock,
// so read them only after FinishCapture returns.
static DWORD WINAPI ReadMessages(void *param)
{
    Capture *capture = (Capture *)param;
    std::vector<char> buffer(1 << 20);
    std::string message;
    for (;;) {
        DWORD got = 0;
        BOOL ok = ReadFile(capture->server, buffer.data(), (DWORD)buffer.size(), &got, NULL);
        DWORD error = ok ? 0 : GetLastError();
        // A message larger than the 1 MiB buffer arrives in pieces, each but the last failing with
        // ERROR_MORE_DATA. A 2.5 MiB message takes two such failures and one success, yet adds a
        // single entry to sizes.
        if (ok || error == ERROR_MORE_DATA)
            message.append(buffer.data(), got);
        if (ok) {
            capture->sizes.push_back((unsigned)message.size());
            capture->bytes += message;
            message.clear();
        } else if (error != ERROR_MORE_DATA) {
            break;
        }
    }
    return 0;
}

int OpenCapture(Capture *capture, int inheritable)
{
    static LONG counter;
    wchar_t name[96];
    swprintf(name, 96, L"\\\\.\\pipe\\tolvar-capture-%lu-%ld", GetCurrentProcessId(),
             InterlockedIncrement(&counter));
    capture->server = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                       1 << 20, 0, NULL);
    if (capture->server == INVALID_HANDLE_VALUE)
        return 0;
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, inheritable ? TRUE : FALSE};
    capture->client = CreateFileW(name, GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, NULL);
    if (capture->client == INVALID_HANDLE_VALUE)
        return 0;
    // The client is already open, so this returns at once instead of waiting for a connection.
    ConnectNamedPipe(capture->server, NULL);
    capture->reader = CreateThread(NULL, 0, ReadMessages, capture, 0, NULL);
    return capture->reader != NULL;
}

int FinishCapture(Capture *capture, DWORD timeoutMs)
{
    if (capture->client != NULL) {
        // Any inherited copy of this handle keeps the pipe open, so the reader sees the end only
        // once those are closed too.
        CloseHandle(capture->client);
        capture->client = NULL;
    }
    int done = JoinReader(capture->reader, timeoutMs);
    CloseHandle(capture->server);
    return done;
}

int JoinReader(HANDLE thread, DWORD timeoutMs)
{
    int done = WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
    if (!done) {
        CancelSynchronousIo(thread);
        WaitForSingleObject(thread, 5000);
    }
    CloseHandle(thread);
    return done;
}

std::wstring ScratchFolder(const wchar_t *tag)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    wchar_t folder[MAX_PATH];
    swprintf(folder, MAX_PATH, L"%lstolvar-%ls-%lu-%lu\\", temp, tag, GetCurrentProcessId(),
             GetTickCount());
    CreateDirectoryW(folder, NULL);
    return folder;
}

int WriteWholeFile(const std::wstring &path, const std::string &bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD written = 0;
    // Empty content skips the write and passes the size test with 0 == 0.
    BOOL ok = bytes.empty() || WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL);
    CloseHandle(file);
    return ok && written == bytes.size();
}

std::string Narrow(const std::wstring &text)
{
    // The explicit length leaves the terminator out of n.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &out[0], n, NULL, NULL);
    return out;
}
