// The reversed walk's two builds, for processors with AVX2 and for every x86-64 processor
// (SSE2). They write exactly the same bytes in exactly the same writes; EmitReversed picks one.
#pragma once

#include "emit.h"

int EmitReversedSse2(ExportSink *sink, const unsigned char *view, uint64_t length,
                     unsigned char *gather);
int EmitReversedAvx2(ExportSink *sink, const unsigned char *view, uint64_t length,
                     unsigned char *gather);

// 1 when the processor has AVX2, and the POPCNT, LZCNT and BMI1 that its build also uses, and
// the system keeps its registers.
int CpuHasAvx2(void);
