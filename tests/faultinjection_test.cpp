// Injected file faults on the journal, cluster, recovery point and VM store
// paths.
//
// Each family runs one scenario of appends, commits, rolls, cuts and reads.
// Its table of cases is generated from a dry run that counts the scenario's
// file operations on journal files: every occurrence of every operation
// (sampled when there are many; RPSTORE_FAULT_CASES=all takes them all)
// fails once with each error it can meet (EIO, ENOSPC, a short write,
// failing fsync, close and unlink), and writes and flushes also fail for
// good. A case ends with a clean close or a crash (both with
// RPSTORE_FAULT_CASES set). Every case checks:
// - the status a failing step gives is one the layer gives for a failed file
//   operation, and a failed write or fsync is never reported as success;
// - after the faults are gone and the files are reopened (after a clean
//   close, or after a crash that keeps only what was made durable), every
//   acknowledged commit is there unaltered, nothing appears that was never
//   written, and the store takes new commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/RecoveryPoint.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/FaultTable.h"
#include "support/JournalHarness.h"
#include "support/RpTestOwner.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t KB = 1024;

// Status codes a step may give when a file operation under it failed.
bool IsFaultCode(uint32_t code)
{
    return code == RPS_OS_ERROR || code == RPS_INVALID_STATE || code == RPS_COMPLETED_WITH_ERRORS;
}

// Whether a fault of this operation, once fired, must surface as a failed
// step: lost data must never be acknowledged.
bool MustSurface(LmFileOp op)
{
    return op == LMFOP_WRITE || op == LMFOP_SHORT_WRITE || op == LMFOP_FLUSH;
}

// The status the first step to fail after the fault must give: the code of a
// failed file operation with the operation's error, or, for a failed close
// and for any failure inside a journal's close, the code of a close that
// finished with errors.
void ExpectedFirstFailure(const FaultCase& fault, const std::string& step, uint32_t* pCode, uint32_t* pOsCode)
{
    if (fault.Op == LMFOP_CLOSE || step == "close") {
        *pCode = RPS_COMPLETED_WITH_ERRORS;
        *pOsCode = 0;
    } else {
        *pCode = RPS_OS_ERROR;
        *pOsCode = fault.Op == LMFOP_SHORT_WRITE ? 0 : static_cast<uint32_t>(-fault.Err);
    }
}

// What the steps of one scenario run gave.
struct StepLog {
    std::vector<std::string> Bad;  // steps that failed with an unexpected status
    bool FiredUnsurfaced = false;  // a write or fsync failed and no step from then on said so

    // Runs one step: its status is looked at, and whether the armed fault
    // fired while it ran.
    template <typename F>
    bool Run(const char* name, const FaultCase* fault, F step)
    {
        uint64_t before = fault ? CLmFaultInjector::Fired(fault->Op) : 0;
        CStatus status = step();
        uint64_t after = fault ? CLmFaultInjector::Fired(fault->Op) : 0;
        if (after > before && m_FirstFiredStep < 0)
            m_FirstFiredStep = m_Steps;
        ++m_Steps;
        if (!status.Ok()) {
            m_LastFailedStep = m_Steps - 1;
            if (!IsFaultCode(status.GetCode()))
                Bad.push_back(std::string(name) + ": " + status.ToStr());
            if (fault && m_FirstFiredStep >= 0 && !m_bFirstFailureSeen) {
                m_bFirstFailureSeen = true;
                uint32_t code = 0;
                uint32_t osCode = 0;
                ExpectedFirstFailure(*fault, name, &code, &osCode);
                if (status.GetCode() != code || status.GetOsCode() != osCode)
                    Bad.push_back(std::string(name) + " (first failure): " + status.ToStr() + ", expected code " +
                                  std::to_string(code) + " with OS code " + std::to_string(osCode));
            }
        }
        return status.Ok();
    }
    // At the end of the faulty part: a fired write or fsync fault must have
    // failed its step or a later one.
    void Finish(const FaultCase* fault)
    {
        if (fault && MustSurface(fault->Op) && m_FirstFiredStep >= 0 && m_LastFailedStep < m_FirstFiredStep)
            FiredUnsurfaced = true;
    }

private:
    int m_Steps = 0;
    int m_FirstFiredStep = -1;
    int m_LastFailedStep = -1;
    bool m_bFirstFailureSeen = false;
};

// Each case ends both with a clean close and with a crash when every case is
// asked for (RPSTORE_FAULT_CASES set); otherwise the cases take turns.
bool BothEndings()
{
    const char* value = std::getenv("RPSTORE_FAULT_CASES");
    return value != nullptr && *value != '\0';
}

// Figures of one family, printed at its end for scripts/reliability.sh: the
// file operations its scenario makes and the faults injected into them.
void PrintFigures(const char* family, const std::vector<uint64_t>& calls, const std::vector<LmFileOp>& ops,
                  size_t cases, uint64_t fired)
{
    std::string counted;
    for (LmFileOp op : ops)
        counted += std::string(counted.empty() ? "" : ", ") + FaultOpName(op) + " " + std::to_string(calls[op]);
    std::printf("fault injection %s calls: %s\n", family, counted.c_str());
    std::printf("fault injection %s: %zu cases, %llu faults injected\n", family, cases,
                static_cast<unsigned long long>(fired));
}

}  // namespace

// ---------------------------------------------------------------------------
// Journal: appends of recovery point ranges across rolls, commits, cuts of
// failed ranges, close.

