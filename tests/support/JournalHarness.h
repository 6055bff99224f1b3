// A journal over fresh level directories, with the configuration and the
// lock manager it needs, and helpers that append and read back entries with
// recognizable payloads.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/RegKey.h"
#include "support/TestSupport.h"

namespace rpstest {

class JournalHarness {
public:
    // `zozKeys` are "Key = Value" lines for section ZOZ.
    explicit JournalHarness(size_t dirCount = 1, const std::string& zozKeys = std::string())
        : Config("[ZOZ]\n" + zozKeys + "\n"), Lookup("VM-1")
    {
        CLockManager::Initialize();
        CLmFaultInjector::DisarmAll();
        for (size_t i = 0; i < dirCount; ++i) {
            std::string dir = Root / ("Level_00_" + std::to_string(i));
            std::filesystem::create_directories(dir);
            Dirs.push_back(dir);
        }
    }
    ~JournalHarness() { CLmFaultInjector::DisarmAll(); }

    // A new, initialized journal over the directories (not created or opened),
    // told the committed end when one is given.
    std::unique_ptr<CJournal> Make(CCounters* counters = nullptr, const CJournalPosition& committedEnd = CJournalPosition())
    {
        std::unique_ptr<CJournal> journal(new CJournal());
        CJournal::InitArgs args;
        args.pCounters = counters;
        args.Dirs = Dirs;
        args.pRegKeys = &Lookup;
        args.CommittedEnd = committedEnd;
        journal->Initialize(args);  // always succeeds
        return journal;
    }

    std::string Path(size_t dir, uint64_t id) const { return Dirs[dir] + "/" + CJournal::GetFileName(id); }

    // Ids of the journal files on disk in one directory, ascending.
    std::vector<uint64_t> IdsOnDisk(size_t dir) const
    {
        std::vector<uint64_t> ids;
        for (const auto& entry : std::filesystem::directory_iterator(Dirs[dir])) {
            std::string name = entry.path().filename().string();
            if (name.rfind("Journal.", 0) == 0)
                ids.push_back(std::stoull(name.substr(8)));
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    TempDir Root;
    ScopedConfig Config;
    CRegKeyLookup Lookup;
    std::vector<std::string> Dirs;
};

// A payload whose bytes depend on the seed and their index.
inline std::vector<uint8_t> Payload(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

// Appends one entry of that kind with Payload(size, seed); the status is
// returned and the position stored in *pos.
inline CStatus Append(CJournal& journal, uint32_t type, uint32_t size, uint32_t seed, CJournalPosition* pos)
{
    std::vector<uint8_t> data = Payload(size, seed);
    CJournal::IoVec range = {data.data(), size};
    return journal.Write(type, size ? &range : nullptr, size ? 1 : 0, pos);
}

// Appends an EndRp entry for the recovery point.
inline CStatus AppendEndRp(CJournal& journal, uint64_t rpId, uint64_t seqNum, CJournalPosition* pos)
{
    CJournal::EndRp marker;
    memset(&marker, 0, sizeof(marker));
    marker.RpId = rpId;
    marker.PrevSeqNum = seqNum - 1;
    marker.SeqNum = seqNum;
    marker.Time = 1000 + seqNum;
    marker.Interval = 60;
    marker.IsCheckPt = 1;
    marker.HostToNetwork();
    CJournal::IoVec range = {&marker, sizeof(marker)};
    return journal.Write(JE_END_RP, &range, 1, pos);
}

// Reads the whole entry at the position.
inline CStatus ReadEntry(CJournal& journal, const CJournalPosition& pos, uint32_t* type, std::vector<uint8_t>* data)
{
    uint32_t length = 0;
    CStatus status = journal.Read(pos, type, &length, nullptr, 0);
    if (status.GetCode() != RPS_BUFFER_TOO_SMALL && !status.Ok())
        return status;
    data->assign(length, 0);
    CJournal::IoVec range = {data->data(), length};
    return journal.Read(pos, type, &length, length ? &range : nullptr, length ? 1 : 0);
}

}  // namespace rpstest
