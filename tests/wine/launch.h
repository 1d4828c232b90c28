// Starting tolvar.exe as a real caller does, and finding the windows it shows.
#pragma once

#include <windows.h>

#include <string>

#include "capture.h"

// The tool's path: TOLVAR_EXE from the environment, else tolvar.exe beside this program.
std::wstring ToolPath();

// Starts the tool with `flags` in its start-up information and `output` as hStdOutput (made
// inheritable by the caller). Retries the rare spurious failure Wine reports as error 1359.
int StartTool(DWORD flags, HANDLE output, PROCESS_INFORMATION *process);
// The same with `creation` as CreateProcessW's creation flags (DEBUG_ONLY_THIS_PROCESS, say).
int StartToolWith(DWORD flags, DWORD creation, HANDLE output, PROCESS_INFORMATION *process);
// The same with `showWindow` as wShowWindow, which counts where `flags` has STARTF_USESHOWWINDOW.
int StartToolShowing(DWORD flags, WORD showWindow, HANDLE output, PROCESS_INFORMATION *process);

// The top-level dialog (class #32770) of process `pid` whose owner is `owner`, waiting up to
// `timeoutMs`; NULL if none appeared.
HWND WaitForDialog(DWORD pid, HWND owner, DWORD timeoutMs);
// The same for an ownerless dialog of process `pid`, shown or hidden.
HWND WaitForAnyDialog(DWORD pid, DWORD timeoutMs);

// Whether process `pid` has any visible top-level window now.
int HasVisibleWindow(DWORD pid);

std::wstring WindowText(HWND window);
