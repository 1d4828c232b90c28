// A small check harness for the Windows test programs: named cases, checks that report where
// they failed, and a closing "N passed, N failed" line with the matching exit code.
#pragma once

#include <string>

// Starts a case; the checks that follow count towards it.
void BeginCase(const char *name);
// A case that cannot run here, reported with the reason instead of counted as passed.
void SkipCase(const char *name, const std::string &reason);
// Records one check; a failed one prints the case, the place and the message.
int Check(int ok, const char *file, int line, const std::string &message);
// Prints the summary and returns the exit code for main.
int FinishChecks();

std::string Printable(const std::string &bytes);

#define CHECK(cond) Check((cond) ? 1 : 0, __FILE__, __LINE__, #cond)
#define CHECK_MSG(cond, message) Check((cond) ? 1 : 0, __FILE__, __LINE__, (message))
#define CHECK_BYTES(actual, expected)                                                              \
    Check((actual) == (expected), __FILE__, __LINE__,                                              \
          "bytes differ: got " + Printable(actual) + ", want " + Printable(expected))
