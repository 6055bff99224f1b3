// rpstore verify: reads every RP of every disk, checks every journal entry's
// checksums, compares what the database says about each RP (its end
// markers, the sectors of its clusters) with what the journals hold, and
// runs SQLite's integrity check on the database. The VM is opened
// read-only, so verify runs beside a replication service writing it: it
// checks the RPs committed at its open, and the journals up to where they
// end; behind that only while no writer holds the VM, since a writer's own
// appending lies there (and its open checked what it found there).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "ZOZ/RpStore/Status.h"
#include "tools/Commands.h"
#include "tools/DiskTable.h"
#include "tools/Format.h"
#include "tools/JournalScan.h"
#include "tools/Os.h"
#include "tools/Progress.h"
#include "tools/Os.h"
#include "tools/Reading.h"
#include "tools/Session.h"
#include "tools/ToolError.h"

namespace rpstool {

namespace fs = std::filesystem;

namespace {

const uint32_t kReadExtent = 1u << 20;
// Cluster numbers beyond this (a 512 KiB cluster: beyond 32 PiB of disk) are
// not compared sector by sector.
const uint64_t kMaxClusterNumber = 1ull << 36;

// The 16 bytes a cluster entry holds for a GUID disk id (text order), or
// empty for an id that is not a GUID.
std::string GuidBytes(const std::string& id)
{
    std::string hex;
    for (char c : id)
        if (c != '-')
            hex += c;
    if (hex.size() != 32 || id.size() != 36)
        return std::string();
    std::string bytes;
    for (size_t i = 0; i < 32; i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &value) != 1)
            return std::string();
        bytes += static_cast<char>(value);
    }
    return bytes;
}

std::string RpText(uint64_t seqNum)
{
    return "RP " + std::to_string(seqNum);
}

std::string PosText(const CJournalPosition& pos)
{
    char text[48];
    std::snprintf(text, sizeof(text), "[%llu - %x]", static_cast<unsigned long long>(pos.Id), pos.Offset);
    return text;
}

struct SVerifyTotals {
    uint64_t Rps = 0;
    uint64_t BytesRead = 0;
    uint64_t Files = 0;
    uint64_t JournalBytes = 0;
    uint64_t Entries = 0;
};

// The RP's markers in its level's journal agree with its record.
void CheckMarkers(const CVmRpStore::RP& summary, CRecoveryPoint* rp, const SLevelScan& scan,
                  std::vector<SProblem>* pProblems)
{
    const std::string where = RpText(summary.SeqNum) + " (id " + std::to_string(rp->GetId()) + ", level " +
                              std::to_string(rp->GetLevel()) + ")";
    const CJournalPosition start = rp->GetJrnlStart();
    auto begin = scan.BeginRps.find(JournalPos(start.Id, start.Offset));
    if (begin == scan.BeginRps.end())
        pProblems->push_back({where, "no BeginRp entry at its start " + PosText(start)});
    else if (begin->second != rp->GetId())
        pProblems->push_back(
            {where, "the BeginRp entry at " + PosText(start) + " belongs to RP id " + std::to_string(begin->second)});
    const CJournalPosition endPos = rp->GetJrnlEnd();
    auto end = scan.EndRps.find(JournalPos(endPos.Id, endPos.Offset));
    if (end == scan.EndRps.end()) {
        pProblems->push_back({where, "no EndRp entry at its end " + PosText(endPos)});
        return;
    }
    const SEndRpEntry& marker = end->second;
    if (marker.RpId != rp->GetId() || marker.SeqNum != summary.SeqNum || marker.PrevSeqNum != rp->GetPrevSeqNum() ||
        marker.Time != summary.Time || marker.IsCheckPt)
        pProblems->push_back(
            {where, "the EndRp entry at " + PosText(endPos) + " says RP id " + std::to_string(marker.RpId) +
                        ", sequence numbers " + std::to_string(marker.PrevSeqNum) + ".." +
                        std::to_string(marker.SeqNum) + ", time " + std::to_string(marker.Time) +
                        (marker.IsCheckPt ? ", checkpoint" : "") + "; the database says id " +
                        std::to_string(rp->GetId()) + ", " + std::to_string(rp->GetPrevSeqNum()) + ".." +
                        std::to_string(summary.SeqNum) + ", time " + std::to_string(summary.Time)});
}