namespace {

struct JournalEntryWritten {
    uint32_t Type;
    std::vector<uint8_t> Payload;
};

struct JournalRun {
    // Every payload an append that returned success put at a position.
    std::map<CJournalPosition, std::vector<JournalEntryWritten>> Written;
    // The entries of each recovery point range whose commit succeeded.
    std::vector<std::vector<std::pair<CJournalPosition, JournalEntryWritten>>> Acknowledged;
    StepLog Steps;
    bool Created = false;
};

const char* const kJournalKeys = "RpStoreJournalMaxFileSizeMB = 1\nRpStoreJournalMaxPendingFlush = 2";

// Four recovery point ranges of 40 KiB to 600 KiB each: a BeginRp entry, three
// data entries and an EndRp entry, then a flush. A range whose steps fail is
// cut off again, as the owner of a failed recovery point does. The journal is
// then closed, or with `crash` dropped as a power loss would drop it.
void RunJournalScenario(JournalHarness& h, const FaultCase* fault, bool crash, JournalRun* run)
{
    if (crash)
        CLmCrashSimulator::Enable();
    std::unique_ptr<CJournal> journal = h.Make();
    run->Created = run->Steps.Run("create", fault, [&] { return journal->Create(); });
    for (uint32_t rp = 1; run->Created && rp <= 4; ++rp) {
        std::vector<std::pair<CJournalPosition, JournalEntryWritten>> entries;
        bool ok = true;
        auto append = [&](uint32_t type, std::vector<uint8_t> payload) {
            CJournalPosition pos;
            ok = run->Steps.Run("append", fault, [&] {
                CJournal::IoVec range = {payload.data(), static_cast<uint32_t>(payload.size())};
                return journal->Write(type, &range, 1, &pos);
            });
            if (ok) {
                JournalEntryWritten entry = {type, payload};
                run->Written[pos].push_back(entry);
                entries.emplace_back(pos, entry);
            }
        };
        CJournal::BeginRp begin = {};
        begin.RpId = rp;
        begin.HostToNetwork();
        append(JE_BEGIN_RP, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&begin),
                                                 reinterpret_cast<uint8_t*>(&begin) + sizeof(begin)));
        for (uint32_t i = 0; ok && i < 3; ++i)
            append(JE_CLUSTER_DATA, Payload((rp % 2 ? 400 : 13) * KB + i * 7, rp * 10 + i));
        if (ok) {
            CJournal::EndRp end = {};
            end.RpId = rp;
            end.SeqNum = rp * 10;
            end.HostToNetwork();
            append(JE_END_RP, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&end),
                                                   reinterpret_cast<uint8_t*>(&end) + sizeof(end)));
        }
        if (ok)
            ok = run->Steps.Run("flush", fault, [&] { return journal->Flush(); });
        if (ok) {
            run->Acknowledged.push_back(entries);
        } else if (!entries.empty()) {
            run->Steps.Run("cut", fault, [&] { return journal->TruncateRight(entries.front().first); });
        }
        if (rp == 2) {
            // A range that is dropped before its commit, as an uncommitted
            // recovery point is.
            CJournalPosition dropped;
            if (run->Steps.Run("append", fault, [&] { return Append(*journal, JE_BEGIN_RP, 40, 77, &dropped); })) {
                run->Written[dropped].push_back(JournalEntryWritten{JE_BEGIN_RP, Payload(40, 77)});
                run->Steps.Run("cut", fault, [&] { return journal->TruncateRight(dropped); });
            }
        }
        if (rp == 3 && !run->Acknowledged.empty()) {
            // The oldest range goes from the left, as the oldest recovery
            // point does: behind its end marker, in whole files.
            const CJournalPosition endMarker = run->Acknowledged.front().back().first;
            // A cut that failed may have removed files all the same (a file
            // whose close failed is still deleted): the range is no longer
            // required either way; what remains of it must still be right.
            run->Steps.Run("cut oldest", fault, [&] {
                return journal->TruncateLeft(journal->IncJrnlPos(endMarker, sizeof(CJournal::EndRp)));
            });
            run->Acknowledged.erase(run->Acknowledged.begin());
        }
    }
    run->Steps.Finish(fault);
    if (crash) {
        journal.reset();
        CLmCrashSimulator::SimulateCrash();
    } else if (run->Created) {
        run->Steps.Run("close", fault, [&] { return journal->Close(); });
    }
}

// The reopened journal: every entry reads back whole and is one that was
// written there, every acknowledged range is there unaltered, and new
// entries can be committed.
void CheckJournalAfter(JournalHarness& h, const JournalRun& run)
{
    std::unique_ptr<CJournal> journal = h.Make();
    CStatus status = journal->Open();
    // A journal whose first file never became durable is gone after a power
    // loss; then nothing may have been acknowledged.
    if (status.GetCode() == RPS_NOT_FOUND && run.Acknowledged.empty())
        return;
    ASSERT_TRUE(status.Ok()) << "reopen: " << status.ToStr();

    CJournalPosition end = journal->GetCurPos();
    CJournalPosition pos(journal->GetFirstFileId(), CJournal::FILE_HEADER_SIZE);
    for (int guard = 0; pos < end && guard < 10000; ++guard) {
        uint32_t type = 0;
        std::vector<uint8_t> payload;
        status = ReadEntry(*journal, pos, &type, &payload);
        ASSERT_TRUE(status.Ok()) << "entry [" << pos.Id << " - " << pos.Offset << "]: " << status.ToStr();
        if (type != JE_FILE_END) {
            auto written = run.Written.find(pos);
            ASSERT_TRUE(written != run.Written.end()) << "entry [" << pos.Id << " - " << pos.Offset
                                                      << "] was never written";
            bool known = false;
            for (const JournalEntryWritten& entry : written->second)
                known = known || (entry.Type == type && entry.Payload == payload);
            ASSERT_TRUE(known) << "entry [" << pos.Id << " - " << pos.Offset << "] holds other bytes";
        }
        pos = journal->IncJrnlPos(pos, static_cast<uint32_t>(payload.size()));
    }
    EXPECT_EQ(end, pos);
    for (const auto& range : run.Acknowledged)
        for (const auto& entry : range) {
            uint32_t type = 0;
            std::vector<uint8_t> payload;
            status = ReadEntry(*journal, entry.first, &type, &payload);
            ASSERT_TRUE(status.Ok()) << "acknowledged entry lost: " << status.ToStr();
            EXPECT_EQ(entry.second.Type, type);
            EXPECT_TRUE(entry.second.Payload == payload) << "acknowledged entry altered";
        }

    CJournalPosition next;
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 5000, 99, &next).Ok());
    ASSERT_TRUE(AppendEndRp(*journal, 99, 990, &next).Ok());
    ASSERT_TRUE(journal->Flush().Ok());
    EXPECT_TRUE(journal->Close().Ok());
}

const std::vector<LmFileOp> kJournalOps = {LMFOP_OPEN,  LMFOP_WRITE, LMFOP_SHORT_WRITE, LMFOP_READ, LMFOP_SEEK,
                                           LMFOP_TRUNCATE, LMFOP_FLUSH, LMFOP_CLOSE,      LMFOP_DELETE};

}  // namespace

TEST(FaultInjection, JournalKeepsEveryAcknowledgedCommit)
{
    CLockManager::Initialize();
    // (A harness disarms the injector when it is made.)
    JournalHarness dry(2, kJournalKeys);
    std::vector<uint64_t> calls = CountFileCalls(
        [&] {
            JournalRun run;
            RunJournalScenario(dry, nullptr, false, &run);
        },
        kJournalOps, "Journal.");
    std::vector<FaultCase> cases = MakeFaultCases(calls, kJournalOps, FaultCasesPerOp(4));
    ASSERT_FALSE(cases.empty());

    uint64_t fired = 0;
    size_t ran = 0;
    for (size_t index = 0; index < cases.size(); ++index) {
        const FaultCase& fault = cases[index];
        for (bool crash : {false, true}) {
            if (!BothEndings() && crash != (index % 2 == 1))
                continue;
            SCOPED_TRACE(fault.Name() + (crash ? ", then a power loss" : ", then a clean close"));
            JournalHarness h(2, kJournalKeys);
            JournalRun run;
            fault.Arm("Journal.");
            RunJournalScenario(h, &fault, crash, &run);
            fired += CLmFaultInjector::Fired(fault.Op);
            CLmFaultInjector::DisarmAll();
            ++ran;
            for (const std::string& bad : run.Steps.Bad)
                ADD_FAILURE() << "unexpected status: " << bad;
            EXPECT_FALSE(run.Steps.FiredUnsurfaced) << "a failed write or fsync was reported as success";
            ASSERT_NO_FATAL_FAILURE(CheckJournalAfter(h, run));
        }
    }
    PrintFigures("journal", calls, kJournalOps, ran, fired);
}

// Recovery under faults: a journal left by a crash, with a torn entry behind
// its last end marker and a newest file without one, is opened while a file
// operation of the recovery fails. Whatever that open gives, a later open
// without faults finds every acknowledged range unaltered.

