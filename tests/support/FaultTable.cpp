/*
 * Turns the file operations a scenario makes into a list of faults to inject when it runs again.
 * CountFileCalls does the dry run, MakeFaultCases takes its counts with the same operations, and
 * FaultCase::Arm sets up one case before a rerun. Occurrences count from 1 and mean the same call
 * only if the scenario and the filter stay the same between runs.
 */
#include "support/FaultTable.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace rpstest {

const char* FaultOpName(LmFileOp op)
{
    switch (op) {
    case LMFOP_OPEN: return "open";
    case LMFOP_WRITE: return "write";
    case LMFOP_SHORT_WRITE: return "short write";
    case LMFOP_READ: return "read";
    case LMFOP_SEEK: return "seek";
    case LMFOP_TRUNCATE: return "truncate";
    case LMFOP_FLUSH: return "flush";
    case LMFOP_CLOSE: return "close";
    case LMFOP_DELETE: return "unlink";
    case LMFOP_STAT: return "stat";
    default: return "?";
    }
}

std::string FaultCase::Name() const
{
    std::string name = std::string(FaultOpName(Op)) + " #" + std::to_string(Occurrence);
    // A short write reports no errno, so its name leaves the error out. An Err outside the three
    // tested values reads as EIO.
    if (Op != LMFOP_SHORT_WRITE)
        name += std::string(" ") + (Err == ENOSPC ? "ENOSPC" : Err == EACCES ? "EACCES" : Err == EMFILE ? "EMFILE" : "EIO");
    if (Persistent)
        name += " and after";
    return name;
}

void FaultCase::Arm(const std::string& filter) const
{
    // A limit of 1 fails one call; 0 sets no limit, as the counting run also relies on.
    CLmFaultInjector::Arm(Op, Err, Occurrence, Persistent ? 0 : 1, filter);
}

std::vector<uint64_t> CountFileCalls(const std::function<void()>& scenario, const std::vector<LmFileOp>& ops,
                                     const std::string& filter)
{
    // An armed fault whose error is 0 fails nothing, but every matching call
    // counts as fired.
    CLmFaultInjector::DisarmAll();
    for (LmFileOp op : ops)
        CLmFaultInjector::Arm(op, 0, 1, 0, filter);
    scenario();
    // There is a slot for every operation, so MakeFaultCases can index by LmFileOp and reads 0 for
    // one that was not counted.
    std::vector<uint64_t> calls(LMFOP_COUNT, 0);
    for (LmFileOp op : ops)
        calls[op] = CLmFaultInjector::Fired(op);
    CLmFaultInjector::DisarmAll();
    return calls;
}

std::vector<FaultCase> MakeFaultCases(const std::vector<uint64_t>& calls, const std::vector<LmFileOp>& ops,
                                      size_t maxPerOp)
{
    std::vector<FaultCase> cases;
    for (LmFileOp op : ops) {
        const uint64_t total = calls[op];
        if (total == 0)
            continue;
        // The set sorts the picks and merges equal ones.
        std::set<uint64_t> occurrences;
        if (maxPerOp == 0 || total <= maxPerOp) {
            for (uint64_t i = 1; i <= total; ++i)
                occurrences.insert(i);
        } else {
            // With total 100 and maxPerOp 8, head is 4: occurrences 1 to 4, then 100, then 28, 52
            // and 76 from the spread.
            const size_t head = maxPerOp / 2;
            for (uint64_t i = 1; i <= head; ++i)
                occurrences.insert(i);
            occurrences.insert(total);
            // maxPerOp is at least 1 here, so this cannot wrap; at 1 only the last occurrence is
            // taken.
            const size_t spread = maxPerOp - head - 1;
            for (size_t k = 1; k <= spread; ++k)
                occurrences.insert(head + (total - head) * k / (spread + 1));
        }
        std::vector<int> errors;
        switch (op) {
        case LMFOP_WRITE:
        case LMFOP_FLUSH: errors = {EIO, ENOSPC}; break;
        case LMFOP_SHORT_WRITE: errors = {EIO}; break;
        case LMFOP_OPEN: errors = {EMFILE}; break;
        case LMFOP_DELETE: errors = {EACCES}; break;
        default: errors = {EIO}; break;
        }
        for (uint64_t occurrence : occurrences)
            for (int err : errors) {
                FaultCase c;
                c.Op = op;
                c.Occurrence = static_cast<uint32_t>(occurrence);
                c.Err = err;
                cases.push_back(c);
            }
        if (op == LMFOP_WRITE || op == LMFOP_FLUSH) {
            // A disk that stays broken.
            for (uint64_t occurrence : {static_cast<uint64_t>(1), (total + 1) / 2}) {
                FaultCase c;
                c.Op = op;
                c.Occurrence = static_cast<uint32_t>(occurrence);
                c.Err = EIO;
                c.Persistent = true;
                cases.push_back(c);
            }
        }
    }
    return cases;
}

size_t FaultCasesPerOp(size_t defaultPerOp)
{
    const char* value = std::getenv("RPSTORE_FAULT_CASES");
    if (value == nullptr || *value == '\0')
        return defaultPerOp;
    if (std::strcmp(value, "all") == 0)
        return 0;
    // Text with no leading number parses as 0, which also means every occurrence.
    return static_cast<size_t>(std::strtoul(value, nullptr, 10));
}

}  // namespace rpstest