// The sectors the database gives the RP on a disk are the sectors of the
// newest versions of the RP's clusters in the journal.
void CheckSectors(const CVmRpStore::RP& summary, CRecoveryPoint* rp, const SDiskEntry& disk,
                  const SChangeBits& database, const SLevelScan& scan, std::vector<SProblem>* pProblems)
{
    const std::string diskBytes = GuidBytes(disk.Id);
    if (diskBytes.empty())
        return;  // entries of ids that are not GUIDs carry no id to compare
    // The journal's view as a bitmap beside the database's, one bit per
    // sector of the disk as far as the database's reaches: a sector the
    // journal names beyond it differs without being stored, so that no
    // number from a journal entry sizes memory.
    std::vector<bool> journalSectors(database.NumBits, false);
    uint64_t beyond = 0;
    uint64_t firstBeyond = UINT64_MAX;
    auto it = scan.Clusters.lower_bound(ClusterKey(rp->GetId(), diskBytes, 0));
    for (; it != scan.Clusters.end() && std::get<0>(it->first) == rp->GetId() && std::get<1>(it->first) == diskBytes;
         ++it) {
        const SClusterVersion& version = it->second;
        if (std::get<2>(it->first) > kMaxClusterNumber) {
            pProblems->push_back(
                {RpText(summary.SeqNum) + " disk " + disk.Label(),
                 "a cluster header in the journal names cluster " + std::to_string(std::get<2>(it->first))});
            continue;
        }
        // At most 2^36 clusters of at most 3712 sectors: no overflow.
        const uint64_t first = std::get<2>(it->first) * version.SectorsPerCluster;
        for (uint32_t i = 0; i < version.SectorsPerCluster; ++i) {
            if (!(version.SectorBitmap[i / 8] & (0x80u >> (i % 8))))
                continue;
            if (first + i < journalSectors.size()) {
                journalSectors[first + i] = true;
            } else {
                ++beyond;
                firstBeyond = std::min(firstBeyond, first + i);
            }
        }
    }
    uint64_t differing = 0;
    uint64_t firstDiffering = 0;
    for (uint64_t sector = 0; sector < journalSectors.size(); ++sector)
        if (journalSectors[sector] != database.Test(sector)) {
            if (differing++ == 0)
                firstDiffering = sector;
        }
    if (beyond != 0 && differing == 0)
        firstDiffering = firstBeyond;
    differing += beyond;
    if (differing)
        pProblems->push_back({RpText(summary.SeqNum) + " disk " + disk.Label(),
                              "the database and the journal disagree on " + std::to_string(differing) +
                                  " sectors, the first at byte " + std::to_string(firstDiffering * disk.SectorSize)});
}

// Each cluster record of the RP names the newest version of its cluster in
// the journal: a record that names an older one (whose sectors may be the
// same) reads data the RP overwrote.
void CheckPositions(const CVmRpStore::RP& summary, CRecoveryPoint* rp, CVmRpStoreDb* db, const SLevelScan& scan,
                    std::vector<SProblem>* pProblems)
{
    if (db == nullptr)
        return;
    CVmRpStoreDb::CStatement statement;
    CClusterRecord record;
    uint64_t differing = 0;
    std::string first;
    CStatus status = db->GetFirst(statement, rp->GetId(), &record);
    for (; status.Ok(); status = db->GetNext(statement, &record)) {
        const std::string diskBytes = GuidBytes(record.DiskId);
        if (diskBytes.empty() || !record.JrnlPos.IsValid())
            continue;
        auto version = scan.Clusters.find(ClusterKey(rp->GetId(), diskBytes, record.Id));
        if (version == scan.Clusters.end())
            continue;  // no version at all: the sector comparison reports it
        if (version->second.Pos != JournalPos(record.JrnlPos.Id, record.JrnlPos.Offset) && differing++ == 0)
            first = "cluster " + std::to_string(record.Id) + " of disk " + record.DiskId + " at " +
                    PosText(record.JrnlPos) + ", its newest version at " +
                    PosText(CJournalPosition(version->second.Pos.first, version->second.Pos.second));
    }
    if (status.GetCode() != RPS_NO_MORE)
        pProblems->push_back({RpText(summary.SeqNum), std::string("cannot list its cluster records: ") +
                                                          RpsCodeName(status.GetCode())});
    if (differing != 0)
        pProblems->push_back({RpText(summary.SeqNum), std::to_string(differing) +
                                                          " cluster records name another version than the newest in "
                                                          "the journal, the first " + first});
}