namespace {

std::string RawEntry(uint32_t type, const std::vector<uint8_t>& payload)
{
    CJournal::EntryHeader header;
    CJournal::BuildEntryHeader(type, static_cast<uint32_t>(payload.size()),
                               CJournal::Checksum(0, payload.data(), payload.size()), &header);
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    return bytes + std::string(payload.begin(), payload.end());
}

void CopyJournalDirs(const JournalHarness& from, const JournalHarness& to)
{
    for (size_t i = 0; i < from.Dirs.size(); ++i)
        for (uint64_t id : from.IdsOnDisk(i))
            WriteFile(to.Path(i, id), ReadFile(from.Path(i, id)));
}

const std::vector<LmFileOp> kRecoveryOps = {LMFOP_STAT, LMFOP_OPEN,  LMFOP_READ,  LMFOP_SEEK,
                                            LMFOP_TRUNCATE, LMFOP_DELETE, LMFOP_CLOSE, LMFOP_WRITE};

}  // namespace

TEST(FaultInjection, JournalRecoveryUnderFaultsKeepsEveryAcknowledgedCommit)
{
    CLockManager::Initialize();
    JournalHarness crashed(2, kJournalKeys);
    JournalRun run;
    RunJournalScenario(crashed, nullptr, true, &run);
    ASSERT_FALSE(run.Acknowledged.empty());
    // What the crash left beyond the last flush: a torn entry in the newest
    // file, and a newer file whose entries were never committed.
    uint64_t last = 0;
    size_t lastDir = 0;
    for (size_t i = 0; i < crashed.Dirs.size(); ++i)
        for (uint64_t id : crashed.IdsOnDisk(i))
            if (id > last) {
                last = id;
                lastDir = i;
            }
    ASSERT_GT(last, 0u);
    std::string newest = ReadFile(crashed.Path(lastDir, last));
    newest += RawEntry(JE_CLUSTER_DATA, Payload(5000, 5)).substr(0, 3000);
    WriteFile(crashed.Path(lastDir, last), newest);
    CJournal::FileHeader header;
    CJournal::BuildFileHeader(last + 1, &header);
    WriteFile(crashed.Path(1 - lastDir, last + 1), std::string(reinterpret_cast<const char*>(&header), sizeof(header)) +
                                                      RawEntry(JE_CLUSTER_HEADER, Payload(300, 6)) +
                                                      RawEntry(JE_CLUSTER_DATA, Payload(2000, 7)));

    auto openAndClose = [](JournalHarness& h, const FaultCase* fault, StepLog* steps) {
        std::unique_ptr<CJournal> journal = h.Make();
        bool opened = steps->Run("open", fault, [&] { return journal->Open(); });
        if (!opened) {
            EXPECT_EQ(CJournal::NO_FILE_ID, journal->GetFirstFileId()) << "a failed open left files behind";
            return;
        }
        steps->Run("close", fault, [&] { return journal->Close(); });
    };
    JournalHarness dry(2, kJournalKeys);
    CopyJournalDirs(crashed, dry);
    std::vector<uint64_t> calls = CountFileCalls(
        [&] {
            StepLog steps;
            openAndClose(dry, nullptr, &steps);
        },
        kRecoveryOps, "Journal.");
    std::vector<FaultCase> cases = MakeFaultCases(calls, kRecoveryOps, FaultCasesPerOp(4));
    ASSERT_FALSE(cases.empty());

    uint64_t fired = 0;
    for (const FaultCase& fault : cases) {
        SCOPED_TRACE(fault.Name() + " while recovering");
        JournalHarness h(2, kJournalKeys);
        CopyJournalDirs(crashed, h);
        StepLog steps;
        fault.Arm("Journal.");
        openAndClose(h, &fault, &steps);
        fired += CLmFaultInjector::Fired(fault.Op);
        CLmFaultInjector::DisarmAll();
        for (const std::string& bad : steps.Bad)
            ADD_FAILURE() << "unexpected status: " << bad;
        ASSERT_NO_FATAL_FAILURE(CheckJournalAfter(h, run));
    }
    PrintFigures("journal recovery", calls, kRecoveryOps, cases.size(), fired);
}

// ---------------------------------------------------------------------------
// Recovery points and their clusters: writes, cluster saves by commits and
// checkpoints, loads of committed recovery points, deletion of the oldest
// one, over a journal that rolls every megabyte.

namespace {

const char* const kDiskId = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
const uint32_t kSectorSize = 512;
const uint32_t kClusterSize = 64 * KB;
const uint32_t kSectorsPerCluster = kClusterSize / kSectorSize;
const uint32_t kClustersWritten = 6;

typedef std::map<uint64_t, uint32_t> Contents;  // sector -> generation

uint8_t SectorByte(uint64_t sector, uint32_t generation, uint32_t index)
{
    return static_cast<uint8_t>(sector * 13 + generation * 29 + index);
}

class RpScenario {
public:
    RpScenario(const std::string& dir, const FaultCase* fault) : m_Dir(dir), m_pFault(fault) {}

    struct Committed {
        uint64_t Id;
        uint64_t SeqNum;
        Contents Data;
        bool MayBeGone;  // its deletion was asked for and failed
    };

    // Runs the scenario: four recovery points, each written over six whole
    // clusters and then over their second halves (the second checkpointed in
    // between), committed, and the one before it read back from its stored
    // record; a fifth left active after a checkpoint; then the two oldest
    // deleted. A recovery point whose step
    // fails is discarded (closed and deleted), as its owner does.
    void Run(CClusterCache* pCache)
    {
        m_pOwner.reset(new RpTestOwner(m_Dir, pCache));
        if (!Steps.Run("create store", m_pFault, [&] { return m_pOwner->Create(); }))
            return;
        Created = true;
        CDisk* pDisk = nullptr;
        if (!Steps.Run("add disk", m_pFault, [&] { return m_pOwner->AddDisk(kDiskId, &pDisk, kSectorSize, kClusterSize); }))
            return;
        m_pDisk = pDisk;
        uint64_t prev = 0;
        for (uint32_t k = 1; k <= 5; ++k) {
            boost::shared_ptr<CRecoveryPoint> pRp;
            if (!Steps.Run("new rp", m_pFault, [&] { return m_pOwner->NewRp(prev, &pRp); }))
                continue;
            Contents data;
            bool ok = Write(pRp.get(), k, 0, &data, kSectorsPerCluster);
            if (ok && (k == 2 || k == 5)) {
                ok = Steps.Run("checkpoint", m_pFault, [&] { return Commit(pRp.get(), prev + 5, true); });
                if (ok && k == 5) {
                    Checkpointed = true;
                    CheckpointId = pRp->GetId();
                    CheckpointSeqNum = prev + 5;
                    CheckpointData = data;
                }
            }
            if (ok)
                ok = Write(pRp.get(), k + 100, kSectorsPerCluster / 2, &data, kSectorsPerCluster / 2);
            if (k == 5) {
                // Left active: its changes since the checkpoint are not
                // committed, but two of its clusters are saved and their
                // records made durable, as the cache's writer and the
                // database's commit thread do; a reopen rolls them back.
                for (uint64_t c = 0; ok && c < 2; ++c)
                    ok = Steps.Run("save", m_pFault, [&] { return Save(pCache, pRp.get(), c); });
                if (ok)
                    Steps.Run("commit records", m_pFault, [&] { return m_pOwner->CommitStandingTxn(); });
                m_Rps.push_back(pRp);
                break;
            }
            if (ok)
                ok = Steps.Run("commit", m_pFault, [&] { return Commit(pRp.get(), prev + 10, false); });
            if (!ok) {
                Discard(pRp);
                continue;
            }
            prev += 10;
            Acknowledged.push_back(Committed{pRp->GetId(), prev, data, false});
            m_Rps.push_back(pRp);
            if (Acknowledged.size() >= 2)
                ReadBack(Acknowledged[Acknowledged.size() - 2]);
        }
        for (int i = 0; i < 2 && !Acknowledged.empty(); ++i) {
            // The oldest committed recovery points go, with their journal
            // ranges (the second one's end lies in the second file, so the
            // first file goes).
            boost::shared_ptr<CRecoveryPoint> pOldest = Find(Acknowledged.front().Id);
            if (!pOldest)
                break;
            if (!Steps.Run("delete oldest", m_pFault, [&] { return pOldest->Delete(); })) {
                // A deletion that failed in its journal cut has removed the
                // records already: the recovery point may be gone, and if it
                // is not, it must still read back right.
                Acknowledged.front().MayBeGone = true;
                break;
            }
            Deleted.insert(Acknowledged.front().Id);
            Acknowledged.erase(Acknowledged.begin());
        }
        Steps.Finish(m_pFault);
    }

