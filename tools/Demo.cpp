// rpstore demo: the library end to end, the way a replication service uses
// it. A protected VM with two disks sends a stream of writes and RP markers;
// the ingest runs in a child process that is killed in the middle of an RP;
// the store is reopened, the stream resumed from getLastSeqNum, and then
// every RP is read back and compared with a model of the disks that is kept
// apart from the library. Change bitmaps, merging by rules, a snap list and
// a prune follow, each checked against the model as well.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ZOZ/RpStore/Status.h"
#include "tools/Commands.h"
#include "tools/Format.h"
#include "tools/Os.h"
#include "tools/Reading.h"
#include "tools/Retention.h"
#include "tools/Session.h"
#include "tools/ToolError.h"

namespace rpstool {

namespace {

const char* const kVmId = "5D0C3A1E-7B42-4C8E-9F16-2A7E40D1B9C3";
const char* const kDiskIds[2] = {"0B6F7E2A-1C3D-4E5F-8A9B-C0D1E2F30405", "9A8B7C6D-5E4F-4A3B-9C2D-1E0F2A3B4C5D"};
const char* const kDiskNames[2] = {"system", "data"};
const uint64_t kDiskSize = 512ull << 20;
const uint64_t kHotSize = 32ull << 20;  // most writes land here; the rest of the disk is cold
const uint32_t kBlock = 4096;           // writes are multiples of it, at multiples of it
const uint64_t kBlocks = kDiskSize / kBlock;
const uint32_t kMinWrite = 4096;
const uint32_t kMaxWrite = 1u << 20;
const int kRps = 40;
const int kCrashRp = 20;        // the RP inside which the ingest dies
const int64_t kRpSpacing = 60;  // seconds between RP times
const uint32_t kBitmapExtent = 64 * 1024;
const uint32_t kReadExtent = 1u << 20;
const uint32_t kSampleExtents = 16;  // extents read per RP beyond those it changed
// Merge rules: level 0 keeps 1-minute RPs for 10 minutes; older ones are
// merged into 15-minute RPs on level 1.
const std::map<int32_t, int32_t> kMergeRules = {{600, 60}, {3600, 900}};

// One message of the stream: a write or an RP marker.
struct SItem {
    uint64_t Seq = 0;
    bool IsCut = false;
    int Disk = 0;
    uint64_t Offset = 0;
    uint32_t Size = 0;
    int Rp = 0;  // the RP the write belongs to, or the RP the marker cuts
    int64_t Time = 0;
    bool Consistent = false;
    bool Snapped = false;
};

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The bytes that write `seq` puts into block `block` of disk `disk`: the
// model regenerates them instead of storing them.
void FillBlock(uint8_t* out, uint64_t seq, int disk, uint64_t block)
{
    uint64_t state = Mix(seq ^ Mix(block * 2 + static_cast<uint64_t>(disk)));
    for (uint32_t i = 0; i < kBlock; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(out + i, &state, 8);
    }
}

// The write stream: kRps RPs of writes, each ended by its marker.
std::vector<SItem> MakeStream(uint64_t ingestBytes, int64_t firstTime)
{
    std::mt19937_64 random(20240501);
    std::uniform_real_distribution<double> exponent(12.0, 20.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<SItem> items;
    uint64_t seq = 0;
    const uint64_t perRp = std::max<uint64_t>(ingestBytes / kRps, kMaxWrite);
    for (int rp = 0; rp < kRps; ++rp) {
        uint64_t bytes = 0;
        while (bytes < perRp) {
            SItem item;
            item.Seq = ++seq;
            item.Rp = rp;
            item.Disk = unit(random) < 0.6 ? 0 : 1;
            uint64_t size = static_cast<uint64_t>(std::pow(2.0, exponent(random))) / kBlock * kBlock;
            item.Size = static_cast<uint32_t>(std::clamp<uint64_t>(size, kMinWrite, kMaxWrite));
            const bool hot = unit(random) < 0.8;
            const uint64_t base = hot ? 0 : kHotSize;
            const uint64_t span = (hot ? kHotSize : kDiskSize - kHotSize) - item.Size;
            item.Offset = base + static_cast<uint64_t>(unit(random) * static_cast<double>(span)) / kBlock * kBlock;
            bytes += item.Size;
            items.push_back(item);
        }
        SItem cut;
        cut.Seq = ++seq;
        cut.IsCut = true;
        cut.Rp = rp;
        cut.Time = firstTime + rp * kRpSpacing;
        cut.Consistent = rp % 8 == 7;
        cut.Snapped = rp % 5 == 4;
        items.push_back(cut);
    }
    return items;
}

// What the disks hold: for every block the sequence number of the write
// that wrote it last (0: never written, reads as zeros).
class CModel {
public:
    CModel() : m_LastWriter(2, std::vector<uint32_t>(kBlocks, 0)) {}

    void Apply(const SItem& item)
    {
        for (uint64_t block = item.Offset / kBlock; block < (item.Offset + item.Size) / kBlock; ++block)
            m_LastWriter[item.Disk][block] = static_cast<uint32_t>(item.Seq);
    }
    void Reset()
    {
        for (auto& disk : m_LastWriter)
            std::fill(disk.begin(), disk.end(), 0);
    }
    // The expected bytes of a range (block-aligned).
    void Expected(int disk, uint64_t offset, uint32_t size, uint8_t* out) const
    {
        for (uint64_t at = 0; at < size; at += kBlock) {
            const uint64_t block = (offset + at) / kBlock;
            const uint32_t seq = m_LastWriter[disk][block];
            if (seq == 0)
                std::memset(out + at, 0, kBlock);
            else
                FillBlock(out + at, seq, disk, block);
        }
    }
    // Whether any block of the extent was written.
    bool Touched(int disk, uint64_t extent, uint32_t extentSize) const
    {
        const uint64_t first = extent * extentSize / kBlock;
        const uint64_t last = std::min<uint64_t>((extent + 1) * extentSize / kBlock, kBlocks);
        for (uint64_t block = first; block < last; ++block)
            if (m_LastWriter[disk][block] != 0)
                return true;
        return false;
    }

private:
    std::vector<std::vector<uint32_t>> m_LastWriter;
};

double Seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

std::string Rate(uint64_t bytes, double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MB/s", seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
    return text;
}

// A message from the ingesting child.
struct SAck {
    char Type = 0;  // 'W' write accepted, 'R' RP cut, 'C' checkpoint taken, 'G' at the gate, 'F' failed
    uint64_t Value = 0;
};

class CDemo {
public:
    explicit CDemo(const SDemoOptions& options) : m_Options(options) {}

    int Run()
    {
        const int64_t now = static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        // RP times reach into the past, one minute apart, the newest a minute
        // ago, so that merging finds aged RPs.
        m_Items = MakeStream(m_Options.IngestMiB << 20, now - kRps * kRpSpacing);
        for (const SItem& item : m_Items)
            if (item.IsCut)
                m_Cuts[item.Seq] = &item;
        std::printf("rpstore demo: VM %s, disks %s and %s of %s, %d RPs, store %s\n", kVmId, kDiskNames[0],
                    kDiskNames[1], HumanSize(kDiskSize).c_str(), kRps, m_Options.Dir.c_str());

        IngestWithCrash();
        if (m_bIngested) {
            CSession session(m_Options.Dir, true, m_Options.CacheMiB << 20);
            boost::shared_ptr<CVmRpStore> vm = session.OpenVm(kVmId, false);
            Resume(vm.get());
            Report("reads", VerifyChain(vm, 0), m_ReadsDetail);
            ServeOverNbd(vm.get());
            CheckBitmaps(vm);
            Merge(vm);
            SnapList(vm);
            Prune(vm);
            Summary(vm.get());
            session.CloseVm(vm);
        }
        std::printf("%s\n", m_bAllPassed ? "PASS: every check passed" : "FAIL: a check failed");
        return m_bAllPassed ? 0 : kExitFailure;
    }

private:
    void Report(const std::string& step, bool passed, const std::string& detail)
    {
        std::printf("  %-15s %s  %s\n", step.c_str(), passed ? "ok  " : "FAIL", detail.c_str());
        std::fflush(stdout);
        m_bAllPassed = m_bAllPassed && passed;
    }

    void FillWrite(const SItem& item, std::vector<uint8_t>* pData) const
    {
        pData->resize(item.Size);
        for (uint32_t at = 0; at < item.Size; at += kBlock)
            FillBlock(pData->data() + at, item.Seq, item.Disk, (item.Offset + at) / kBlock);
    }

    // Sends one stream item to the VM store; the status code (0: success).
    uint32_t Send(CVmRpStore* vm, const SItem& item, std::vector<uint8_t>* pData) const
    {
        CLmError result;
        if (item.IsCut) {
            result = vm->createRP(item.Seq, item.Time, item.Consistent, item.Snapped);
        } else {
            FillWrite(item, pData);
            result = vm->write(kDiskIds[item.Disk], item.Seq, item.Offset, item.Size, pData->data());
        }
        return ErrorCode(result);
    }

    // The child: starts the library on a new store, ingests the stream,
    // takes a checkpoint half way through the crash RP and stops before
    // that RP's marker, where the parent kills it.
    int IngestChild(CChildProcess& self)
    {
        auto send = [&](char type, uint64_t value) {
            char message[16] = {};
            message[0] = type;
            std::memcpy(message + 8, &value, 8);
            self.Send(message, sizeof(message));
        };
        try {
            CSession session(m_Options.Dir, true, m_Options.CacheMiB << 20);
            boost::shared_ptr<CVmRpStore> vm = session.OpenVm(kVmId, true, true);
            std::vector<uint8_t> data;
            uint32_t crashRpWrites = 0;
            for (const SItem& item : m_Items)
                crashRpWrites += !item.IsCut && item.Rp == kCrashRp;
            uint32_t crashRpWritten = 0;
            for (const SItem& item : m_Items) {
                if (item.IsCut && item.Rp == kCrashRp) {
                    send('G', item.Seq);
                    self.WaitForParent();
                    return 3;  // the parent kills the child before it gets here
                }
                uint32_t code = Send(vm.get(), item, &data);
                if (code != 0) {
                    send('F', code);
                    return 1;
                }
                send(item.IsCut ? 'R' : 'W', item.Seq);
                if (!item.IsCut && item.Rp == kCrashRp && ++crashRpWritten == crashRpWrites / 2) {
                    // The periodic checkpoint of the owning store, taken now:
                    // what was accepted so far survives the crash.
                    CStatus status = vm->Checkpoint(true);
                    if (!status.Ok()) {
                        send('F', status.GetCode());
                        return 1;
                    }
                    send('C', item.Seq);
                }
            }
        } catch (const CToolError& error) {
            std::fprintf(stderr, "rpstore demo (ingest): %s\n", error.what());
            send('F', 0);
            return 1;
        }
        return 0;
    }

    void IngestWithCrash()
    {
        // Only the child runs the library until the crash: the parent has no
        // threads when it forks.
        CChildProcess child;
        std::string error;
        // The child must not inherit output still in the buffer.
        std::fflush(stdout);
        const auto start = std::chrono::steady_clock::now();
        if (!child.Start([this](CChildProcess& self) { return IngestChild(self); }, &error)) {
            Report("ingest", false, error);
            return;
        }
        uint64_t checkpointSeq = 0;
        uint64_t lastAcked = 0;
        uint64_t writesAfterCheckpoint = 0;
        bool killed = false;
        bool failed = false;
        SAck ack;
        char message[16];
        // The child dies a quarter of the crash RP after its checkpoint (or
        // at the marker gate, whichever comes first).
        uint64_t crashRpWrites = 0;
        for (const SItem& item : m_Items)
            crashRpWrites += !item.IsCut && item.Rp == kCrashRp;
        const uint64_t killAfter = std::max<uint64_t>(1, crashRpWrites / 4);
        while (child.Receive(message, sizeof(message))) {
            ack.Type = message[0];
            std::memcpy(&ack.Value, message + 8, 8);
            if (ack.Type == 'F') {
                failed = true;
                break;
            }
            if (ack.Type == 'W' || ack.Type == 'R')
                lastAcked = ack.Value;
            if (ack.Type == 'C')
                checkpointSeq = ack.Value;
            if (ack.Type == 'W' && checkpointSeq != 0)
                ++writesAfterCheckpoint;
            if (ack.Type == 'G' || (checkpointSeq != 0 && writesAfterCheckpoint >= killAfter)) {
                killed = child.Kill();
                break;
            }
        }
        const auto killedAt = std::chrono::steady_clock::now();
        // What the child acknowledged before it died is still in the pipe.
        while (child.Receive(message, sizeof(message))) {
            if (message[0] == 'W' || message[0] == 'R')
                std::memcpy(&lastAcked, message + 8, 8);
        }
        if (failed || !killed || checkpointSeq == 0) {
            child.Kill();
            Report("ingest", false,
                   failed ? "the ingesting child failed (see the library's log)"
                          : "the ingesting child ended before it could be killed");
            return;
        }
        m_PhaseOneSeconds = Seconds(killedAt - start);
        m_CheckpointSeq = checkpointSeq;
        m_LastAcked = lastAcked;
        for (const SItem& item : m_Items)
            if (!item.IsCut && item.Seq <= lastAcked)
                m_PhaseOneBytes += item.Size;
        m_bIngested = true;
    }

    // Reopens after the crash: the committed RPs are those cut before it,
    // the accepted sequence number is back at the checkpoint (or later, if
    // the store checkpointed again), and the stream goes on from there.
    void Resume(CVmRpStore* vm)
    {
        uint64_t lastSeq = 0;
        Check(vm->getLastSeqNum(&lastSeq), "reading the last sequence number");
        const std::list<CVmRpStore::RP> rps = ListRps(vm);
        bool chainOk = true;
        auto cut = m_Cuts.begin();
        for (const CVmRpStore::RP& rp : rps) {
            if (cut == m_Cuts.end() || cut->first != rp.SeqNum || static_cast<int64_t>(rp.Time) != cut->second->Time ||
                rp.IsConsistent != cut->second->Consistent || rp.IsSnap != cut->second->Snapped) {
                chainOk = false;
                break;
            }
            ++cut;
        }
        const bool rpsOk = chainOk && static_cast<int>(rps.size()) == kCrashRp;
        const bool seqOk = lastSeq >= m_CheckpointSeq && lastSeq <= m_LastAcked;
        uint64_t lostWrites = 0;
        uint64_t lostBytes = 0;
        for (const SItem& item : m_Items)
            if (!item.IsCut && item.Seq > lastSeq && item.Seq <= m_LastAcked) {
                ++lostWrites;
                lostBytes += item.Size;
            }
        char detail[256];
        std::snprintf(detail, sizeof(detail),
                      "killed in RP %d after write %" PRIu64 "; reopened with %zu RPs at sequence number %" PRIu64
                      " (checkpoint %" PRIu64 "): %" PRIu64 " writes (%s) rolled back and sent again",
                      kCrashRp + 1, m_LastAcked, rps.size(), lastSeq, m_CheckpointSeq, lostWrites,
                      HumanSize(lostBytes).c_str());
        Report("crash", rpsOk && seqOk, detail);
        m_RolledBack = std::to_string(lostWrites) + " writes (" + HumanSize(lostBytes) + ")";

        const auto start = std::chrono::steady_clock::now();
        std::vector<uint8_t> data;
        uint64_t bytes = 0;
        uint32_t failure = 0;
        for (const SItem& item : m_Items) {
            if (item.Seq <= lastSeq)
                continue;
            failure = Send(vm, item, &data);
            if (failure != 0)
                break;
            bytes += item.IsCut ? 0 : item.Size;
        }
        const double seconds = Seconds(std::chrono::steady_clock::now() - start);
        m_IngestBytes = m_PhaseOneBytes + bytes;
        m_IngestSeconds = m_PhaseOneSeconds + seconds;
        uint64_t writes = 0;
        for (const SItem& item : m_Items)
            writes += !item.IsCut;
        std::string detail2 = HumanSize(m_IngestBytes) + " in " + std::to_string(writes) + " writes of 4 KiB..1 MiB (" +
                              Rate(m_IngestBytes, m_IngestSeconds) + "), " + std::to_string(kRps) + " RPs";
        if (failure != 0)
            detail2 = std::string("resuming the stream failed: ") + RpsCodeName(failure);
        Report("ingest", failure == 0 && static_cast<int>(ListRps(vm).size()) == kRps, detail2);
    }

    // Reads every RP of the chain back and compares it with the model. The
    // history begins after historyStart: changes up to it were deleted.
    bool VerifyChain(const boost::shared_ptr<CVmRpStore>& vm, uint64_t historyStart)
    {
        const std::list<CVmRpStore::RP> rps = ListRps(vm.get());
        CDiskReader reader(vm);
        CModel model;
        std::mt19937_64 random(historyStart + 7);
        std::vector<uint8_t> got(kReadExtent);
        std::vector<uint8_t> expected(kReadExtent);
        uint64_t previous = historyStart;
        uint64_t compared = 0;
        auto item = m_Items.begin();
        while (item != m_Items.end() && item->Seq <= historyStart)
            ++item;
        for (const CVmRpStore::RP& rp : rps) {
            boost::shared_ptr<CRecoveryPoint> point = vm->GetRp(rp.SeqNum);
            if (!point || point->GetPrevSeqNum() != previous || m_Cuts.count(rp.SeqNum) == 0) {
                m_ReadsDetail = "the chain breaks at RP " + std::to_string(rp.SeqNum);
                return false;
            }
            // The extents each disk's writes of this RP touched.
            std::vector<std::set<uint64_t>> own(2);
            for (; item != m_Items.end() && item->Seq <= rp.SeqNum; ++item) {
                if (item->IsCut)
                    continue;
                model.Apply(*item);
                for (uint64_t extent = item->Offset / kReadExtent;
                     extent <= (item->Offset + item->Size - 1) / kReadExtent; ++extent)
                    own[item->Disk].insert(extent);
            }
            previous = rp.SeqNum;
            std::map<std::string, SChangeBits> changes = reader.Changes(rp.SeqNum, 0, kBitmapExtent, "RP");
            for (int disk = 0; disk < 2; ++disk) {
                const SChangeBits& bits = changes[kDiskIds[disk]];
                // The library holds data exactly where the model does.
                for (uint64_t extent = 0; extent < kDiskSize / kBitmapExtent; ++extent)
                    if (bits.Test(extent) != model.Touched(disk, extent, kBitmapExtent)) {
                        m_ReadsDetail = "RP " + std::to_string(rp.SeqNum) + " disk " + kDiskNames[disk] +
                                        ": the change bitmap differs from the model at byte " +
                                        std::to_string(extent * kBitmapExtent);
                        return false;
                    }
                // Its own extents and a sample of the others, as of the RP.
                std::set<uint64_t> extents = own[disk];
                std::uniform_int_distribution<uint64_t> pick(0, kDiskSize / kReadExtent - 1);
                for (uint32_t i = 0; i < kSampleExtents * 4 && extents.size() < own[disk].size() + kSampleExtents;
                     ++i) {
                    const uint64_t extent = pick(random);
                    if (model.Touched(disk, extent, kReadExtent))
                        extents.insert(extent);
                }
                for (uint64_t extent : extents) {
                    std::memset(got.data(), 0, kReadExtent);
                    const uint32_t code =
                        reader.Read(kDiskIds[disk], rp.SeqNum, 0, extent * kReadExtent, got.data(), kReadExtent);
                    model.Expected(disk, extent * kReadExtent, kReadExtent, expected.data());
                    if (code != 0 || got != expected) {
                        m_ReadsDetail = "RP " + std::to_string(rp.SeqNum) + " disk " + kDiskNames[disk] + " at byte " +
                                        std::to_string(extent * kReadExtent) +
                                        (code != 0 ? std::string(": ") + RpsCodeName(code) : ": data differs");
                        return false;
                    }
                    compared += kReadExtent;
                }
            }
        }
        m_RpsVerified += static_cast<uint32_t>(rps.size());
        m_ReadsDetail = std::to_string(rps.size()) + " RPs read as of each RP and matched the model (" +
                        HumanSize(compared) + " compared)";
        return true;
    }

    // The extents changed between two RPs on both sides of the crash are
    // those the model's writes between them touched.
    void CheckBitmaps(const boost::shared_ptr<CVmRpStore>& vm)
    {
        const std::list<CVmRpStore::RP> rps = ListRps(vm.get());
        std::vector<uint64_t> seqs;
        for (const CVmRpStore::RP& rp : rps)
            seqs.push_back(rp.SeqNum);
        const uint64_t from = seqs[kCrashRp / 2];
        const uint64_t to = seqs[kCrashRp + kCrashRp / 2];
        std::vector<std::set<uint64_t>> expected(2);
        for (const SItem& item : m_Items)
            if (!item.IsCut && item.Seq > from && item.Seq <= to)
                for (uint64_t extent = item.Offset / kBitmapExtent;
                     extent <= (item.Offset + item.Size - 1) / kBitmapExtent; ++extent)
                    expected[item.Disk].insert(extent);
        CDiskReader reader(vm);
        std::map<std::string, SChangeBits> changes = reader.Changes(to, from + 1, kBitmapExtent, "RP");
        bool passed = true;
        uint64_t count = 0;
        for (int disk = 0; disk < 2; ++disk) {
            const SChangeBits& bits = changes[kDiskIds[disk]];
            std::set<uint64_t> got;
            for (uint64_t extent = 0; extent < bits.NumBits; ++extent)
                if (bits.Test(extent))
                    got.insert(extent);
            passed = passed && got == expected[disk];
            count += got.size();
        }
        Report("change bitmaps", passed,
               "after RP " + std::to_string(from) + " up to RP " + std::to_string(to) + ": " + std::to_string(count) +
                   " extents of 64 KiB changed on 2 disks" +
                   (passed ? ", as the model says" : ", not as the model says"));
    }

    void Merge(const boost::shared_ptr<CVmRpStore>& vm)
    {
        if (!CanMerge()) {
            Report("merge", false, "this build of the library does not merge RPs in the background");
            return;
        }
        const std::list<CVmRpStore::RP> before = ListRps(vm.get());
        Check(vm->setMergeRules(kMergeRules), "setting the merge rules");
        Check(vm->enableRPMerging(true), "switching merging on");
        WaitForMerges(vm.get());
        Check(vm->enableRPMerging(false), "switching merging off");
        const std::list<CVmRpStore::RP> after = ListRps(vm.get());

        // Every consistent point survives as the end of an RP; level-1 RPs
        // exist; RPs younger than level 0's age are untouched.
        std::set<uint64_t> kept;
        uint32_t merged = 0;
        for (const CVmRpStore::RP& rp : after) {
            kept.insert(rp.SeqNum);
            boost::shared_ptr<CRecoveryPoint> point = vm->GetRp(rp.SeqNum);
            merged += point && point->GetLevel() == 1;
        }
        const int64_t now = static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        bool passed = merged > 0;
        for (const CVmRpStore::RP& rp : before) {
            if (rp.IsConsistent && !kept.count(rp.SeqNum))
                passed = false;
            // Young RPs stay (with a margin for the time the demo takes).
            if (static_cast<int64_t>(rp.Time) > now - kMergeRules.begin()->first + 5 && !kept.count(rp.SeqNum))
                passed = false;
        }
        const bool verified = passed && VerifyChain(vm, 0);
        Report("merge", verified,
               "rules 10m:1m,1h:15m: " + std::to_string(before.size() - after.size() + merged) +
                   " aged RPs merged into " + std::to_string(merged) + " level-1 RPs, consistent points kept; " +
                   (passed ? m_ReadsDetail : std::string("the merged chain is not as expected")));
    }

    void SnapList(const boost::shared_ptr<CVmRpStore>& vm)
    {
        const std::list<CVmRpStore::RP> before = ListRps(vm.get());
        std::vector<uint64_t> snapped;
        for (const CVmRpStore::RP& rp : before)
            if (rp.IsSnap)
                snapped.push_back(rp.SeqNum);
        if (snapped.size() < 3) {
            Report("snap list", false, "fewer than 3 snapped RPs are left");
            return;
        }
        // Keep the second and the last snapshot: everything before the second
        // goes, the others are un-snapped.
        const std::list<uint64_t> keep = {snapped[1], snapped.back()};
        Check(vm->setSnapList(keep), "setting the snap list");
        const std::list<CVmRpStore::RP> after = ListRps(vm.get());
        std::list<uint64_t> nowSnapped;
        for (const CVmRpStore::RP& rp : after)
            if (rp.IsSnap)
                nowSnapped.push_back(rp.SeqNum);
        boost::shared_ptr<CRecoveryPoint> oldest = vm->GetOldestRp();
        bool passed = !after.empty() && after.front().SeqNum == keep.front() && nowSnapped == keep && oldest;
        const uint64_t historyStart = oldest ? oldest->GetPrevSeqNum() : 0;
        std::set<uint64_t> remaining;
        for (const CVmRpStore::RP& rp : after)
            remaining.insert(rp.SeqNum);
        size_t unsnapped = 0;
        for (uint64_t seqNum : snapped)
            unsnapped += remaining.count(seqNum) && std::find(keep.begin(), keep.end(), seqNum) == keep.end();
        passed = passed && VerifyChain(vm, historyStart);
        Report("snap list", passed,
               "kept snapshots " + std::to_string(keep.front()) + " and " + std::to_string(keep.back()) + ": " +
                   std::to_string(before.size() - after.size()) + " older RPs deleted, " + std::to_string(unsnapped) +
                   " un-snapped; " + m_ReadsDetail);
    }

    void Prune(const boost::shared_ptr<CVmRpStore>& vm)
    {
        const std::list<CVmRpStore::RP> before = ListRps(vm.get());
        if (before.size() < 3) {
            Report("prune", false, "fewer than 3 RPs are left");
            return;
        }
        auto target = before.begin();
        std::advance(target, before.size() / 2);
        const uint64_t upTo = target->SeqNum;
        try {
            PruneChanges(vm.get(), upTo, "prune");
        } catch (const CToolError& error) {
            Report("prune", false, error.what());
            return;
        }
        const std::list<CVmRpStore::RP> after = ListRps(vm.get());
        boost::shared_ptr<CRecoveryPoint> oldest = vm->GetOldestRp();
        bool passed = oldest && oldest->GetPrevSeqNum() == upTo && after.front().SeqNum > upTo;
        passed = passed && VerifyChain(vm, upTo);
        Report("prune", passed,
               "up to RP " + std::to_string(upTo) + ": " + std::to_string(before.size() - after.size()) +
                   " RPs deleted, the history starts after it; " + m_ReadsDetail);
    }

    // Instant recovery: nbdkit serves the system disk as of the newest RP
    // through the rpstore plugin, beside this process writing the VM, and
    // nbdcopy copies it; the copy must be the disk as the model has it.
    void ServeOverNbd(CVmRpStore* vm)
    {
        const std::list<CVmRpStore::RP> rps = ListRps(vm);
        if (rps.empty()) {
            Report("serve", false, "no RP to serve");
            return;
        }
        const uint64_t rp = rps.back().SeqNum;
        const std::string nbdkit = "nbdkit";
        const std::string plugin = FindNbdkitPlugin(std::string());
        try {
            CheckNbdkitPlugin(nbdkit, plugin);
        } catch (const CToolError& error) {
            Report("serve", false, error.what());
            return;
        }
        std::error_code ec;
        const std::string store = std::filesystem::absolute(m_Options.Dir, ec).string();
        const std::string copy = (std::filesystem::path(store) / "served-system.img").string();
        std::filesystem::remove(copy, ec);
        std::string quoted = "'";
        for (char c : copy)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
        std::vector<std::string> args = {nbdkit,
                                         "-U",
                                         "-",
                                         "-r",
                                         "--run",
                                         "nbdcopy \"$uri\" " + quoted,
                                         plugin,
                                         "store=" + store,
                                         "vm=" + std::string(kVmId),
                                         "disk=" + std::string(kDiskIds[0]),
                                         "rp=" + std::to_string(rp),
                                         "size=" + std::to_string(kDiskSize),
                                         "cache=" + std::to_string(m_Options.CacheMiB << 20)};
        const auto start = std::chrono::steady_clock::now();
        CChildProcess server;
        std::string error;
        if (!server.Start(
                [&args](CChildProcess&) {
                    ExecProgram(args);
                    return 127;  // it could not run
                },
                &error)) {
            Report("serve", false, "cannot start nbdkit: " + error);
            return;
        }
        const int exitCode = server.Wait();
        const double seconds = Seconds(std::chrono::steady_clock::now() - start);
        if (exitCode != 0) {
            Report("serve", false,
                   "nbdkit with nbdcopy ended with " +
                       (exitCode < 0 ? std::string("a signal") : "exit code " + std::to_string(exitCode)));
            std::filesystem::remove(copy, ec);
            return;
        }
        // The model as of the RP: every write up to it.
        CModel model;
        for (const SItem& item : m_Items)
            if (!item.IsCut && item.Seq <= rp)
                model.Apply(item);
        CInputFile input;
        bool same = input.Open(copy, &error);
        std::string detail;
        std::vector<uint8_t> got(kReadExtent);
        std::vector<uint8_t> expected(kReadExtent);
        uint64_t size = 0;
        SFileInfo info;
        if (same && StatPath(copy, &info, &error))
            size = info.Size;
        if (same && size != kDiskSize) {
            same = false;
            detail = "the copy has " + std::to_string(size) + " bytes, the disk " + std::to_string(kDiskSize);
        }
        for (uint64_t offset = 0; same && offset < kDiskSize; offset += kReadExtent) {
            if (!input.ReadAt(offset, got.data(), kReadExtent, &error))
                break;
            model.Expected(0, offset, kReadExtent, expected.data());
            if (got != expected) {
                same = false;
                detail = "the copy differs from the model at byte " + std::to_string(offset);
            }
        }
        if (!error.empty() && detail.empty()) {
            same = false;
            detail = "cannot read the copy: " + error;
        }
        std::filesystem::remove(copy, ec);
        Report("serve", same,
               same ? "disk " + std::string(kDiskNames[0]) + " as of RP " + std::to_string(rp) +
                          " served by nbdkit and copied with nbdcopy (" + Rate(kDiskSize, seconds) +
                          "): matched the model"
                    : detail);
    }

    void Summary(CVmRpStore* vm)
    {
        uint64_t journalBytes = 0;
        for (const std::string& dir : vm->GetVmDirs())
            for (uint32_t level = 0; level < vm->GetNumLevels(); ++level) {
                std::error_code ec;
                const std::filesystem::path levelDir = std::filesystem::path(dir) / CVmRpStore::GetLevelDir(level);
                for (std::filesystem::directory_iterator it(levelDir, ec), end; !ec && it != end; it.increment(ec)) {
                    std::error_code sizeError;
                    const uintmax_t size = std::filesystem::file_size(it->path(), sizeError);
                    if (!sizeError)
                        journalBytes += size;
                }
            }
        const std::list<CVmRpStore::RP> rps = ListRps(vm);
        std::printf("\n  %-26s %s\n", "bytes ingested", HumanSize(m_IngestBytes).c_str());
        std::printf("  %-26s %s\n", "ingest rate", Rate(m_IngestBytes, m_IngestSeconds).c_str());
        std::printf("  %-26s %zu\n", "RPs kept", rps.size());
        std::printf("  %-26s %s\n", "journal bytes", HumanSize(journalBytes).c_str());
        std::printf("  %-26s %u\n", "RPs verified", m_RpsVerified);
        std::printf("  %-26s %s\n", "rolled back by the crash", m_RolledBack.c_str());
    }

    SDemoOptions m_Options;
    std::vector<SItem> m_Items;
    std::map<uint64_t, const SItem*> m_Cuts;  // SeqNum -> the RP marker
    bool m_bAllPassed = true;
    bool m_bIngested = false;
    uint64_t m_CheckpointSeq = 0;
    uint64_t m_LastAcked = 0;
    uint64_t m_PhaseOneBytes = 0;
    double m_PhaseOneSeconds = 0;
    uint64_t m_IngestBytes = 0;
    double m_IngestSeconds = 0;
    std::string m_RolledBack;
    std::string m_ReadsDetail;
    uint32_t m_RpsVerified = 0;
};

}  // namespace

int RunDemo(const SDemoOptions& options)
{
    CDemo demo(options);
    return demo.Run();
}

}  // namespace rpstool