// What a problem of the database's integrity check means for the RPs.
// Every read goes through cluster records, and the image of an RP reads
// through the RPs before it; the RP list comes from table RecoveryPoints.
// Anything else (the disks, the properties, pages of no known table) may
// touch any RP.
std::string IntegrityScope(const CDbIntegrityProblem& problem, const std::list<CVmRpStore::RP>& rps,
                           const std::map<uint64_t, uint64_t>& seqOfRpId)
{
    if (problem.Table == "Clusters") {
        if (!problem.HasRpId)
            return "every RP is affected (all reads go through the cluster records)";
        auto seq = seqOfRpId.find(problem.RpId);
        if (seq == seqOfRpId.end())
            return "a cluster record of RP id " + std::to_string(problem.RpId) +
                   ", which no listed RP has; all RPs may be affected";
        const bool newest = !rps.empty() && rps.back().SeqNum == seq->second;
        return RpText(seq->second) + " is affected" +
               (newest ? std::string() : std::string(", and so are the images of the RPs after it"));
    }
    if (problem.Table == "RecoveryPoints")
        return "the list of RPs is affected: all RPs may be affected";
    if (!problem.Table.empty())
        return "table " + problem.Table + ": all RPs may be affected";
    return "all RPs may be affected";
}

// Runs the integrity check of the database; each problem it reports is one
// of verify's, with the RPs it affects among the listed ones.
void CheckIntegrity(CVmRpStoreDb* db, const std::list<CVmRpStore::RP>& rps,
                    const std::map<uint64_t, uint64_t>& seqOfRpId, std::vector<SProblem>* pProblems)
{
    const fs::path path(db->GetPath());
    const std::string where = (path.parent_path().filename() / path.filename()).string();
    std::vector<CDbIntegrityProblem> found;
    const CStatus status = db->CheckIntegrity(&found);
    if (!status.Ok()) {
        const std::string detail = status.GetMsg();
        pProblems->push_back({where, std::string("the integrity check cannot run: ") + RpsCodeName(status.GetCode()) +
                                         (detail.empty() ? std::string() : " (" + detail + ")") +
                                         "; all RPs may be affected"});
        return;
    }
    for (const CDbIntegrityProblem& problem : found)
        pProblems->push_back(
            {where, "integrity check: " + problem.Message + "; " + IntegrityScope(problem, rps, seqOfRpId)});
}

// A complete RP in a level's journal behind what the database's RPs reach
// (or, in a level without any RP in the database, above the newest
// sequence number it knows) that the database does not hold.
struct STailFinding {
    unsigned Level = 0;
    bool LevelHasRps = false;
    SEndRpEntry End;
    JournalPos Pos;
    uint64_t FollowedBy = 0;  // the RP whose entries follow it; 0: nothing of another RP
};

// The journals behind the RPs of the view, read while no writer holds the
// VM: a writer's open cuts what lies there, and with a writer running it is
// the writer's own appending. The complete RPs found there, by the rule
// the writer's open refuses the VM by: the newest such RP of each level,
// or the first one that has entries of another RP after it.
std::vector<STailFinding> ScanTails(const std::vector<std::string>& vmDirs, unsigned levelCount,
                                    const std::map<unsigned, JournalPos>& chainEnds,
                                    const std::map<unsigned, uint64_t>& newestIds, uint64_t knownSeqNum)
{
    std::vector<STailFinding> findings;
    for (unsigned level = 0;; ++level) {
        std::vector<std::string> levelDirs;
        for (const std::string& dir : vmDirs) {
            const fs::path levelDir = fs::path(dir) / CVmRpStore::GetLevelDir(level);
            std::error_code ec;
            if (fs::is_directory(levelDir, ec))
                levelDirs.push_back(levelDir.string());
        }
        if (levelDirs.empty() && level >= levelCount)
            break;
        std::vector<SProblem> listing;  // reported by the scan of the RPs' journals
        auto end = chainEnds.find(level);
        const bool hasRps = end != chainEnds.end();
        const std::vector<STailEntry> entries =
            ScanTail(ListJournalFiles(levelDirs, true, &listing), hasRps ? &end->second : nullptr);
        const uint64_t newestId = hasRps ? newestIds.at(level) : 0;
        STailFinding found;
        for (const STailEntry& entry : entries) {
            if (entry.Kind == 4)
                continue;  // cluster versions: the writer's open goes by the markers
            if (found.End.RpId != 0 && entry.RpId != found.End.RpId) {
                found.FollowedBy = entry.RpId;
                break;
            }
            const bool unknown = entry.Kind == 3 && !entry.End.IsCheckPt &&
                                 (hasRps ? entry.RpId > newestId : entry.End.SeqNum > knownSeqNum);
            if (unknown) {
                found.End = entry.End;
                found.Pos = entry.Pos;
            }
        }
        if (found.End.RpId != 0) {
            found.Level = level;
            found.LevelHasRps = hasRps;
            findings.push_back(found);
        }
    }
    return findings;
}

