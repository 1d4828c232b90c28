// The export dialog's procedure, run modally by the entry point.
#pragma once

#include <windows.h>

// LPARAM of WM_INITDIALOG is the output handle that exports write to.
INT_PTR CALLBACK ExportDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