    // The process ends: with `clean` every recovery point is closed and the
    // store closed; otherwise the files are copied as a killed process
    // leaves them and the objects are dropped.
    void End(bool clean, const std::string& crashDir)
    {
        if (!Created)
            return;
        if (!clean)
            m_pOwner->CopyFilesTo(crashDir);
        for (const auto& pRp : m_Rps)
            if (pRp->IsOpen())
                pRp->Close();  // result ignored: the store goes away next
        m_Rps.clear();
        CStatus status = m_pOwner->Close();
        (void)status;  // a failed close leaves the dirty journal the reopen must handle
        m_pOwner.reset();
    }

    StepLog Steps;
    bool Created = false;
    std::vector<Committed> Acknowledged;
    std::set<uint64_t> Deleted;    // deleted, and the deletion said so
    std::set<uint64_t> Discarded;  // discarded, and the deletion said so
    bool Checkpointed = false;
    uint64_t CheckpointId = 0;
    uint64_t CheckpointSeqNum = 0;
    Contents CheckpointData;  // what the active recovery point held at its checkpoint
    std::vector<std::string> BadReads;

private:
    // Writes sectors [offset, offset + count) of each of the six clusters.
    bool Write(CRecoveryPoint* pRp, uint32_t generation, uint32_t offset, Contents* pData, uint32_t count)
    {
        for (uint32_t c = 0; c < kClustersWritten; ++c) {
            const uint64_t first = static_cast<uint64_t>(c) * kSectorsPerCluster + offset;
            std::vector<uint8_t> bytes(count * kSectorSize);
            for (uint32_t s = 0; s < count; ++s)
                for (uint32_t i = 0; i < kSectorSize; ++i)
                    bytes[s * kSectorSize + i] = SectorByte(first + s, generation, i);
            CDisk::CBuffer buffer;
            buffer.InitWrite(m_pDisk, first * kSectorSize, bytes.data(), static_cast<uint32_t>(bytes.size()));
            if (!Steps.Run("write", m_pFault, [&] { return pRp->Write(&buffer); }))
                return false;
            for (uint32_t s = 0; s < count; ++s)
                (*pData)[first + s] = generation;
        }
        return true;
    }

    // Saves one cluster as the cache's writer does: held exclusively.
    CStatus Save(CClusterCache* pCache, CRecoveryPoint* pRp, uint64_t clusterId)
    {
        boost::shared_ptr<CCluster> pCluster;
        CStatus status = pRp->OpenCluster(m_pDisk, clusterId, CClusterCache::MODE_EXCLUSIVE, &pCluster);
        if (!status.Ok())
            return status;
        status = pRp->SaveCluster(pCluster);
        CStatus released = pCache->Release(pCluster);
        EXPECT_TRUE(released.Ok()) << released.ToStr();
        return status;
    }

    static CStatus Commit(CRecoveryPoint* pRp, uint64_t seqNum, bool checkPt)
    {
        CRecoveryPoint::CommitArgs args;
        args.SeqNum = seqNum;
        args.Time = seqNum * 100;
        args.Interval = 60;
        args.IsCheckPt = checkPt;
        return pRp->Commit(args);
    }

    void Discard(const boost::shared_ptr<CRecoveryPoint>& pRp)
    {
        // Delete closes it first.
        if (Steps.Run("delete failed rp", m_pFault, [&] { return pRp->Delete(); }))
            Discarded.insert(pRp->GetId());
    }

    boost::shared_ptr<CRecoveryPoint> Find(uint64_t id)
    {
        for (const auto& pRp : m_Rps)
            if (pRp->GetId() == id)
                return pRp;
        return boost::shared_ptr<CRecoveryPoint>();
    }