// What the findings mean, looked at in a view of the database opened after
// the scan: an RP that view holds was committed meanwhile, by a writer that
// came and went between the two looks at the lock.
void ReportTails(const std::vector<STailFinding>& findings, CVmRpStore* fresh, std::vector<SProblem>* pProblems)
{
    std::set<uint64_t> chain;
    for (const CVmRpStore::RP& summary : ListRps(fresh)) {
        boost::shared_ptr<CRecoveryPoint> rp = fresh->GetRp(summary.SeqNum);
        if (rp)
            chain.insert(rp->GetId());
    }
    CVmRpStoreDb* db = fresh->GetDb();
    for (const STailFinding& found : findings) {
        const uint64_t id = found.End.RpId;
        if (chain.count(id))
            continue;
        CRecoveryPointRecord record;
        record.Id = id;
        const CStatus recorded = db ? db->Get(&record) : CStatus(RPS_NOT_FOUND);
        if (recorded.Ok() && record.State == RP_STATE_COMMITTED)
            continue;  // a merge's source the view leaves out
        bool clusters = false;
        if (!recorded.Ok() && db != nullptr) {
            CVmRpStoreDb::CStatement statement;
            CClusterRecord cluster;
            const CStatus listed = db->GetFirst(statement, id, &cluster);
            clusters = listed.Ok() || listed.GetCode() == RPS_CORRUPT;
        }
        const std::string where = "Level " + std::to_string(found.Level) + " " +
                                  PosText(CJournalPosition(found.Pos.first, found.Pos.second));
        const std::string rp = "RP id " + std::to_string(id) + " (sequence numbers " +
                               std::to_string(found.End.PrevSeqNum) + ".." + std::to_string(found.End.SeqNum) + ")";
        const std::string place = found.LevelHasRps
                                      ? "complete in the journal behind the newest RP the database has on its level"
                                      : "complete in the journal of a level the database has no RP on, above the "
                                        "newest sequence number the database knows";
        const std::string lost = ": the database lost a committed RP, and a writing open refuses the VM";
        if (found.FollowedBy != 0)
            pProblems->push_back({where, rp + " is " + place + ", and entries of RP id " +
                                             std::to_string(found.FollowedBy) + " follow it" + lost});
        else if (!found.LevelHasRps && found.Level > 0)
            pProblems->push_back({where, rp + " is " + place + ", where only merges of RPs it knows write" + lost});
        else if (clusters)
            pProblems->push_back(
                {where, rp + " is " + place + "; the database holds its cluster records, not its record" + lost});
        else
            pProblems->push_back({where, rp + " is " + place +
                                             ", with nothing after it: either a cut that was interrupted before "
                                             "its record was committed, or an RP whose record the database lost; "
                                             "the next writing open drops it"});
    }
}

// The check of the open VM's database.
void CheckDatabase(CVmRpStore* vm, const std::list<CVmRpStore::RP>& rps, std::vector<SProblem>* pProblems)
{
    CVmRpStoreDb* db = vm->GetDb();
    if (db == nullptr)
        return;  // not for an open VM
    std::map<uint64_t, uint64_t> seqOfRpId;
    for (const CVmRpStore::RP& summary : rps) {
        boost::shared_ptr<CRecoveryPoint> rp = vm->GetRp(summary.SeqNum);
        if (rp)
            seqOfRpId[rp->GetId()] = summary.SeqNum;
    }
    CheckIntegrity(db, rps, seqOfRpId, pProblems);
}

