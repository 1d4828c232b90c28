// The guard around an export's reads, in this process: a read fault on the guarded view by this
// module's code abandons the body; every other fault goes on to the next handler, here one of
// the test's own that makes the page usable, so that the body runs on to its end. Each fault is
// an access violation, as a cut file gives, or made into the in-page error that a dropped share
// or a pulled medium gives on Windows.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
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
    RAISED,      // RaiseException of an in-page error's record for the address
};

enum When {
    IN_BODY,      // by the guarded body
    OTHER_THREAD, // by a second thread, which the guarded body waits for
    AFTER_BODY,   // after the body returned, before UnguardView
    UNGUARDED,    // after UnguardView
};

enum Fault {
    AV,      // the access violation itself
    IN_PAGE, // made into EXCEPTION_IN_PAGE_ERROR before the guard sees it
};

struct GuardCase {
    const char *name;
    Fault fault;
    Where where;
    int offset; // into the page; a negative one counts back from the page's end
    Access access;
    When when;
    int abandoned; // the body is left at the fault and RunGuarded returns 0
};

// clang-format off
static const GuardCase cases[] = {
    {"read inside the view: abandoned", AV, INSIDE, 100, OWN_READ, IN_BODY, 1},
    {"read of the view's last byte: abandoned", AV, INSIDE, -1, OWN_READ, IN_BODY, 1},
    {"read just past the view: passed on", AV, OUTSIDE, 100, OWN_READ, IN_BODY, 0},
    {"read of the first byte past the view: passed on", AV, OUTSIDE, 0, OWN_READ, IN_BODY, 0},
    {"write inside the view: passed on", AV, INSIDE, 100, OWN_WRITE, IN_BODY, 0},
    {"read inside the view by a system function: passed on", AV, INSIDE, 100, SYSTEM_READ, IN_BODY, 0},
    {"read inside the view by another thread: passed on", AV, INSIDE, 100, OWN_READ, OTHER_THREAD, 0},
    {"read inside the view after the body returned: passed on", AV, INSIDE, 100, OWN_READ, AFTER_BODY, 0},
    {"read inside the view once unguarded: passed on", AV, INSIDE, 100, OWN_READ, UNGUARDED, 0},
    {"in-page error inside the view: abandoned", IN_PAGE, INSIDE, 100, OWN_READ, IN_BODY, 1},
    {"in-page error on the view's last byte: abandoned", IN_PAGE, INSIDE, -1, OWN_READ, IN_BODY, 1},
    {"in-page error just past the view: passed on", IN_PAGE, OUTSIDE, 100, OWN_READ, IN_BODY, 0},
    {"in-page error on the first byte past the view: passed on", IN_PAGE, OUTSIDE, 0, OWN_READ, IN_BODY, 0},
    {"in-page error on a write: passed on", IN_PAGE, INSIDE, 100, OWN_WRITE, IN_BODY, 0},
    {"in-page error in a system function: passed on", IN_PAGE, INSIDE, 100, SYSTEM_READ, IN_BODY, 0},
    {"in-page error on another thread: passed on", IN_PAGE, INSIDE, 100, OWN_READ, OTHER_THREAD, 0},
    {"in-page error after the body returned: passed on", IN_PAGE, INSIDE, 100, OWN_READ, AFTER_BODY, 0},
    {"in-page error once unguarded: passed on", IN_PAGE, INSIDE, 100, OWN_READ, UNGUARDED, 0},
    {"in-page error raised by RaiseException: passed on", AV, INSIDE, 100, RAISED, IN_BODY, 0},
};
// clang-format on

static SYSTEM_INFO systemInfo;
static unsigned char *block; // two pages of view, then one page past it
static int passedOn;         // faults that reached the test's own handler
static void *(*volatile systemCopy)(void *, const void *, size_t) = memcpy;

// STATUS_DEVICE_NOT_CONNECTED: the I/O error behind a page of a medium that was pulled.
static const ULONG_PTR PAGE_IO_STATUS = 0xC000009D;

