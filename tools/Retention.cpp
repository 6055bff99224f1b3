#include "tools/Retention.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <list>
#include <thread>
#include <type_traits>
#include <utility>

#include "ZOZ/RpStore/Status.h"
#include "tools/Os.h"
#include "tools/Session.h"
#include "tools/ToolError.h"

namespace rpstool {

namespace {

// Library builds differ in how much of the retention family they offer: a
// VM store without pruneChanges is pruned here through its chain calls, and
// one without isMergeRunning has no background merge at all.
template <typename T, typename = void>
struct HasPruneChanges : std::false_type {
};
template <typename T>
struct HasPruneChanges<T, std::void_t<decltype(std::declval<T&>().pruneChanges(uint64_t()))>> : std::true_type {
};

template <typename T, typename = void>
struct HasIsMergeRunning : std::false_type {
};
template <typename T>
struct HasIsMergeRunning<T, std::void_t<decltype(std::declval<T&>().isMergeRunning())>> : std::true_type {
};

template <typename T>
void Prune(T* vm, uint64_t seqNum, const std::string& option)
{
    if constexpr (HasPruneChanges<T>::value) {
        CLmError result = vm->pruneChanges(seqNum);
        if (result.IsError()) {
            if (ErrorCode(result) == RPS_BUSY)
                ThrowFailure(option + ": the VM is busy (a change reader or maintenance call is active)");
            ThrowFailure(option + ": cannot prune: " + ErrorText(result));
        }
    } else {
        // Oldest first, as the library deletes: each deletion cuts the
        // level's journal up to the deleted RP's end marker.
        for (;;) {
            boost::shared_ptr<CRecoveryPoint> oldest = vm->GetOldestRp();
            if (!oldest || oldest->GetSeqNum() > seqNum)
                break;
            CStatus status = vm->DeleteRp(oldest);
            if (!status.Ok())
                ThrowFailure(option + ": cannot delete RP " + std::to_string(oldest->GetSeqNum()) + ": " +
                             RpsCodeName(status.GetCode()));
        }
    }
}

template <typename T>
bool MergeRunning(T* vm)
{
    if constexpr (HasIsMergeRunning<T>::value)
        return vm->isMergeRunning();
    else
        return false;
}

}  // namespace

void PruneChanges(CVmRpStore* vm, uint64_t seqNum, const std::string& option)
{
    const std::list<CVmRpStore::RP> rps = ListRps(vm);
    FindRp(vm, seqNum, option);
    if (rps.back().SeqNum == seqNum)
        ThrowFailure(option + ": RP " + std::to_string(seqNum) + " is the newest RP; pruning always keeps it");
    Prune(vm, seqNum, option);
}

void RequireConfirmation(bool yes, const std::string& what)
{
    if (yes)
        return;
    if (!StdinIsTerminal())
        ThrowFailure(what + " cannot be undone: give --yes to go on");
    std::fprintf(stderr, "%s cannot be undone. Type yes to go on: ", what.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer) || answer != "yes")
        ThrowFailure(what + ": not confirmed (give --yes to go on without asking)");
}

bool CanMerge()
{
    return HasIsMergeRunning<CVmRpStore>::value;
}

void WaitForMerges(CVmRpStore* vm)
{
    // The library offers no wait for the end of a merge; it runs on the
    // store manager's pool and is watched here.
    while (MergeRunning(vm))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace rpstool
