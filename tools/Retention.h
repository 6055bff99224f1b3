// The retention calls the commands make on a VM store: pruning the oldest
// RPs and waiting for background merges to end.
#pragma once

#include <cstdint>
#include <string>

#include "ZOZ/RpStore/VmRpStore.h"

namespace rpstool {

// Deletes the RPs from the oldest up to and including the RP seqNum, whose
// successor then starts the history. The RP must exist and must not be the
// newest (failures name `option`).
void PruneChanges(CVmRpStore* vm, uint64_t seqNum, const std::string& option);
// Returns when the user agreed to `what` (which deletes RPs that cannot be
// had back): at once with `yes` (--yes); otherwise by typing "yes" when
// standard input is a terminal. Anything else is a failure naming --yes.
void RequireConfirmation(bool yes, const std::string& what);
// True when the library merges RPs in the background.
bool CanMerge();
// Returns once no merge is scheduled or running on the VM store.
void WaitForMerges(CVmRpStore* vm);

}  // namespace rpstool