// The first handler, ahead of the guard's: turns an access violation in `block` into the
// in-page error Windows raises when a mapped page cannot be read in, with its record (read or
// write flag, address, and the I/O status behind it). Wine raises none for a mapped file.
static LONG CALLBACK AsInPageError(EXCEPTION_POINTERS *info)
{
    EXCEPTION_RECORD *record = info->ExceptionRecord;
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2 &&
        record->ExceptionInformation[1] - (ULONG_PTR)block < 3 * systemInfo.dwPageSize) {
        record->ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
        record->NumberParameters = 3;
        record->ExceptionInformation[2] = PAGE_IO_STATUS;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// The last handler: a fault that gets here was not taken by the guard. Make its page usable
// and let the instruction run again.
static LONG CALLBACK MakeUsable(EXCEPTION_POINTERS *info)
{
    const EXCEPTION_RECORD *record = info->ExceptionRecord;
    if ((record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION &&
         record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR) ||
        record->NumberParameters < 2)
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

static void Access(const Body *body)
{
    if (body->c->access == OWN_READ)
        (void)*(volatile unsigned char *)body->target;
    else if (body->c->access == OWN_WRITE)
        *(volatile unsigned char *)body->target = 1;
    else if (body->c->access == RAISED) {
        // Raised from inside RaiseException, a system function, whatever the code says.
        ULONG_PTR details[3] = {0, (ULONG_PTR)body->target, PAGE_IO_STATUS};
        RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 3, details);
    } else {
        unsigned char copy[16];
        systemCopy(copy, body->target, sizeof copy);
    }
}

static DWORD WINAPI AccessOnThread(void *param)
{
    Access((const Body *)param);
    return 0;
}

static void Touch(void *param)
{
    Body *body = (Body *)param;
    volatile unsigned char *first = block;
    (void)*first;
    if (body->c->when == IN_BODY || body->c->when == UNGUARDED)
        Access(body);
    if (body->c->when == OTHER_THREAD) {
        HANDLE thread = CreateThread(NULL, 0, AccessOnThread, body, 0, NULL);
        if (!CHECK(thread != NULL))
            return;
        CHECK_MSG(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0,
                  "the other thread did not finish");
        CloseHandle(thread);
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
    unsigned char *target = block + (c.where == INSIDE ? page : 2 * page) +
                            (c.offset >= 0 ? c.offset : page + c.offset);
    DWORD old;
    VirtualProtect(block + page, page, c.access == OWN_WRITE ? PAGE_READONLY : PAGE_NOACCESS, &old);
    VirtualProtect(block + 2 * page, page, PAGE_NOACCESS, &old);
    passedOn = 0;

    ViewGuard guard;
    Body body = {&c, target, 0};
    int ran;
    if (CHECK(GuardView(&guard, block, 2 * page))) {
        PVOID converter = c.fault == IN_PAGE ? AddVectoredExceptionHandler(1, AsInPageError) : NULL;
        CHECK(c.fault != IN_PAGE || converter != NULL);
        if (c.when != UNGUARDED) {
            ran = RunGuarded(&guard, Touch, &body);
            if (c.when == AFTER_BODY)
                Access(&body);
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
        if (converter != NULL)
            RemoveVectoredExceptionHandler(converter);
    }
    VirtualFree(block, 0, MEM_RELEASE);
}

// The callee-saved registers of the x64 convention, as 28 quadwords: rbx, rbp, rdi, rsi, r12 to
// r15, then xmm6 to xmm15, low half first.
static const char *const registerNames[] = {"rbx",   "rbp",   "rdi",   "rsi",   "r12",   "r13",
                                            "r14",   "r15",   "xmm6",  "xmm7",  "xmm8",  "xmm9",
                                            "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"};
extern "C" uint64_t callerValues[28];  // what the caller keeps in them across RunGuarded
extern "C" uint64_t clobberValues[28]; // what the body puts in them before it faults
uint64_t callerValues[28];
uint64_t clobberValues[28];
extern "C" int (*guardedRun)(ViewGuard *, void (*)(void *), void *);
int (*guardedRun)(ViewGuard *, void (*)(void *), void *) = RunGuarded;

// CallKeepingRegisters(guard, body, param, after) loads callerValues into the callee-saved
// registers, calls RunGuarded(guard, body, param) and stores what they hold on its return into
// after[28]. ClobberAndRead(address) loads clobberValues into the same registers and reads a
// byte at `address`; were it to return, it would give back the values it found. Both have unwind
// data like compiled code, and the same frame: 32 bytes of home space, a slot at 32, the xmm
// registers from 48.
extern "C" int CallKeepingRegisters(ViewGuard *guard, void (*body)(void *), void *param,
                                    uint64_t *after);
extern "C" void ClobberAndRead(void *address);
// clang-format off
#define PUSH(r) "push " #r "\n.seh_pushreg " #r "\n"
#define SAVE(x, at) "movdqa [rsp + " #at "], xmm" #x "\n.seh_savexmm xmm" #x ", " #at "\n"
#define RESTORE(x, at) "movdqa xmm" #x ", [rsp + " #at "]\n"
// The registers from the table at `base`, in its order.
#define LOAD_ALL(base)                                                                  \
    "mov rbx, [" base " + 0]\nmov rbp, [" base " + 8]\nmov rdi, [" base " + 16]\n"      \
    "mov rsi, [" base " + 24]\nmov r12, [" base " + 32]\nmov r13, [" base " + 40]\n"    \
    "mov r14, [" base " + 48]\nmov r15, [" base " + 56]\n"                              \
    "movdqu xmm6, [" base " + 64]\nmovdqu xmm7, [" base " + 80]\n"                      \
    "movdqu xmm8, [" base " + 96]\nmovdqu xmm9, [" base " + 112]\n"                     \
    "movdqu xmm10, [" base " + 128]\nmovdqu xmm11, [" base " + 144]\n"                  \
    "movdqu xmm12, [" base " + 160]\nmovdqu xmm13, [" base " + 176]\n"                  \
    "movdqu xmm14, [" base " + 192]\nmovdqu xmm15, [" base " + 208]\n"
#define PROLOGUE                                                                        \
    PUSH(rbx) PUSH(rbp) PUSH(rdi) PUSH(rsi) PUSH(r12) PUSH(r13) PUSH(r14) PUSH(r15)     \
    "sub rsp, 216\n.seh_stackalloc 216\n"                                               \
    SAVE(6, 48) SAVE(7, 64) SAVE(8, 80) SAVE(9, 96) SAVE(10, 112)                       \
    SAVE(11, 128) SAVE(12, 144) SAVE(13, 160) SAVE(14, 176) SAVE(15, 192)               \
    ".seh_endprologue\n"
#define EPILOGUE                                                                        \
    RESTORE(6, 48) RESTORE(7, 64) RESTORE(8, 80) RESTORE(9, 96) RESTORE(10, 112)        \
    RESTORE(11, 128) RESTORE(12, 144) RESTORE(13, 160) RESTORE(14, 176)                 \
    RESTORE(15, 192)                                                                    \
    "add rsp, 216\n"                                                                    \
    "pop r15\npop r14\npop r13\npop r12\npop rsi\npop rdi\npop rbp\npop rbx\nret\n"
#define FUNCTION(name)                                                                             \
    ".globl " name "\n.def " name "; .scl 2; .type 32; .endef\n"                                   \
    ".seh_proc " name "\n" name ":\n"
asm(".intel_syntax noprefix\n"
    ".text\n"
    FUNCTION("CallKeepingRegisters")
    PROLOGUE
    "mov [rsp + 32], r9\n"
    "lea rax, [rip + callerValues]\n"
    LOAD_ALL("rax")
    "call [rip + guardedRun]\n"
    "mov r10, [rsp + 32]\n"
    // The stores: "mov [r10 + offset], reg".
    "mov [r10 + 0], rbx\nmov [r10 + 8], rbp\nmov [r10 + 16], rdi\nmov [r10 + 24], rsi\n"
    "mov [r10 + 32], r12\nmov [r10 + 40], r13\nmov [r10 + 48], r14\nmov [r10 + 56], r15\n"
    "movdqu [r10 + 64], xmm6\nmovdqu [r10 + 80], xmm7\nmovdqu [r10 + 96], xmm8\n"
    "movdqu [r10 + 112], xmm9\nmovdqu [r10 + 128], xmm10\nmovdqu [r10 + 144], xmm11\n"
    "movdqu [r10 + 160], xmm12\nmovdqu [r10 + 176], xmm13\nmovdqu [r10 + 192], xmm14\n"
    "movdqu [r10 + 208], xmm15\n"
    EPILOGUE
    ".seh_endproc\n"
    FUNCTION("ClobberAndRead")
    PROLOGUE
    "lea r11, [rip + clobberValues]\n"
    LOAD_ALL("r11")
    "movzx eax, byte ptr [rcx]\n"
    EPILOGUE
    ".seh_endproc\n"
    ".att_syntax prefix\n");
// clang-format on

// `block` with its second page unreadable, so that a read there faults.
static int MakeFaultingBlock(DWORD page)
{
    block = (unsigned char *)VirtualAlloc(NULL, 3 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    DWORD old;
    return block != NULL && VirtualProtect(block + page, page, PAGE_NOACCESS, &old);
}

// A body that leaves every callee-saved register changed when it faults: RunGuarded must still
// return 0 to a caller that finds its own values in all of them.
static void GuardKeepsRegisters()
{
    BeginCase("callee-saved registers kept across an abandoned body");
    const DWORD page = systemInfo.dwPageSize;
    if (!CHECK(MakeFaultingBlock(page)))
        return;
    for (int i = 0; i < 28; i++) {
        callerValues[i] = 0x0123456789abcdefULL ^ (0x1111111111111111ULL * (i + 1));
        clobberValues[i] = ~callerValues[i];
    }
    uint64_t after[28] = {};
    passedOn = 0;
    ViewGuard guard;
    if (CHECK(GuardView(&guard, block, 2 * page))) {
        CHECK(CallKeepingRegisters(&guard, ClobberAndRead, block + page + 100, after) == 0);
        UnguardView(&guard);
        std::string changed;
        for (int i = 0; i < 28; i++) {
            // Eight general registers, then two quadwords for each xmm register.
            const std::string name = registerNames[i < 8 ? i : 8 + (i - 8) / 2];
            if (after[i] != callerValues[i] &&
                (i < 8 || i % 2 == 0 || after[i - 1] == callerValues[i - 1]))
                changed += " " + name;
        }
        CHECK_MSG(changed.empty(), "changed:" + changed);
    }
    CHECK(passedOn == 0);
    VirtualFree(block, 0, MEM_RELEASE);
}

// After an abandoned body, the guard's caller goes on as before: a second guarded run in the
// same frame works, and locals set before the first survive.
static void GuardTwice()
{
    BeginCase("a second guarded run after an abandoned one");
    const DWORD page = systemInfo.dwPageSize;
    if (!CHECK(MakeFaultingBlock(page)))
        return;
    volatile int kept = 1234;
    static const GuardCase faulting = {"", AV, INSIDE, 100, OWN_READ, IN_BODY, 1};
    static const GuardCase clean = {"", AV, INSIDE, 100, SYSTEM_READ, IN_BODY, 0};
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

// A fault that no handler took, here most likely one the guard resumed into a frame that is
// gone: ends the program at once with a message, not in the system's debugger.
static LONG WINAPI Unhandled(EXCEPTION_POINTERS *info)
{
    printf("FAIL an exception nothing handled: %08lx at %p\n",
           (unsigned long)info->ExceptionRecord->ExceptionCode,
           info->ExceptionRecord->ExceptionAddress);
    fflush(stdout);
    ExitProcess(3);
}

int wmain()
{
    GetSystemInfo(&systemInfo);
    SetUnhandledExceptionFilter(Unhandled);
    PVOID last = AddVectoredExceptionHandler(0, MakeUsable);
    for (const GuardCase &c : cases)
        RunCase(c);
    GuardTwice();
    GuardKeepsRegisters();
    RemoveVectoredExceptionHandler(last);
    return FinishChecks();
}