    // A committed recovery point opened again from its stored record and
    // read whole (its clusters come from the journal): the data is right or
    // the read fails; never other data.
    void ReadBack(const Committed& committed)
    {
        boost::shared_ptr<CRecoveryPoint> pOld = Find(committed.Id);
        if (!pOld)
            return;
        pOld->Close();  // result ignored: nothing of it is unsaved
        CRecoveryPointRecord record = pOld->GetRecord();
        boost::shared_ptr<CRecoveryPoint> pOpened;
        if (!Steps.Run("open committed rp", m_pFault, [&] { return m_pOwner->LoadRp(record, &pOpened); }))
            return;
        for (auto& pRp : m_Rps)
            if (pRp == pOld)
                pRp = pOpened;
        std::string problem;
        Steps.Run("read committed rp", m_pFault, [&] { return ReadAll(m_pDisk, pOpened.get(), committed.Data, &problem); });
        if (!problem.empty())
            BadReads.push_back(problem);
    }

public:
    // Reads the six clusters of the recovery point and compares them with
    // the contents; a mismatch goes to *pProblem and the read's status is
    // returned.
    static CStatus ReadAll(CDisk* pDisk, CRecoveryPoint* pRp, const Contents& data, std::string* pProblem)
    {
        std::vector<uint8_t> bytes(static_cast<size_t>(kClustersWritten) * kClusterSize, 0xEE);
        CDisk::CBuffer buffer;
        buffer.InitRead(pDisk, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
        CStatus status = pRp->Read(&buffer);
        if (!status.Ok())
            return status;
        for (uint64_t sector = 0; sector < static_cast<uint64_t>(kClustersWritten) * kSectorsPerCluster; ++sector) {
            auto it = data.find(sector);
            bool valid = buffer.IsSectorValid(sector);
            if (it == data.end()) {
                if (valid) {
                    *pProblem = "sector " + std::to_string(sector) + " filled but never written";
                    return status;
                }
                continue;
            }
            if (!valid) {
                *pProblem = "sector " + std::to_string(sector) + " missing";
                return status;
            }
            for (uint32_t i = 0; i < kSectorSize; ++i)
                if (bytes[sector * kSectorSize + i] != SectorByte(sector, it->second, i)) {
                    *pProblem = "sector " + std::to_string(sector) + " holds other data";
                    return status;
                }
        }
        return status;
    }

private:
    std::string m_Dir;
    const FaultCase* m_pFault;
    std::unique_ptr<RpTestOwner> m_pOwner;
    CDisk* m_pDisk = nullptr;
    std::vector<boost::shared_ptr<CRecoveryPoint>> m_Rps;
};

// The reopened store: every acknowledged recovery point is there, committed,
// and reads back exactly; deleted ones are gone; the checkpointed active one
// rolls back to its checkpoint and, committed, holds exactly what it held
// then; and a new recovery point can be committed.
void CheckRpsAfter(const std::string& dir, CClusterCache* pCache, const RpScenario& run)
{
    if (!run.Created)
        return;
    RpTestOwner owner(dir, pCache);
    CStatus status = owner.Open();
    ASSERT_TRUE(status.Ok()) << "reopen: " << status.ToStr();
    CDisk* pDisk = owner.GetDisk(kDiskId);
    if (pDisk == nullptr) {
        // The disk's record never reached the database: nothing was
        // committed.
        EXPECT_TRUE(run.Acknowledged.empty());
        return;
    }
    std::vector<CRecoveryPointRecord> records;
    ASSERT_TRUE(owner.GetRpRecords(&records).Ok());
    std::map<uint64_t, CRecoveryPointRecord> byId;
    uint64_t lastSeqNum = 0;
    for (const CRecoveryPointRecord& record : records) {
        byId[record.Id] = record;
        if (record.State == RP_STATE_COMMITTED && record.SeqNum > lastSeqNum)
            lastSeqNum = record.SeqNum;
    }
    std::vector<boost::shared_ptr<CRecoveryPoint>> opened;
    for (const RpScenario::Committed& committed : run.Acknowledged) {
        auto it = byId.find(committed.Id);
        if (it == byId.end() && committed.MayBeGone)
            continue;
        ASSERT_TRUE(it != byId.end()) << "acknowledged recovery point " << committed.Id << " lost";
        EXPECT_EQ(static_cast<uint32_t>(RP_STATE_COMMITTED), it->second.State);
        EXPECT_EQ(committed.SeqNum, it->second.SeqNum);
        boost::shared_ptr<CRecoveryPoint> pRp;
        status = owner.LoadRp(it->second, &pRp);
        ASSERT_TRUE(status.Ok()) << "acknowledged recovery point " << committed.Id << ": " << status.ToStr();
        opened.push_back(pRp);
        std::string problem;
        status = RpScenario::ReadAll(pDisk, pRp.get(), committed.Data, &problem);
        EXPECT_TRUE(status.Ok()) << "acknowledged recovery point " << committed.Id << ": " << status.ToStr();
        EXPECT_EQ("", problem) << "acknowledged recovery point " << committed.Id;
    }
    for (uint64_t id : run.Deleted)
        EXPECT_EQ(0u, byId.count(id)) << "deleted recovery point " << id << " is back";
    for (uint64_t id : run.Discarded)
        EXPECT_EQ(0u, byId.count(id)) << "discarded recovery point " << id << " is back";
    boost::shared_ptr<CRecoveryPoint> pActive;
    if (run.Checkpointed) {
        // Rolled back to its checkpoint, the active recovery point goes on.
        auto it = byId.find(run.CheckpointId);
        ASSERT_TRUE(it != byId.end()) << "checkpointed recovery point lost";
        EXPECT_EQ(run.CheckpointSeqNum, it->second.SeqNum);
        ASSERT_TRUE(owner.LoadRp(it->second, &pActive).Ok());
        opened.push_back(pActive);
        status = pActive->Recover();
        ASSERT_TRUE(status.Ok()) << "rollback to the checkpoint: " << status.ToStr();
    }

    // The store goes on: the journal is cut behind the newest end marker the
    // records know (as a VM store's reopen does), and a new recovery point
    // commits.
    CJournalPosition behind;
    for (const CRecoveryPointRecord& record : records)
        if (record.EndJrnlPos.IsValid() && behind < record.EndJrnlPos)
            behind = record.EndJrnlPos;
    CJournal* pJournal = owner.GetJournal();
    if (behind.IsValid()) {
        CJournalPosition cut = pJournal->IncJrnlPos(behind, sizeof(CJournal::EndRp));
        if (cut < pJournal->GetCurPos()) {
            ASSERT_TRUE(pJournal->TruncateRight(cut).Ok());
        }
    }
    if (pActive) {
        // Committed now, it holds exactly what it held at its checkpoint.
        CRecoveryPoint::CommitArgs args;
        lastSeqNum = std::max(lastSeqNum, run.CheckpointSeqNum) + 500;
        args.SeqNum = lastSeqNum;
        ASSERT_TRUE(pActive->Commit(args).Ok());
        std::string problem;
        status = RpScenario::ReadAll(pDisk, pActive.get(), run.CheckpointData, &problem);
        EXPECT_TRUE(status.Ok()) << "recovered recovery point: " << status.ToStr();
        EXPECT_EQ("", problem) << "recovered recovery point";
    }
    boost::shared_ptr<CRecoveryPoint> pNew;
    ASSERT_TRUE(owner.NewRp(lastSeqNum, &pNew).Ok());
    opened.push_back(pNew);
    std::vector<uint8_t> bytes(8 * kSectorSize, 0x5C);
    CDisk::CBuffer buffer;
    buffer.InitWrite(pDisk, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_TRUE(pNew->Write(&buffer).Ok());
    CRecoveryPoint::CommitArgs args;
    args.SeqNum = lastSeqNum + 1000;
    ASSERT_TRUE(pNew->Commit(args).Ok());
    for (const auto& pRp : opened)
        EXPECT_TRUE(pRp->Close().Ok());
    EXPECT_TRUE(owner.Close().Ok());
}

const std::vector<LmFileOp> kRpOps = {LMFOP_OPEN,     LMFOP_WRITE, LMFOP_SHORT_WRITE, LMFOP_READ,  LMFOP_SEEK,
                                      LMFOP_TRUNCATE, LMFOP_FLUSH, LMFOP_CLOSE,       LMFOP_DELETE};

}  // namespace

TEST(FaultInjection, RecoveryPointsKeepEveryAcknowledgedCommit)
{
    CLockManager::Initialize();
    ScopedConfig config("[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\nRpStoreJournalMaxOpenFiles = 3\n");
    CClusterCache cache;
    // No writer wake-ups: saves happen in commits and checkpoints, in the
    // scenario's order.
    cache.SetWriterInterval(3600 * 1000);
    ASSERT_TRUE(cache.Initialize(64ull << 20).Ok());

    std::vector<uint64_t> calls = CountFileCalls(
        [&] {
            TempDir dir;
            RpScenario run(dir.Path(), nullptr);
            run.Run(&cache);
            run.End(true, "");
        },
        kRpOps, "Journal.");
    std::vector<FaultCase> cases = MakeFaultCases(calls, kRpOps, FaultCasesPerOp(3));
    ASSERT_FALSE(cases.empty());

    uint64_t fired = 0;
    size_t ran = 0;
    for (size_t index = 0; index < cases.size(); ++index) {
        const FaultCase& fault = cases[index];
        for (bool clean : {true, false}) {
            if (!BothEndings() && clean != (index % 2 == 0))
                continue;
            SCOPED_TRACE(fault.Name() + (clean ? ", then a clean close" : ", then a process crash"));
            TempDir dir;
            TempDir crashed;
            RpScenario run(dir.Path(), &fault);
            fault.Arm("Journal.");
            run.Run(&cache);
            fired += CLmFaultInjector::Fired(fault.Op);
            CLmFaultInjector::DisarmAll();
            run.End(clean, crashed.Path());
            ++ran;
            for (const std::string& bad : run.Steps.Bad)
                ADD_FAILURE() << "unexpected status: " << bad;
            for (const std::string& bad : run.BadReads)
                ADD_FAILURE() << "wrong data read as valid: " << bad;
            EXPECT_FALSE(run.Steps.FiredUnsurfaced) << "a failed write or fsync was reported as success";
            ASSERT_NO_FATAL_FAILURE(CheckRpsAfter(clean ? dir.Path() : crashed.Path(), &cache, run));
            ASSERT_EQ(0u, cache.GetClusterCount());
        }
    }
    EXPECT_TRUE(cache.UnInitialize().Ok());
    PrintFigures("recovery points", calls, kRpOps, ran, fired);
}

// ---------------------------------------------------------------------------
// VM stores: the public calls of a VM store (writes, RP cuts, checkpoints,
// merges, snap-list updates, deletions and pruning, close) with a file
// operation of its journals failing, then a reopen through the store manager
// with a file operation failing. Every case checks:
// - a failing call gives a status of a failed file operation (or of a store
//   that failed), and a failed journal write or fsync is never followed by a
//   clean run of calls (a fault that fires on a background thread counts for
//   the call running at the time or the next one);
// - after the faults are gone, the store opens, every acknowledged RP is
//   there and reads back exactly (deletions that failed may have taken the
//   oldest RPs they were asked for, merges that failed the RPs they were
//   merging), no RP that was never cut appears, the last sequence number is
//   not below the last acknowledged cut, new writes and a cut are taken, and
//   "rpstore verify" finds the closed store consistent.

namespace {

const uint32_t kVmSector = 512;
const uint64_t kVmDiskBytes = 4 * 524288;
const uint8_t kVmFill = 0xEE;
const uint32_t kVmStoreId = 7;
// Journal files of a megabyte, so that the work spans several files and
// deletions give whole files back; level 0 keeps RPs for 10 minutes, level
// 1 takes them in RPs of 3 minutes.
const char* const kVmKeys = "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n";

// Status codes a public call may give when a file operation under it failed
// (a failed existence check of a file is a platform error).
bool IsVmFaultCode(uint32_t code)
{
    return code == RPS_OS_ERROR || code == RPS_COMPLETED_WITH_ERRORS || code == RPS_INVALID_STATE ||
           code == RPS_PLATFORM_ERROR;
}

#ifdef RPSTORE_TOOL_PATH
// Runs the tool's verify on the closed VM store; its output when it finds a
// problem.
bool ToolVerifies(const std::string& storePath, const std::string& vmId, std::string* pOutput)
{
    return rpstest::ToolVerifies(RPSTORE_TOOL_PATH, storePath, vmId, pOutput);
}
#endif

// What the calls of one run acknowledged, for the checks after the reopen.
struct VmRun {
    std::vector<std::string> Bad;  // calls that failed with an unexpected status
    bool FiredUnsurfaced = false;  // a journal write or fsync failed and no call from then on said so
    bool Created = false;
    VmStoreModel Model;           // acknowledged writes and cuts
    std::set<uint64_t> MayVanish;  // acknowledged RPs a failed merge may have merged away
    uint64_t PrunedTo = 0;         // the oldest RPs up to here were deleted, and the call said so
    uint64_t MayPruneTo = 0;       // a deletion up to here was asked for
    uint64_t LastCut = 0;          // the newest acknowledged cut
    uint64_t MaxSeqNum = 0;        // the highest sequence number handed to the store

