// The check harness's bookkeeping: a case fails when any of its checks fails.
#include "check.h"

#include <stdio.h>

// File-level state tracks one open case at a time and totals the results. BeginCase, SkipCase and
// FinishChecks first close the open case, which prints and counts its verdict, while Check only
// marks it as failed. Nothing here locks, so calls belong on one thread.
static std::string currentCase;
static int currentFailed, casesPassed, casesFailed, casesSkipped, inCase;

static void CloseCase()
{
    if (!inCase)
        return;
    if (currentFailed)
        casesFailed++;
    else
        casesPassed++;
    printf("%s %s\n", currentFailed ? "FAIL" : "ok  ", currentCase.c_str());
    // Flushing keeps the verdict even if a later case crashes the program.
    fflush(stdout);
    inCase = 0;
}

void BeginCase(const char *name)
{
    CloseCase();
    currentCase = name;
    currentFailed = 0;
    inCase = 1;
}

void SkipCase(const char *name, const std::string &reason)
{
    CloseCase();
    casesSkipped++;
    printf("skip %s: %s\n", name, reason.c_str());
    fflush(stdout);
}

int Check(int ok, const char *file, int line, const std::string &message)
{
    if (!ok) {
        currentFailed = 1;
        printf("  %s: %s:%d: %s\n", currentCase.c_str(), file, line, message.c_str());
        fflush(stdout);
    }
    return ok;
}

int FinishChecks()
{
    CloseCase();
    if (casesSkipped)
        printf("%d passed, %d failed, %d skipped\n", casesPassed, casesFailed, casesSkipped);
    else
        printf("%d passed, %d failed\n", casesPassed, casesFailed);
    // A run with no cases at all returns 1, while one with only skipped cases returns 0.
    return casesFailed == 0 && (casesPassed > 0 || casesSkipped > 0) ? 0 : 1;
}

std::string Printable(const std::string &bytes)
{
    std::string out = "\"";
    // The limit counts input bytes, so 120 zero bytes still print as 480 characters of escapes.
    size_t shown = bytes.size() < 120 ? bytes.size() : 120;
    for (size_t i = 0; i < shown; i++) {
        unsigned char c = (unsigned char)bytes[i];
        char buf[8];
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c >= 0x20 && c < 0x7F)
            out += (char)c;
        else {
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    out += "\"";
    if (shown < bytes.size())
        out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}
