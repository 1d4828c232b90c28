// Points one of a test program's import slots (the __imp_ pointer its code calls a system
// function through) at a stand-in, or back at the system's function.
#pragma once

#include <windows.h>

static inline void PointImportAt(void *slot, void *function)
{
    DWORD was;
    VirtualProtect(slot, sizeof function, PAGE_READWRITE, &was);
    *(void **)slot = function;
    VirtualProtect(slot, sizeof function, was, &was);
}