// The check of the database of a VM that did not open (the open refuses a
// damaged index of a small table, say): the database alone, read-only and
// without the open's own check, so that each problem is named. No RP is
// listed then.
void CheckDatabaseFile(const fs::path& vmDir, std::vector<SProblem>* pProblems)
{
    std::error_code ec;
    if (!fs::exists(vmDir / CVmRpStoreDb::s_FileName, ec))
        return;
    CVmRpStoreDb db;
    CVmRpStoreDb::InitArgs args;
    args.Dir = vmDir.string();
    args.VmId = vmDir.filename().string();
    args.ReadOnly = true;
    args.NoTableCheck = true;
    CStatus status = db.Initialize(args);
    if (status.Ok())
        status = db.Open();
    if (!status.Ok())
        return;  // the open's own failure is the problem reported
    CheckIntegrity(&db, std::list<CVmRpStore::RP>(), std::map<uint64_t, uint64_t>(), pProblems);
    CStatus closed = db.Close();  // result ignored: it was only read
}

}  // namespace

int RunVerify(const SVmOptions& options)
{
    std::vector<SProblem> problems;
    // What verify could not check, and why: printed, not failures.
    std::vector<std::string> notes;
    bool tailChecked = false;
    SVerifyTotals totals;
    CSession session(options.Store, false, options.CacheMiB << 20);
    const fs::path vmDir = fs::path(options.Store) / options.Vm;

    boost::shared_ptr<CVmRpStore> vm;
    try {
        vm = session.OpenVmReadOnly(options.Vm);
    } catch (const CToolError& error) {
        // A VM that exists but does not open is a finding, and its journals
        // are still worth reading.
        const std::vector<std::string> vms = session.ListVms();
        if (std::find(vms.begin(), vms.end(), options.Vm) == vms.end())
            throw;
        problems.push_back({vmDir.string(), error.what()});
        CheckDatabaseFile(vmDir, &problems);
    }

    std::map<std::string, uint32_t> sectorSizes;
    std::vector<SDiskEntry> disks;
    if (vm) {
        const CDiskTable table(vm.get());
        for (const SDiskEntry& disk : table.Disks()) {
            if (!disk.Damage.empty())
                problems.push_back({"disk " + disk.Label(), "damaged: " + disk.Damage});
            // A disk that never held data is one the library does not have.
            if (!disk.InLibrary || !disk.Damage.empty())
                continue;
            disks.push_back(disk);
            const std::string bytes = GuidBytes(disk.Id);
            if (!bytes.empty())
                sectorSizes[bytes] = disk.SectorSize;
        }
    }

    // Where the newest RP of each level ends in its journal. The view holds
    // the RPs committed when it opened; a writer may be appending behind
    // them meanwhile, so the journals are read as far as these ends only.
    std::list<CVmRpStore::RP> rps;
    std::map<unsigned, JournalPos> chainEnds;
    std::map<unsigned, uint64_t> newestIds;
    if (vm) {
        rps = ListRps(vm.get());
        for (const CVmRpStore::RP& summary : rps) {
            boost::shared_ptr<CRecoveryPoint> rp = vm->GetRp(summary.SeqNum);
            if (!rp)
                continue;
            const JournalPos end(rp->GetJrnlEnd().Id, rp->GetJrnlEnd().Offset);
            auto known = chainEnds.find(rp->GetLevel());
            if (known == chainEnds.end() || known->second < end) {
                chainEnds[rp->GetLevel()] = end;
                newestIds[rp->GetLevel()] = rp->GetId();
            }
        }
    }

    // Every level folder on disk, whether or not the VM opened. The open
    // view holds every journal file it may read, also one that a writer
    // removed since (a merge, a prune): those are read through its
    // descriptors.
    std::map<unsigned, SLevelScan> levels;
    {
        std::vector<std::string> vmDirs = vm ? vm->GetVmDirs() : std::vector<std::string>{vmDir.string()};
        // A level without an RP in the view holds nothing to check against.
        const JournalPos nothing(0, 0);
        for (unsigned level = 0;; ++level) {
            std::vector<std::string> levelDirs;
            for (const std::string& dir : vmDirs) {
                const fs::path levelDir = fs::path(dir) / CVmRpStore::GetLevelDir(level);
                std::error_code ec;
                if (fs::is_directory(levelDir, ec))
                    levelDirs.push_back(levelDir.string());
            }
            if (levelDirs.empty() && (!vm || level >= vm->GetNumLevels()))
                break;
            const JournalPos* pEnd = nullptr;
            if (vm)
                pEnd = chainEnds.count(level) ? &chainEnds[level] : &nothing;
            SLevelScan scan =
                ScanLevel(ListJournalFiles(levelDirs, vm != nullptr, &problems), pEnd, sectorSizes, &problems);
            totals.Files += scan.Files;
            totals.JournalBytes += scan.Bytes;
            totals.Entries += scan.Entries;
            levels[level] = std::move(scan);
        }
    }

    if (vm) {
        CheckDatabase(vm.get(), rps, &problems);
        // Closing waits for readers: this one goes before the VM is closed.
        std::unique_ptr<CDiskReader> reader(new CDiskReader(vm));
        std::uint32_t sectorSize = 512;
        for (const SDiskEntry& disk : disks)
            sectorSize = std::max(sectorSize, disk.SectorSize);
        // The RP ids of the chain per level, and where each level's chain
        // starts in its journal.
        std::map<unsigned, std::set<uint64_t>> chainIds;
        std::map<unsigned, JournalPos> chainStart;
        CProgress progress("verifying VM " + options.Vm, rps.size(), StderrIsTerminal() && !options.Json, "RPs");
        uint64_t checked = 0;
        for (const CVmRpStore::RP& summary : rps) {
            progress.Show(checked++);
            boost::shared_ptr<CRecoveryPoint> rp = vm->GetRp(summary.SeqNum);
            if (!rp) {
                problems.push_back({RpText(summary.SeqNum), "listed but not found in the chain"});
                continue;
            }
            ++totals.Rps;
            const SLevelScan& scan = levels[rp->GetLevel()];
            CheckMarkers(summary, rp.get(), scan, &problems);
            CheckPositions(summary, rp.get(), vm->GetDb(), scan, &problems);
            chainIds[rp->GetLevel()].insert(rp->GetId());
            const JournalPos start(rp->GetJrnlStart().Id, rp->GetJrnlStart().Offset);
            auto known = chainStart.find(rp->GetLevel());
            if (known == chainStart.end() || start < known->second)
                chainStart[rp->GetLevel()] = start;

            // What the RP itself holds, sector by sector, against the
            // journal; then every changed extent read back through it.
            std::map<std::string, SChangeBits> sectors;
            std::map<std::string, SChangeBits> extents;
            try {
                sectors = reader->Changes(summary.SeqNum, summary.SeqNum, sectorSize, "RP");
                extents = reader->Changes(summary.SeqNum, summary.SeqNum, kReadExtent, "RP");
            } catch (const CToolError& error) {
                problems.push_back({RpText(summary.SeqNum), error.what()});
                continue;
            }
            std::vector<uint8_t> data(kReadExtent);
            for (const SDiskEntry& disk : disks) {
                if (sectors.count(disk.Id) && disk.SectorSize == sectorSize)
                    CheckSectors(summary, rp.get(), disk, sectors[disk.Id], scan, &problems);
                if (!extents.count(disk.Id))
                    continue;
                const SChangeBits& bits = extents[disk.Id];
                for (uint64_t extent = 0; extent < bits.NumBits; ++extent) {
                    if (!bits.Test(extent))
                        continue;
                    const uint32_t code = reader->Read(disk.Id, summary.SeqNum, summary.SeqNum, extent * kReadExtent,
                                                       data.data(), kReadExtent);
                    if (code != 0)
                        problems.push_back({RpText(summary.SeqNum) + " disk " + disk.Label() + " bytes " +
                                                std::to_string(extent * kReadExtent) + ".." +
                                                std::to_string((extent + 1) * kReadExtent),
                                            std::string("cannot be read: ") + RpsCodeName(code)});
                    else
                        totals.BytesRead += kReadExtent;
                }
            }
        }
        // Every final end marker from where a level's chain starts belongs
        // to an RP of the chain: anything else is an RP the database lost.
        for (const auto& level : levels) {
            auto start = chainStart.find(level.first);
            for (const auto& end : level.second.EndRps) {
                if (end.second.IsCheckPt)
                    continue;
                if (start == chainStart.end() || end.first < start->second)
                    continue;  // before the chain: left of the last cut, which removes whole files only
                if (!chainIds[level.first].count(end.second.RpId))
                    problems.push_back({"Level " + std::to_string(level.first) + " " +
                                            PosText(CJournalPosition(end.first.first, end.first.second)),
                                        "EndRp of RP id " + std::to_string(end.second.RpId) + " (sequence number " +
                                            std::to_string(end.second.SeqNum) + ") that the database does not have"});
            }
        }
        progress.Done(rps.size());
        reader.reset();

        // Behind each level's newest RP: while no writer holds the VM, what
        // lies there is what the next writer's open cuts, and a complete RP
        // there is one the database may have lost. The writer's lock is
        // looked at without taking it (a writer opening meanwhile must not
        // be turned away), before and after the scan; the findings are then
        // looked at in a view opened after the second look.
        const std::string lockPath = CVmRpStore::GetLockPath(vm->GetVmDirs().front());
        std::string why;
        const ELockState before = FileLockState(lockPath, &why);
        if (before == LOCK_HELD) {
            notes.push_back("the journals behind each level's newest RP were not checked: a writer holds the VM "
                            "(its open checked them)");
        } else if (before == LOCK_UNKNOWN) {
            notes.push_back("the journals behind each level's newest RP were not checked: cannot tell whether a "
                            "writer holds the VM (" + why + ")");
        } else {
            const std::vector<STailFinding> findings =
                ScanTails(vm->GetVmDirs(), vm->GetNumLevels(), chainEnds, newestIds, vm->GetLastSeqNum());
            const ELockState after = FileLockState(lockPath, &why);
            if (after != LOCK_FREE) {
                notes.push_back("the journals behind each level's newest RP were not checked: a writer took the VM "
                                "while they were read (its open checked them)");
            } else {
                tailChecked = true;
                if (!findings.empty()) {
                    boost::shared_ptr<CVmRpStore> fresh;
                    try {
                        fresh = session.OpenVmReadOnly(options.Vm);
                    } catch (const CToolError& error) {
                        // The first view answers: the findings are then
                        // those of the database as it was when verify began.
                        notes.push_back(std::string("a second view of the database did not open: ") + error.what());
                    }
                    ReportTails(findings, fresh ? fresh.get() : vm.get(), &problems);
                    if (fresh)
                        session.CloseVm(fresh);
                }
            }
        }
        session.CloseVm(vm);
    }

    if (options.Json) {
        nlohmann::json out = {{"vm", options.Vm},
                              {"ok", problems.empty()},
                              {"rps_verified", totals.Rps},
                              {"bytes_read", totals.BytesRead},
                              {"journal_files", totals.Files},
                              {"journal_bytes", totals.JournalBytes},
                              {"journal_entries", totals.Entries},
                              {"tail_checked", tailChecked},
                              {"notes", notes},
                              {"problems", nlohmann::json::array()}};
        for (const SProblem& problem : problems)
            out["problems"].push_back({{"location", problem.Location}, {"problem", problem.What}});
        PrintJson(out);
    } else {
        for (const SProblem& problem : problems)
            std::printf("problem: %s: %s\n", problem.Location.c_str(), problem.What.c_str());
        for (const std::string& note : notes)
            std::printf("note: %s\n", note.c_str());
        std::printf(
            "VM %s: %" PRIu64 " RPs read (%s), %" PRIu64 " journal files (%s, %" PRIu64 " entries) checked: %s\n",
            options.Vm.c_str(), totals.Rps, HumanSize(totals.BytesRead).c_str(), totals.Files,
            HumanSize(totals.JournalBytes).c_str(), totals.Entries,
            problems.empty()
                ? "no problems"
                : (std::to_string(problems.size()) + (problems.size() == 1 ? " problem" : " problems")).c_str());
    }
    return problems.empty() ? 0 : kExitFailure;
}

}  // namespace rpstool
