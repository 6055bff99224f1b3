// Tables of injected file faults, generated from a dry run of the scenario
// they are meant for: which file operations the scenario makes on the paths
// of interest and how often, crossed with the errors each operation can
// meet. Every case names one operation, the occurrence of it that fails, the
// error, and whether every later occurrence fails too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZOZ/Platform/LmFile.h"

namespace rpstest {

struct FaultCase {
    LmFileOp Op = LMFOP_WRITE;
    uint32_t Occurrence = 1;   // 1: the first matching call
    int Err = 0;               // errno given back (a short write reports none)
    bool Persistent = false;   // every matching call from the occurrence on fails
    std::string Name() const;
    // Arms the injector for this case on paths containing `filter`.
    void Arm(const std::string& filter) const;
};

// The name of a file operation ("write", "flush", ...).
const char* FaultOpName(LmFileOp op);

// Runs `scenario` once with every operation of `ops` counted on paths
// containing `filter` (nothing fails), and returns how often each was called,
// indexed by LmFileOp.
std::vector<uint64_t> CountFileCalls(const std::function<void()>& scenario, const std::vector<LmFileOp>& ops,
                                     const std::string& filter);

// The cases for the counted calls: for each operation, its occurrences (all
// of them when there are at most `maxPerOp`, else the first ones, the last
// one and evenly spaced ones between, `maxPerOp` in all; 0 means all) with
// each error the operation can meet, and a persistent failure from the first
// and from the middle occurrence for writes and flushes.
std::vector<FaultCase> MakeFaultCases(const std::vector<uint64_t>& calls, const std::vector<LmFileOp>& ops,
                                      size_t maxPerOp);

// How many occurrences per operation the tables of this run take: the
// environment variable RPSTORE_FAULT_CASES ("all" for every occurrence, or a
// number), else `defaultPerOp`.
size_t FaultCasesPerOp(size_t defaultPerOp);

}  // namespace rpstest
