// Ends an export cleanly when the mapped file stops being readable under it (a dropped network
// share, a pulled medium, a file cut from outside): the emission is abandoned, not the process.
#pragma once

#include <windows.h>

#include <stdint.h>

struct ViewGuard {
    // Where an abandoned emission goes on: RunGuarded returning 0.
    CONTEXT resume;
    const unsigned char *view;
    uint64_t length;
    DWORD thread;
    PVOID handler;
    volatile LONG armed;
    volatile LONG faulted;
};

// Watches for read faults on `length` bytes at `view` raised by this module's code on this
// thread. Returns 0 when the watch cannot be set up.
int GuardView(ViewGuard *guard, const unsigned char *view, uint64_t length);

// Runs body(param). Returns 1 when it ran to its end, 0 when a read of the view faulted and the
// body was abandoned at the faulting read; nothing of it runs after that.
int RunGuarded(ViewGuard *guard, void (*body)(void *), void *param);

void UnguardView(ViewGuard *guard);