    // A write, cut or checkpoint that fails throws the active RP away with
    // every write since the last cut; the caller sends them again.
    void DropActive() { Model.DropAfter(LastCut); }

    // Runs one public call; its status is looked at, and whether the armed
    // fault fired while it ran.
    template <typename F>
    bool Step(const char* name, const FaultCase* fault, F call)
    {
        const uint64_t before = fault ? CLmFaultInjector::Fired(fault->Op) : 0;
        const uint32_t code = call();
        const uint64_t after = fault ? CLmFaultInjector::Fired(fault->Op) : 0;
        if (after > before && m_FirstFired < 0) {
            m_FirstFired = m_Steps;
            m_FirstFiredIn = name;
        }
        if (code != RPS_OK) {
            m_LastFailed = m_Steps;
            if (!IsVmFaultCode(code))
                Bad.push_back(std::string(name) + ": code " + std::to_string(code));
        }
        ++m_Steps;
        return code == RPS_OK;
    }
    // At the end of the calls: a write or fsync that failed (on whatever
    // thread) must have failed some call from then on.
    // Faults that first fired in a close, a deletion or a merge are exempt:
    // these write end markers of journal files whose failure is not
    // reported (a close whose end marker cannot be written still succeeds,
    // the next open finds the journal dirty and recovers it; a file replaced
    // by an empty one when a level loses its last RP gets one in case its
    // deletion fails). What a merge writes besides is read back, as every
    // RP is, after the reopen.
    void Finish(const FaultCase* fault)
    {
        static const std::set<std::string> exempt = {"close", "setSnapList", "snapDeleted", "pruneChanges", "merge",
                                                    "mergeRange"};
        if (fault && MustSurface(fault->Op) && m_FirstFired >= 0 && !exempt.count(m_FirstFiredIn) &&
            m_LastFailed < m_FirstFired)
            FiredUnsurfaced = true;
    }

private:
    int m_Steps = 0;
    int m_FirstFired = -1;
    std::string m_FirstFiredIn;
    int m_LastFailed = -1;
};

uint32_t CodeOf(const CLmError& error)
{
    return Code(error);
}

// The scenario: RPs long past with a checkpoint in the middle of one, a merge
// of them, young RPs (one a snap point), a snap-list update, a deletion
// through a snap point, a prune, a range merge of the newest two RPs,
// writes after a checkpoint, and a close (or,
// with `crash`, a copy of the files as a killed process leaves them, taken
// before the close).
void RunVmScenario(VmStoreEnv& env, const FaultCase* fault, const std::string& crashDir, VmRun* run)
{
    std::mt19937_64 random(77);
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    uint64_t seqNum = 0;
    const uint64_t now = KxWallClockSeconds();
    run->Created = run->Step("create", fault, [&] { return pStore->Create().GetCode(); });
    if (!run->Created)
        return;
    const bool rules =
        run->Step("merge rules", fault, [&] { return CodeOf(pStore->setMergeRules({{600, 60}, {3600, 180}})); });

    auto writes = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const uint64_t sectors = random() % 4 == 0 ? 1 + random() % 600 : 1 + random() % 24;
            const uint64_t first = random() % (kVmDiskBytes / kVmSector - sectors + 1);
            const std::string disk = random() % 2 ? kDiskA : kDiskB;
            std::vector<uint8_t> data = RandomBytes(random, sectors * kVmSector);
            const uint64_t seq = ++seqNum;
            run->MaxSeqNum = seq;
            if (run->Step("write", fault, [&] {
                    return CodeOf(pStore->write(disk, seq, first * kVmSector, static_cast<uint32_t>(data.size()),
                                                data.data()));
                }))
                run->Model.Write(disk, seq, first * kVmSector, data);
            else
                run->DropActive();
        }
    };
    auto cut = [&](uint64_t time, bool snapped) {
        const uint64_t seq = ++seqNum;
        run->MaxSeqNum = seq;
        if (run->Step("createRP", fault, [&] {
                return CodeOf(pStore->createRP(seq, static_cast<int64_t>(time), false, snapped));
            })) {
            run->Model.Cut(seq);
            run->LastCut = seq;
        } else {
            run->DropActive();
        }
        return seq;
    };
    auto checkpoint = [&] {
        if (!run->Step("checkpoint", fault, [&] { return pStore->Checkpoint(true).GetCode(); }))
            run->DropActive();
    };

