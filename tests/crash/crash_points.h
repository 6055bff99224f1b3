// The crash-point mode of the crash harness: a deterministic workload that
// passes every named crash point, ended at each point in turn and checked
// after a reopen.
#pragma once

#include <cstdint>
#include <string>

struct CrashPointOptions {
    // Hit numbers per point: 1 arms each point at its first pass only; more
    // first count the passes of a whole run and spread the hits over them.
    uint32_t Hits = 1;
    // Only the points whose name contains this text (empty: every point).
    std::string Only;
    uint64_t Seed = 1;
    // Each point also once more with a simulated power loss at it: the
    // journal files cut back to what was flushed.
    bool PowerLoss = false;
    // After each crash, every point once more in the middle of opening a
    // copy of the crashed store.
    bool ReopenCrashes = false;
    // One line per run: the point, the hit and the step it ended.
    bool Verbose = false;
};

// Runs the mode and prints its figure line ("crash points armed: <n>, hit:
// <n>, ..., problems found: <n>"). Returns the number of problems.
int RunCrashPoints(const CrashPointOptions& options);
