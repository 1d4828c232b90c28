// Driving a started tool across processes: its dialog's controls, keys as the keyboard sends
// them, and waiting for the process to end.
#pragma once

#include <windows.h>

#include <string>

struct ToolRun {
    PROCESS_INFORMATION process;
    HWND dialog;
};

// Starts the tool with `output` as hStdOutput and waits for its dialog. Returns 1 when the
// dialog is up; the caller closes its own copy of `output` when it should not keep the pipe.
int OpenTool(ToolRun *run, HANDLE output);
// Waits up to `timeoutMs` for the process to end, closes its handles and returns its exit code;
// -1 when it had to be terminated.
long EndOfProcess(PROCESS_INFORMATION *process, DWORD timeoutMs);
// The same for the tool of `run`; -1 also when it was never started.
long EndOfTool(ToolRun *run, DWORD timeoutMs);

HWND Item(const ToolRun &run, int id);
void TypePath(const ToolRun &run, const std::wstring &path);
int IsChecked(const ToolRun &run);
// Whether the dialog is still there and shown.
int DialogOpen(const ToolRun &run);

void PostKey(HWND window, UINT vk);
void PostAltKey(HWND window, wchar_t letter);