    // Six RPs of a minute each, long past: two merge groups of three minutes.
    std::vector<uint64_t> old;
    for (int k = 0; k < 6; ++k) {
        writes(4);
        if (k == 2)
            checkpoint();
        old.push_back(cut(now - 100000 + 60 * k, false));
    }
    if (!run->Step("merge", fault, [&] {
            // Without the rules there is no level to merge into.
            const uint32_t code = pStore->Merge().GetCode();
            return code == RPS_NO_LEVELS && !rules ? static_cast<uint32_t>(RPS_OK) : code;
        })) {
        for (uint64_t seq : old)
            run->MayVanish.insert(seq);
    }
    if (fault == nullptr) {
        // The dry run: the old RPs did merge, in two groups.
        EXPECT_TRUE(pStore->GetRp(1, old[2]) && pStore->GetRp(1, old[5])) << "the scenario's merge merged nothing";
    }
    // Young RPs, the second a snap point; then the snap list keeps the
    // newest merged RP and that snap point, which deletes what lies before.
    std::vector<uint64_t> young;
    for (int k = 0; k < 4; ++k) {
        writes(3);
        young.push_back(cut(now - 240 + 60 * k, k == 1));
    }
    auto deleted = [&](uint64_t upTo, bool ok) {
        run->MayPruneTo = std::max(run->MayPruneTo, upTo);
        if (ok)
            run->PrunedTo = std::max(run->PrunedTo, upTo);
    };
    auto acknowledged = [&](uint64_t seq) {
        return std::count(run->Model.Rps().begin(), run->Model.Rps().end(), seq) > 0;
    };
    {
        std::list<uint64_t> snaps = {old.back(), young[1]};
        bool ok = run->Step("setSnapList", fault, [&] { return CodeOf(pStore->setSnapList(snaps)); });
        // The RPs below the first SeqNum of the list go.
        deleted(snaps.front() - 1, ok);
    }
    {
        // Deleting through the oldest snap point: the chains from the oldest
        // RP go, each up to the next snap point, until that one is gone.
        bool ok = run->Step("snapDeleted", fault, [&] { return CodeOf(pStore->snapDeleted(old.back(), true)); });
        deleted(old.back(), ok);
        run->MayPruneTo = std::max(run->MayPruneTo, acknowledged(young[1]) ? young[1] - 1 : run->MaxSeqNum);
    }
    writes(3);
    young.push_back(cut(now - 20, false));
    {
        // An RP that an earlier failure kept from being cut is not found.
        const bool known = acknowledged(young[1]);
        bool ok = run->Step("pruneChanges", fault, [&] {
            // The newest RP is never pruned: an RP that failed to be cut
            // after it leaves it the newest.
            const uint32_t code = CodeOf(pStore->pruneChanges(young[1]));
            if ((code == RPS_NOT_FOUND && !known) || (code == RPS_INVALID && !acknowledged(young.back())))
                return static_cast<uint32_t>(RPS_OK);
            return code;
        });
        deleted(young[1], ok && known && acknowledged(young.back()));
    }
    {
        // The newest two RPs folded into one: the RP before them in level 0
        // moves up to level 1 first, and the merged RP follows it there. A
        // failed one may have merged the older source away.
        const bool known = acknowledged(young[3]) && acknowledged(young[4]);
        if (!run->Step("mergeRange", fault, [&] {
                const uint32_t code = pStore->MergeRange(young[3], young[4]).GetCode();
                return code == RPS_NOT_FOUND && !known ? static_cast<uint32_t>(RPS_OK) : code;
            }))
            run->MayVanish.insert(young[3]);
        if (fault == nullptr) {
            EXPECT_TRUE(pStore->GetRp(1, young[2]) && pStore->GetRp(1, young[4]) && !pStore->GetRp(young[3]))
                << "the scenario's range merge merged nothing";
        }
    }
    writes(4);
    checkpoint();
    writes(2);
    if (!crashDir.empty())
        std::filesystem::copy(env.Paths[0], crashDir, std::filesystem::copy_options::recursive);
    run->Step("close", fault, [&] { return pStore->Close().GetCode(); });
    run->Finish(fault);
}

// Opens the VM store through the store manager, as the replication service
// does; the manager is started and stopped around it.
class ManagedStore {
public:
    explicit ManagedStore(const std::string& path)
    {
        CRpStoreManager::InitArgs args;
        args.CacheSize = 64ull << 20;
        Started = !CRpStoreManager::Initialize(args).IsError();
        if (!Started)
            return;
        CRpStoreManager::OpenRpStoreArgs storeArgs;
        storeArgs.Id = kVmStoreId;
        storeArgs.Path = path;
        StoreCode = Code(CRpStoreManager::Get()->OpenRpStore(storeArgs, &Store));
    }
    ~ManagedStore()
    {
        if (Vm)
            Store->CloseVmRpStore(Vm);  // result ignored: the case is over
        if (Store)
            CRpStoreManager::Get()->CloseRpStore(Store);  // likewise
        if (Started)
            CRpStoreManager::UnInitialize();
    }
    uint32_t OpenVm()
    {
        CRpStore::OpenVmRpStoreArgs args;
        args.Guid = kVmId;
        return Code(Store->OpenVmRpStore(args, &Vm));
    }
    uint32_t CloseVm()
    {
        uint32_t code = Code(Store->CloseVmRpStore(Vm));
        Vm.reset();
        return code;
    }

