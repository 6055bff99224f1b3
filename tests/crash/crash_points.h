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
    // Each point also once more with a simulated power loss at it: every
    // file the store writes (journals, the database, its write-ahead log)
    // loses what was not synced, names never synced vanish.
    bool PowerLoss = false;
    // Each point also this many more times with a seeded power loss: each
    // sector of each unsynced write survives or not at random, and so does
    // each unsynced truncation and name change.
    uint32_t PowerLossSeeds = 0;
    // Besides the points: this many runs each cut off by a power loss at a
    // random instant (a seeded step and a delay into it), strict and seeded
    // in turn.
    uint32_t RandomInstants = 0;
    // After each crash, every point once more in the middle of opening a
    // copy of the crashed store.
    bool ReopenCrashes = false;
    // One line per run: the point, the hit and the step it ended.
    bool Verbose = false;
};

// Runs the mode and prints its figure line ("crash points armed: <n>, hit:
// <n>, ..., problems found: <n>"). Returns the number of problems.
int RunCrashPoints(const CrashPointOptions& options);

// Runs "rpstore verify" on the VM of the store at `path`; false with the
// tool's output in *pOutput when it finds a problem, or when the harness was
// built without the tool.
bool ToolVerifies(const std::string& path, const std::string& vmId, std::string* pOutput);
