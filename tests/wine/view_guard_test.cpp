// The guard around an export's reads, in this process: a read fault on the guarded view by this
// module's code abandons the body; every other fault goes on to the next handler, here one of
// the test's own that makes the page usable, so that the body runs on to its end.
#include <windows.h>

#include <string.h>

#include "check.h"
#include "view_guard.h"

enum Where {
    INSIDE,  // a page of the guarded view
    OUTSIDE, // the page just past it
};

enum Access {
    OWN_READ,    // a read by this module's code
    OWN_WRITE,   // a write by this module's code, to a read-only page of the view
    SYSTEM_READ, // a read inside a system function (the C library's memcpy in msvcrt.dll)
};

struct GuardCase {
    const char *name;
    Where where;
    Access access;
    int guarded;   // 0: the fault comes after UnguardView
    int abandoned; // the body is left at the fault and RunGuarded returns 0
};

// clang-format off
static const GuardCase cases[] = {
    {"read inside the view: abandoned", INSIDE, OWN_READ, 1, 1},
    {"read just past the view: passed on", OUTSIDE, OWN_READ, 1, 0},
    {"write inside the view: passed on", INSIDE, OWN_WRITE, 1, 0},
    {"read inside the view by a system function: passed on", INSIDE, SYSTEM_READ, 1, 0},
    {"read inside the view once unguarded: passed on", INSIDE, OWN_READ, 0, 0},
};
// clang-format on

static SYSTEM_INFO systemInfo;
static unsigned char *block; // two pages of view, then one page past it
static int passedOn;         // faults that reached the test's own handler
static void *(*volatile systemCopy)(void *, const void *, size_t) = memcpy;

// The last handler: a fault that gets here was not taken by the guard. Make its page usable
// and let the instruction run again.
static LONG CALLBACK MakeUsable(EXCEPTION_POINTERS *info)
{
    const EXCEPTION_RECORD *record = info->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    unsigned char *at = (unsigned char *)record->ExceptionInformation[1];
    if (at < block || at >= block + 3 * systemInfo.dwPageSize)
        return EXCEPTION_CONTINUE_SEARCH;
    passedOn++;
    DWORD old;
    VirtualProtect(at, 1, PAGE_READWRITE, &old);
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct Body {
    const GuardCase *c;
    unsigned char *target;
    int reachedEnd;
};

static void Touch(void *param)
{
    Body *body = (Body *)param;
    volatile unsigned char *first = block;
    (void)*first;
    if (body->c->access == OWN_READ)
        (void)*(volatile unsigned char *)body->target;
    else if (body->c->access == OWN_WRITE)
        *(volatile unsigned char *)body->target = 1;
    else {
        unsigned char copy[16];
        systemCopy(copy, body->target, sizeof copy);
    }
    body->reachedEnd = 1;
}

static void RunCase(const GuardCase &c)
{
    BeginCase(c.name);
    const DWORD page = systemInfo.dwPageSize;
    block = (unsigned char *)VirtualAlloc(NULL, 3 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!CHECK(block != NULL))
        return;
    unsigned char *target = block + (c.where == INSIDE ? page : 2 * page) + 100;
    DWORD old;
    VirtualProtect(block + page, page, c.access == OWN_WRITE ? PAGE_READONLY : PAGE_NOACCESS, &old);
    VirtualProtect(block + 2 * page, page, PAGE_NOACCESS, &old);
    passedOn = 0;

    ViewGuard guard;
    Body body = {&c, target, 0};
    int ran;
    if (CHECK(GuardView(&guard, block, 2 * page))) {
        if (c.guarded) {
            ran = RunGuarded(&guard, Touch, &body);
            UnguardView(&guard);
        } else {
            UnguardView(&guard);
            Touch(&body);
            ran = 1;
        }
        CHECK_MSG(ran == !c.abandoned,
                  c.abandoned ? "the body was not abandoned" : "the body was abandoned");
        CHECK_MSG(body.reachedEnd == !c.abandoned, c.abandoned ? "the body ran on past the fault"
                                                               : "the body did not run to its end");
        CHECK_MSG(passedOn == !c.abandoned,
                  "the test's handler saw " + std::to_string(passedOn) + " faults");
    }
    VirtualFree(block, 0, MEM_RELEASE);
}

// After an abandoned body, the guard's caller goes on as before: a second guarded run in the
// same frame works, and locals set before the first survive.
static void GuardTwice()
{
    BeginCase("a second guarded run after an abandoned one");
    const DWORD page = systemInfo.dwPageSize;
    block = (unsigned char *)VirtualAlloc(NULL, 3 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!CHECK(block != NULL))
        return;
    DWORD old;
    VirtualProtect(block + page, page, PAGE_NOACCESS, &old);
    volatile int kept = 1234;
    static const GuardCase faulting = {"", INSIDE, OWN_READ, 1, 1};
    static const GuardCase clean = {"", INSIDE, SYSTEM_READ, 1, 0};
    ViewGuard guard;
    Body first = {&faulting, block + page, 0};
    Body second = {&clean, block, 0};
    passedOn = 0;
    if (CHECK(GuardView(&guard, block, 2 * page))) {
        CHECK(RunGuarded(&guard, Touch, &first) == 0);
        UnguardView(&guard);
        CHECK(GuardView(&guard, block, page));
        CHECK(RunGuarded(&guard, Touch, &second) == 1);
        UnguardView(&guard);
    }
    CHECK(second.reachedEnd && !first.reachedEnd && passedOn == 0 && kept == 1234);
    VirtualFree(block, 0, MEM_RELEASE);
}

int wmain()
{
    GetSystemInfo(&systemInfo);
    PVOID last = AddVectoredExceptionHandler(0, MakeUsable);
    for (const GuardCase &c : cases)
        RunCase(c);
    GuardTwice();
    RemoveVectoredExceptionHandler(last);
    return FinishChecks();
}
