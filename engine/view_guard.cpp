// A vectored exception handler, there only while an export runs, that turns a read fault on the
// mapped view into an early end of the emission. Any other fault goes on to crash as before.
#include "view_guard.h"

// Declared again so that the compiler treats the capture as it treats setjmp: RunGuarded's
// frame is entered a second time when a fault resumes the captured context.
extern "C" __declspec(dllimport) void WINAPI RtlCaptureContext(PCONTEXT context)
    __attribute__((returns_twice));

// The start of the image that holds this code, from the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;

// Vectored handlers take no argument of their own. Exports run one at a time, on one thread.
static ViewGuard *volatile activeGuard;

static int InOwnCode(ULONG_PTR address)
{
    const unsigned char *base = (const unsigned char *)&__ImageBase;
    const IMAGE_NT_HEADERS *headers = (const IMAGE_NT_HEADERS *)(base + __ImageBase.e_lfanew);
    return address - (ULONG_PTR)base < headers->OptionalHeader.SizeOfImage;
}

// What the callee-saved registers, the stack and the instruction pointer held at the capture:
// enough to go on from there, since everything else is free for a function's callee to change.
static void ResumeAt(CONTEXT *context, const CONTEXT *at)
{
    context->Rip = at->Rip;
    context->Rsp = at->Rsp;
    context->Rbx = at->Rbx;
    context->Rbp = at->Rbp;
    context->Rsi = at->Rsi;
    context->Rdi = at->Rdi;
    context->R12 = at->R12;
    context->R13 = at->R13;
    context->R14 = at->R14;
    context->R15 = at->R15;
    context->Xmm6 = at->Xmm6;
    context->Xmm7 = at->Xmm7;
    context->Xmm8 = at->Xmm8;
    context->Xmm9 = at->Xmm9;
    context->Xmm10 = at->Xmm10;
    context->Xmm11 = at->Xmm11;
    context->Xmm12 = at->Xmm12;
    context->Xmm13 = at->Xmm13;
    context->Xmm14 = at->Xmm14;
    context->Xmm15 = at->Xmm15;
    context->MxCsr = at->MxCsr;
    context->EFlags = at->EFlags;
}

static LONG CALLBACK OnViewFault(EXCEPTION_POINTERS *info)
{
    ViewGuard *guard = activeGuard;
    const EXCEPTION_RECORD *record = info->ExceptionRecord;
    if (guard == NULL || !guard->armed || GetCurrentThreadId() != guard->thread)
        return EXCEPTION_CONTINUE_SEARCH;
    // A page of a mapped file that cannot be read: EXCEPTION_IN_PAGE_ERROR on Windows (an I/O
    // error behind the page), an access violation where the file was cut under the view.
    if (record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR &&
        record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    if (record->NumberParameters < 2 || record->ExceptionInformation[0] != 0)
        return EXCEPTION_CONTINUE_SEARCH;
    // Only a read of the view by the export's own code: that code holds no lock and leaves
    // nothing half done that the caller of RunGuarded could see, so it can be left at any
    // instruction. A fault inside a system function could leave that function's state torn.
    ULONG_PTR at = record->ExceptionInformation[1];
    if (at - (ULONG_PTR)guard->view >= guard->length ||
        !InOwnCode((ULONG_PTR)record->ExceptionAddress))
        return EXCEPTION_CONTINUE_SEARCH;
    guard->armed = 0;
    guard->faulted = 1;
    ResumeAt(info->ContextRecord, &guard->resume);
    return EXCEPTION_CONTINUE_EXECUTION;
}

int GuardView(ViewGuard *guard, const unsigned char *view, uint64_t length)
{
    guard->view = view;
    guard->length = length;
    guard->thread = GetCurrentThreadId();
    guard->armed = 0;
    guard->faulted = 0;
    activeGuard = guard;
    // First in the chain, so that no other handler sees a fault that is ours.
    guard->handler = AddVectoredExceptionHandler(1, OnViewFault);
    if (guard->handler == NULL) {
        activeGuard = NULL;
        return 0;
    }
    return 1;
}

int RunGuarded(ViewGuard *guard, void (*body)(void *), void *param)
{
    RtlCaptureContext(&guard->resume);
    if (guard->faulted)
        return 0;
    guard->armed = 1;
    body(param);
    guard->armed = 0;
    return 1;
}

void UnguardView(ViewGuard *guard)
{
    RemoveVectoredExceptionHandler(guard->handler);
    activeGuard = NULL;
}