    bool Started = false;
    uint32_t StoreCode = RPS_OK;
    boost::shared_ptr<CRpStore> Store;
    boost::shared_ptr<CVmRpStore> Vm;
};

// The store after the faults: opened through the store manager, checked
// against what the run acknowledged, given new work, closed, and verified by
// the tool.
void CheckVmStoreAfter(const std::string& path, VmRun run)
{
    if (!run.Created)
        return;
    {
        ManagedStore managed(path);
        ASSERT_TRUE(managed.Started);
        ASSERT_EQ(static_cast<uint32_t>(RPS_OK), managed.StoreCode);
        const uint32_t opened = managed.OpenVm();
        if (opened == RPS_NOT_FOUND && run.LastCut == 0)
            return;  // the store's creation never finished, and nothing was acknowledged
        ASSERT_EQ(static_cast<uint32_t>(RPS_OK), opened) << "reopen";
        CVmRpStore* pStore = managed.Vm.get();

        std::list<CVmRpStore::RP> list;
        ASSERT_TRUE(pStore->GetRpList(&list).Ok());
        std::set<uint64_t> acknowledged(run.Model.Rps().begin(), run.Model.Rps().end());
        uint64_t start = 0;
        if (!list.empty()) {
            boost::shared_ptr<CRecoveryPoint> pOldest = pStore->GetRp(list.front().SeqNum);
            ASSERT_TRUE(pOldest);
            start = pOldest->GetPrevSeqNum();
        }
        // The history begins no later than the deletions that were asked
        // for may have left it, and no RP that an acknowledged deletion
        // removed is back.
        EXPECT_LE(start, run.MayPruneTo) << "RPs deleted that no call asked for";
        for (const CVmRpStore::RP& rp : list) {
            EXPECT_EQ(1u, acknowledged.count(rp.SeqNum)) << "RP " << rp.SeqNum << " was never acknowledged";
            EXPECT_GT(rp.SeqNum, run.PrunedTo) << "deleted RP " << rp.SeqNum << " is back";
        }
        std::set<uint64_t> present;
        for (const CVmRpStore::RP& rp : list)
            present.insert(rp.SeqNum);
        for (uint64_t seq : run.Model.Rps()) {
            if (present.count(seq) || run.MayVanish.count(seq))
                continue;
            // Deletions go from the oldest RP: one that was asked for may
            // have taken it, if nothing older is left.
            if (seq <= run.MayPruneTo && (present.empty() || seq < *present.begin()))
                continue;
            // A merge that succeeded joined its group into a coarser RP.
            bool merged = false;
            for (uint64_t later : present)
                if (later > seq && pStore->GetRp(later)->GetLevel() > 0 && pStore->GetRp(later)->GetPrevSeqNum() < seq)
                    merged = true;
            EXPECT_TRUE(merged) << "acknowledged RP " << seq << " lost";
        }
        VmStoreModel model = run.Model;
        if (start > 0)
            model.DropUpTo(start);
        for (uint64_t seq : present)
            for (const char* disk : {kDiskA, kDiskB}) {
                SCOPED_TRACE(std::string("RP ") + std::to_string(seq) + " disk " + std::string(disk).substr(0, 8));
                std::vector<uint8_t> data(kVmDiskBytes, kVmFill);
                CStatus status = pStore->Read(seq, 0, disk, 0, data.data(), static_cast<uint32_t>(kVmDiskBytes));
                ASSERT_TRUE(status.Ok()) << status.ToStr();
                std::vector<uint8_t> expected = model.Expected(disk, seq, 0, 0, static_cast<uint32_t>(kVmDiskBytes), kVmFill);
                for (uint64_t i = 0; i < kVmDiskBytes; i += kVmSector)
                    ASSERT_EQ(0, std::memcmp(&data[i], &expected[i], kVmSector)) << "sector " << i / kVmSector;
            }
        uint64_t last = 0;
        ASSERT_FALSE(pStore->getLastSeqNum(&last).IsError());
        EXPECT_GE(last, run.LastCut);
        EXPECT_LE(last, run.MaxSeqNum);

        // The store goes on.
        std::vector<uint8_t> bytes(8 * kVmSector, 0x5C);
        ASSERT_FALSE(pStore->write(kDiskA, last + 10, 0, static_cast<uint32_t>(bytes.size()), bytes.data()).IsError());
        ASSERT_FALSE(pStore->createRP(last + 11, static_cast<int64_t>(KxWallClockSeconds()), true, false).IsError());
        std::vector<uint8_t> back(bytes.size(), 0);
        ASSERT_TRUE(pStore->Read(last + 11, 0, kDiskA, 0, back.data(), static_cast<uint32_t>(back.size())).Ok());
        EXPECT_TRUE(bytes == back);
        ASSERT_EQ(static_cast<uint32_t>(RPS_OK), managed.CloseVm());
    }
#ifdef RPSTORE_TOOL_PATH
    std::string output;
    EXPECT_TRUE(ToolVerifies(path, kVmId, &output)) << output;
#endif
}

const std::vector<LmFileOp> kVmOps = {LMFOP_OPEN,     LMFOP_WRITE, LMFOP_SHORT_WRITE, LMFOP_READ,  LMFOP_SEEK,
                                      LMFOP_TRUNCATE, LMFOP_FLUSH, LMFOP_CLOSE,       LMFOP_DELETE};

}  // namespace

TEST(FaultInjection, VmStoreKeepsEveryAcknowledgedRp)
{
    CLockManager::Initialize();
    ScopedConfig config(kVmKeys);
    std::vector<uint64_t> calls = CountFileCalls(
        [&] {
            VmStoreEnv env(64ull << 20, 1);
            VmRun run;
            RunVmScenario(env, nullptr, "", &run);
        },
        kVmOps, kVmId);
    std::vector<FaultCase> cases = MakeFaultCases(calls, kVmOps, FaultCasesPerOp(1));
    ASSERT_FALSE(cases.empty());

    uint64_t fired = 0;
    size_t ran = 0;
    for (size_t index = 0; index < cases.size(); ++index) {
        const FaultCase& fault = cases[index];
        for (bool crash : {false, true}) {
            if (!BothEndings() && crash != (index % 2 == 1))
                continue;
            SCOPED_TRACE(fault.Name() + (crash ? ", then a process crash" : ", then a clean close"));
            VmStoreEnv env(64ull << 20, 1);
            TempDir crashed;
            const std::string crashPath = crashed / "Path1";
            VmRun run;
            fault.Arm(kVmId);
            RunVmScenario(env, &fault, crash ? crashPath : "", &run);
            fired += CLmFaultInjector::Fired(fault.Op);
            CLmFaultInjector::DisarmAll();
            ++ran;
            for (const std::string& bad : run.Bad)
                ADD_FAILURE() << "unexpected status: " << bad;
            EXPECT_FALSE(run.FiredUnsurfaced) << "a failed write or fsync was reported as success";
            ASSERT_NO_FATAL_FAILURE(CheckVmStoreAfter(crash ? crashPath : env.Paths[0], run));
        }
    }
    PrintFigures("vm store", calls, kVmOps, ran, fired);
}

// Reopening under faults: a VM store left by a killed process (journals
// dirty, the active RP checkpointed) is opened through the store manager and
// closed while a file operation of its journals fails. Whatever that gives,
// the open after it, without faults, finds every acknowledged RP unaltered.
TEST(FaultInjection, VmStoreReopenUnderFaultsKeepsEveryAcknowledgedRp)
{
    CLockManager::Initialize();
    ScopedConfig config(kVmKeys);
    TempDir crashed;
    const std::string crashPath = crashed / "Path1";
    VmRun run;
    {
        VmStoreEnv env(64ull << 20, 1);
        RunVmScenario(env, nullptr, crashPath, &run);
    }
    ASSERT_FALSE(run.Model.Rps().empty());

    auto openAndClose = [](const std::string& path, const FaultCase* fault, VmRun* steps) {
        ManagedStore managed(path);
        ASSERT_TRUE(managed.Started);
        ASSERT_EQ(static_cast<uint32_t>(RPS_OK), managed.StoreCode);
        if (steps->Step("open", fault, [&] { return managed.OpenVm(); }))
            steps->Step("close", fault, [&] { return managed.CloseVm(); });
    };
    auto copyOf = [&](const std::string& to) {
        std::filesystem::copy(crashPath, to, std::filesystem::copy_options::recursive);
    };
    std::vector<uint64_t> calls;
    {
        TempDir dry;
        copyOf(dry / "Path1");
        calls = CountFileCalls(
            [&] {
                VmRun steps;
                openAndClose(dry / "Path1", nullptr, &steps);
            },
            kRecoveryOps, kVmId);
    }
    std::vector<FaultCase> cases = MakeFaultCases(calls, kRecoveryOps, FaultCasesPerOp(2));
    ASSERT_FALSE(cases.empty());

    uint64_t fired = 0;
    for (const FaultCase& fault : cases) {
        SCOPED_TRACE(fault.Name() + " while reopening");
        TempDir dir;
        const std::string path = dir / "Path1";
        copyOf(path);
        VmRun steps;
        fault.Arm(kVmId);
        openAndClose(path, &fault, &steps);
        fired += CLmFaultInjector::Fired(fault.Op);
        CLmFaultInjector::DisarmAll();
        for (const std::string& bad : steps.Bad)
            ADD_FAILURE() << "unexpected status: " << bad;
        ASSERT_NO_FATAL_FAILURE(CheckVmStoreAfter(path, run));
    }
    PrintFigures("vm store reopen", calls, kRecoveryOps, cases.size(), fired);
}
