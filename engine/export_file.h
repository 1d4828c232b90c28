// The export: the file named in a dialog's path control, written to an output handle.
#pragma once

#include <windows.h>

// Reads IDC_PATH and IDC_FROM_END from `dialog`, writes the file to `output` in forward or
// reversed line order followed by CR LF. Returns 1 when the file was mapped and the export
// ran, 0 when nothing was written.
int ExportFile(HWND dialog, HANDLE output);
