// The write loop's own state and the rules by which EmitRun paces its writes to a reader that
// takes less than it is asked. Inline, so that the write loop stays one function as it runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

// What the write loop keeps from one write to the next, for the rest of the export. It is the
// core's own: a caller zero-initialises it with the rest of the sink and never touches it.
struct ExportPace {
    // Set by the first failed write; nothing is written after it.
    int failed;
    // 0 until a write is refused as too large; from then on the largest count asked.
    uint32_t largest;
    // 0 until a write takes nothing; from then on the most a write is asked for, until it has
    // grown back to the full count. The rest is how it follows the reader (see EmitRun).
    uint32_t pace;
    uint32_t fits;       // the most one write has taken; 0 before any
    uint32_t patience;   // writes of `pace` to go through before it is doubled; 0 counts as 1
    uint32_t streak;     // writes of `pace` that went through since it last changed
    uint32_t waits;      // waits since a write last took anything
    uint32_t resumePace; // the pace before a doubling or a sounding, to go back to
    uint8_t probing;     // `pace` was just doubled and has not been tried yet
    uint8_t sounding;    // halving below `fits` after long waits, to find the room there is
    uint8_t takesParts;  // a write has taken part of its count: the target takes what fits
};

// The most writes of the pace that go through before a doubled pace is tried again.
#define MOST_PATIENCE 64u

// The largest power of two below `count`, which is 2 or more: the next count of a search for
// the room, in counts that tile a block.
static inline uint32_t BelowPowerOfTwo(uint32_t count)
{
    return 1u << (31 - __builtin_clz(count - 1));
}

// Whether the room is sounded after this many waits in a row: after 64, 128 and 256, then
// after every 256. Not sooner, for a reader held up for a moment may have read part of the
// pipe, and a sounding then makes the count that follows as small as that part; and not
// often, so that a reader paused for long costs a few writes a second.
static inline int SoundAfter(uint32_t waits)
{
    return waits >= 64 && (waits % 256 == 0 || (waits & (waits - 1)) == 0);
}

// A write of `ask` took nothing. A count above the pace a probe doubled goes back to that pace
// at once. A count no write has taken yet, asked before any wait, or one of a sounding: the
// room is smaller than the count, so a smaller one is asked at once. Otherwise the output is
// full: wait for the reader and ask the same again, until it goes through or the room is
// sounded. Returns 1 when the output is full: the caller then waits for the reader, with
// `waits` counted, and calls AfterWait.
static inline int TookNothing(ExportPace *pacing, uint32_t ask)
{
    pacing->streak = 0;
    if (pacing->probing && ask > pacing->resumePace) {
        uint32_t patience = pacing->patience != 0 ? pacing->patience : 1;
        pacing->patience = patience < MOST_PATIENCE ? patience * 2 : MOST_PATIENCE;
        pacing->probing = 0;
        pacing->pace = pacing->resumePace;
        return 0;
    }
    int unknown = ask > pacing->fits && !pacing->takesParts && pacing->waits == 0;
    if (ask > 1 && (unknown || pacing->sounding)) {
        pacing->pace = BelowPowerOfTwo(ask);
        return 0;
    }
    // The output is full, which says nothing about the room its reader leaves once it has
    // read: a sounding that got down to one byte, or a doubled pace not yet tried, go back to
    // the pace before them.
    if (pacing->sounding || pacing->probing)
        pacing->pace = pacing->resumePace;
    else if (pacing->fits == 0)
        pacing->pace = 0;
    pacing->sounding = 0;
    pacing->probing = 0;
    pacing->waits = pacing->waits < 0xFFFFFFFFu ? pacing->waits + 1 : pacing->waits;
    return 1;
}

// The reader was waited for after a write of `ask` took nothing.
static inline void AfterWait(ExportPace *pacing, uint32_t ask)
{
    // A target that takes what fits takes any room there is: only one that takes writes whole
    // can leave room that the count never fits.
    if (ask > 1 && !pacing->takesParts && SoundAfter(pacing->waits)) {
        pacing->sounding = 1;
        pacing->resumePace = pacing->pace;
    }
}

// A write of `ask` went through whole after waits or with a pace (`fits` is already counted).
// A count above the pace a probe doubled says the probe went through; only a write of the
// whole pace says that the pace fits.
static inline void WentThrough(ExportPace *pacing, uint32_t ask, uint32_t most)
{
    // A count a sounding found is doubled again from the next write on, back to the pace the
    // pipe took before if the room it found was a passing one.
    if (pacing->sounding) {
        pacing->sounding = 0;
        pacing->patience = 1;
        pacing->streak = 0;
    }
    pacing->waits = 0;
    if (pacing->probing && ask > pacing->resumePace) {
        pacing->probing = 0;
        pacing->patience = 1;
    }
    if (pacing->pace == 0 || ask != pacing->pace)
        return;
    uint32_t patience = pacing->patience != 0 ? pacing->patience : 1;
    if (++pacing->streak < patience)
        return;
    pacing->streak = 0;
    // A doubled pace that reaches the full count is dropped; the full count is tried as any
    // count larger than those taken so far is.
    pacing->probing = pacing->pace < most / 2;
    pacing->resumePace = pacing->pace;
    pacing->pace = pacing->probing ? pacing->pace * 2 : 0;
}

// A write took part of its count, all the room there was: such a target takes what fits, so
// no count needs to be looked for, and a write that takes nothing finds it full.
static inline void TookPart(ExportPace *pacing, uint32_t written)
{
    pacing->waits = 0;
    pacing->sounding = 0;
    pacing->probing = 0;
    pacing->takesParts = 1;
    pacing->pace = 0;
    if (written > pacing->fits)
        pacing->fits = written;
}
