// Sequential change streaming (CRecoveryPoint::StreamChangesSequential with a
// CStreamingThread) over a committed recovery point whose journal range is
// built from the input: cluster versions of two disks of different geometry
// (a header entry followed by its data entries, in one append as a save
// writes them), other entries in between, and versions forged by the input:
// header fields, header lengths, data entries missing, of another kind or
// another length, disks the store does not know. Now and then the sink fails
// at a chosen call.
//
// Properties checked, against the versions as written:
// - every call of the sink names a known disk and a non-empty run of whole
//   sectors inside the cluster of the version it came from;
// - the calls before the first forged version are exactly the runs of set
//   sectors of the well-formed versions, in journal order, with their data;
// - without a forged version the stream succeeds (or, with a failing sink,
//   gives RPS_OS_ERROR with the sink's code and no call after the failing
//   one); with one it succeeds or gives RPS_CORRUPT or RPS_NOT_FOUND.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "FuzzSupport.h"
#include "ZOZ/Platform/ZozUUID.h"
#include "ZOZ/RpStore/Cluster.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/RecoveryPoint.h"
#include "ZOZ/RpStore/StreamingThread.h"
#include "ZOZ/RpStore/VmRpStoreReader.h"
#include "support/RpTestOwner.h"

namespace {

struct DiskShape {
    const char* Id;
    uint32_t SectorSize;
    uint32_t ClusterSize;
};
// 512 KiB clusters of 512-byte sectors, and 64 KiB clusters of 4 KiB sectors.
const DiskShape kDisks[] = {{"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", 512, 524288},
                            {"F0E1D2C3-B4A5-9687-7869-5A4B3C2D1E0F", 4096, 65536}};
const int32_t kSinkError = -1117;

CClusterCache* g_pCache = nullptr;
rpstest::RpTestOwner* g_pOwner = nullptr;
uint64_t g_NextRpId = 1000;

struct Call {
    std::string DiskId;
    uint64_t Offset;
    uint32_t Length;
    std::vector<uint8_t> Data;
};

// Records every call; fails the one with the chosen index (counting from 0).
class Sink : public CVmRpStore::StreamIface {
public:
    explicit Sink(int64_t failAt) : m_FailAt(failAt) {}
    CLmError write(const std::string& diskId, uint64_t offset, uint32_t length, const void* data) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        m_Calls.push_back(Call{diskId, offset, length, std::vector<uint8_t>(bytes, bytes + length)});
        if (static_cast<int64_t>(m_Calls.size()) - 1 == m_FailAt)
            return CLmError(kSinkError, "sink refuses");
        return CLmError::Success();
    }
    CLmError extentDone(const std::string&, uint64_t) override { return CLmError::Success(); }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }

private:
    std::mutex m_Mutex;
    std::vector<Call> m_Calls;  // guarded by m_Mutex
    int64_t m_FailAt;
};

uint8_t SectorByte(uint64_t seed, uint32_t sector, uint32_t index)
{
    return static_cast<uint8_t>(seed * 31 + sector * 7 + index);
}

// One cluster version as appended, and the calls a stream makes of it.
struct Version {
    bool Forged = false;
    std::vector<Call> Expected;
};

// Appends a cluster version of the input's choosing; returns what a stream
// must make of it when it is well formed.
Version AppendVersion(FuzzedDataProvider& input, CJournal* pJournal, uint64_t rpId)
{
    Version version;
    const int diskIndex = input.ConsumeIntegralInRange<int>(0, 1);
    const DiskShape& disk = kDisks[diskIndex];
    const uint32_t sectors = disk.ClusterSize / disk.SectorSize;
    const uint32_t bmpSize = sectors / 8;
    const uint64_t clusterNum = input.ConsumeIntegralInRange<uint64_t>(0, 5);
    const uint64_t seed = input.ConsumeIntegral<uint8_t>();

    // The sectors (the bitmaps give sector 8k + j as bit 7 - j of byte k):
    // up to 16 bitmap bytes from the input, placed at a byte
    // offset of its choosing (so that high sectors are reached too).
    std::vector<uint8_t> bitmap(bmpSize, 0);
    const uint32_t at = input.ConsumeIntegralInRange<uint32_t>(0, bmpSize - 1);
    std::string bits = input.ConsumeBytesAsString(std::min<uint32_t>(16, bmpSize - at));
    std::memcpy(bitmap.data() + at, bits.data(), bits.size());

    // Data blocks: whole sectors, at most a data entry.
    const uint32_t maxBlockSectors = CCluster::DATA_BLOCK_SIZE / disk.SectorSize;
    const uint32_t blockSize =
        disk.SectorSize * (input.ConsumeBool() ? maxBlockSectors : input.ConsumeIntegralInRange<uint32_t>(1, maxBlockSectors));

    std::vector<uint8_t> data;
    for (uint32_t s = 0; s < sectors; ++s)
        if (bitmap[s / 8] & (0x80u >> (s % 8)))
            for (uint32_t i = 0; i < disk.SectorSize; ++i)
                data.push_back(SectorByte(seed, s, i));

    // Runs of consecutive set sectors, each one call.
    for (uint32_t s = 0, used = 0; s < sectors;) {
        if (!(bitmap[s / 8] & (0x80u >> (s % 8)))) {
            ++s;
            continue;
        }
        uint32_t e = s;
        while (e < sectors && (bitmap[e / 8] & (0x80u >> (e % 8))))
            ++e;
        const uint32_t length = (e - s) * disk.SectorSize;
        version.Expected.push_back(Call{disk.Id, clusterNum * disk.ClusterSize + static_cast<uint64_t>(s) * disk.SectorSize,
                                        length, std::vector<uint8_t>(data.begin() + used, data.begin() + used + length)});
        used += length;
        s = e;
    }

    std::vector<uint8_t> header(CCluster::HEADER_SIZE + 2 * bmpSize, 0);
    CCluster::ClusterHeader* pCH = reinterpret_cast<CCluster::ClusterHeader*>(header.data());
    pCH->Id = clusterNum;
    pCH->RpId = rpId;
    std::memcpy(pCH->DiskId, ZozUUID(disk.Id).data(), sizeof(pCH->DiskId));
    pCH->BmpSize = bmpSize;
    pCH->SectorBmpOff = CCluster::HEADER_SIZE;
    pCH->LoadedBmpOff = CCluster::HEADER_SIZE + bmpSize;
    pCH->DataBlockSize = blockSize;
    std::memcpy(header.data() + pCH->SectorBmpOff, bitmap.data(), bmpSize);
    std::memcpy(header.data() + pCH->LoadedBmpOff, bitmap.data(), bmpSize);

    // The data entries and their kinds.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> entries;
    for (size_t done = 0; done < data.size(); done += blockSize) {
        const size_t length = std::min<size_t>(blockSize, data.size() - done);
        entries.emplace_back(JE_CLUSTER_DATA, std::vector<uint8_t>(data.begin() + done, data.begin() + done + length));
    }

    const uint8_t forgery = input.ConsumeIntegral<uint8_t>();
    const int kind = forgery >= 208 ? forgery % 10 : -1;
    version.Forged = kind >= 0;
    const uint32_t loadedOff = pCH->LoadedBmpOff;
    // Forged fields, in host order.
    switch (kind) {
    case 0: pCH->BmpSize = input.ConsumeIntegral<uint32_t>(); break;
    case 1: pCH->LoadedBmpOff = input.ConsumeIntegral<uint32_t>(); break;
    case 2: pCH->DataBlockSize = input.ConsumeIntegral<uint32_t>(); break;
    case 3: {
        std::string bytes = input.ConsumeBytesAsString(sizeof(pCH->DiskId));
        std::memcpy(pCH->DiskId, bytes.data(), bytes.size());
        break;
    }
    default: break;
    }
    pCH->HostToNetwork();
    pCH = nullptr;  // the header may be resized below
    // Forged bytes and entries, in file order.
    switch (kind) {
    case 4: header.resize(input.ConsumeIntegralInRange<size_t>(0, CCluster::HEADER_BUFFER_SIZE + 64)); break;
    case 5:
        if (!entries.empty())
            entries.erase(entries.begin() + input.ConsumeIntegralInRange<size_t>(0, entries.size() - 1));
        break;
    case 6:
        if (!entries.empty())
            entries[input.ConsumeIntegralInRange<size_t>(0, entries.size() - 1)].first =
                input.ConsumeIntegralInRange<uint32_t>(1, 7);
        break;
    case 7:
        if (!entries.empty())
            entries[input.ConsumeIntegralInRange<size_t>(0, entries.size() - 1)].second.resize(
                input.ConsumeIntegralInRange<size_t>(0, CCluster::DATA_BLOCK_SIZE + 512));
        break;
    case 8: {
        // The loaded bitmap names other sectors than the data carries.
        std::string other = input.ConsumeBytesAsString(4);
        for (size_t i = 0; i < other.size(); ++i)
            header[loadedOff + (at + i) % bmpSize] ^= static_cast<uint8_t>(other[i]);
        break;
    }
    case 9: {
        std::string bytes = input.ConsumeBytesAsString(CCluster::HEADER_SIZE);
        std::memcpy(header.data(), bytes.data(), bytes.size());
        break;
    }
    default: break;
    }

    std::vector<CJournal::Entry> appended;
    appended.emplace_back(JE_CLUSTER_HEADER, 1);
    if (!header.empty())
        appended.back().IoVecs.push_back(CJournal::IoVec{header.data(), static_cast<uint32_t>(header.size())});
    for (auto& entry : entries) {
        appended.emplace_back(entry.first, 1);
        if (!entry.second.empty())
            appended.back().IoVecs.push_back(
                CJournal::IoVec{entry.second.data(), static_cast<uint32_t>(entry.second.size())});
    }
    CStatus status = pJournal->Write(appended.data(), static_cast<uint32_t>(appended.size()));
    FUZZ_CHECK(status.Ok(), status.ToStr());
    return version;
}

bool SameCall(const Call& a, const Call& b)
{
    return a.DiskId == b.DiskId && a.Offset == b.Offset && a.Length == b.Length && a.Data == b.Data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    rpsfuzz::Initialize("stream");
    g_pCache = new CClusterCache();
    CStatus status = g_pCache->Initialize(16ull << 20);
    FUZZ_CHECK(status.Ok(), status.ToStr());
    g_pOwner = new rpstest::RpTestOwner(rpsfuzz::ScratchDir() + "/vm", g_pCache);
    status = g_pOwner->Create();
    FUZZ_CHECK(status.Ok(), status.ToStr());
    for (const DiskShape& disk : kDisks) {
        CDisk* pDisk = nullptr;
        status = g_pOwner->AddDisk(disk.Id, &pDisk, disk.SectorSize, disk.ClusterSize);
        FUZZ_CHECK(status.Ok(), status.ToStr());
    }
    status = g_pOwner->CommitStandingTxn();
    FUZZ_CHECK(status.Ok(), status.ToStr());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    CJournal* pJournal = g_pOwner->GetJournal();
    const uint64_t rpId = ++g_NextRpId;
    // The range of a committed RP begins with its BeginRp entry, before its
    // end marker even when it holds nothing.
    CJournal::BeginRp begin = {};
    begin.RpId = rpId;
    begin.HostToNetwork();
    CJournal::IoVec beginRange = {&begin, sizeof(begin)};
    CJournalPosition start;
    CStatus began = pJournal->Write(JE_BEGIN_RP, &beginRange, 1, &start);
    FUZZ_CHECK(began.Ok(), began.ToStr());

    std::vector<Call> expected;  // the calls before the first forged version
    bool forged = false;
    const uint32_t count = input.ConsumeIntegralInRange<uint32_t>(0, 8);
    for (uint32_t i = 0; i < count; ++i) {
        if (input.ConsumeIntegralInRange<int>(0, 3) == 0) {
            // Another kind of entry, stepped over by the stream.
            uint32_t type = input.ConsumeIntegralInRange<uint32_t>(1, 7);
            if (type == JE_CLUSTER_HEADER)
                type = JE_CLUSTER_DATA;
            std::string payload = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, 80));
            CJournal::IoVec range = {&payload[0], static_cast<uint32_t>(payload.size())};
            CStatus status = pJournal->Write(type, payload.empty() ? nullptr : &range, payload.empty() ? 0 : 1, nullptr);
            FUZZ_CHECK(status.Ok(), status.ToStr());
            continue;
        }
        Version version = AppendVersion(input, pJournal, rpId);
        if (version.Forged)
            forged = true;
        if (!forged)
            expected.insert(expected.end(), version.Expected.begin(), version.Expected.end());
    }
    std::string marker = rpsfuzz::EndRpPayload(rpId, 10, false);
    CJournal::IoVec range = {&marker[0], static_cast<uint32_t>(marker.size())};
    CJournalPosition end;
    CStatus status = pJournal->Write(JE_END_RP, &range, 1, &end);
    FUZZ_CHECK(status.Ok(), status.ToStr());

    CRecoveryPointRecord record;
    record.Id = rpId;
    record.SeqNum = 10;
    record.PrevSeqNum = 0;
    record.StartJrnlPos = start;
    record.EndJrnlPos = end;
    record.State = RP_STATE_COMMITTED;
    boost::shared_ptr<CRecoveryPoint> rp = boost::make_shared<CRecoveryPoint>();
    CRecoveryPoint::InitArgs args;
    args.pStore = g_pOwner;
    args.pJournal = pJournal;
    args.RpRec = record;
    rp->Initialize(args);  // always succeeds
    status = rp->Open();
    FUZZ_CHECK(status.Ok(), status.ToStr());

    const int64_t failAt = input.ConsumeIntegralInRange<int>(0, 5) == 0 ? input.ConsumeIntegralInRange<int64_t>(0, 6) : -1;
    Sink sink(failAt);
    {
        CStreamingThread streamer(nullptr, &sink);
        status = streamer.Start();
        FUZZ_CHECK(status.Ok(), status.ToStr());
        status = rp->StreamChangesSequential(&streamer);
        CStatus drained = streamer.Wait();
        if (status.Ok())
            status = drained;
        CStatus stopped = streamer.Stop();
        FUZZ_CHECK(stopped.Ok(), stopped.ToStr());
    }
    const std::vector<Call> calls = sink.Calls();

    // Every call lies inside a cluster of a known disk, in whole sectors.
    for (const Call& call : calls) {
        const DiskShape* pDisk = nullptr;
        for (const DiskShape& disk : kDisks)
            if (call.DiskId == disk.Id)
                pDisk = &disk;
        FUZZ_CHECK(pDisk != nullptr, "call for unknown disk " + call.DiskId);
        FUZZ_CHECK(call.Length > 0 && call.Length % pDisk->SectorSize == 0 && call.Offset % pDisk->SectorSize == 0,
                   "call of " + std::to_string(call.Length) + " bytes at " + std::to_string(call.Offset));
        FUZZ_CHECK(call.Offset / pDisk->ClusterSize == (call.Offset + call.Length - 1) / pDisk->ClusterSize,
                   "call of " + std::to_string(call.Length) + " bytes at " + std::to_string(call.Offset) +
                       " crosses a cluster");
    }
    const bool sinkFailed = failAt >= 0 && static_cast<int64_t>(calls.size()) > failAt;
    if (sinkFailed) {
        FUZZ_CHECK(static_cast<int64_t>(calls.size()) == failAt + 1, "calls after the sink failed");
        // The reader may meet a forged version before it learns of the
        // sink's failure.
        const bool sinkStatus =
            status.GetCode() == RPS_OS_ERROR && status.GetOsCode() == static_cast<uint32_t>(kSinkError);
        FUZZ_CHECK(sinkStatus || (forged && (status.GetCode() == RPS_CORRUPT || status.GetCode() == RPS_NOT_FOUND)),
                   "a failing sink gave " + status.ToStr());
    }
    if (std::getenv("RPSFUZZ_VERBOSE")) {
        std::fprintf(stderr, "status %s, fail at %lld, forged %d\n", status.ToStr().c_str(),
                     static_cast<long long>(failAt), forged ? 1 : 0);
        for (const Call& call : expected)
            std::fprintf(stderr, "expected %s %llu %u [%02x]\n", call.DiskId.c_str(),
                         static_cast<unsigned long long>(call.Offset), call.Length, call.Data[0]);
        for (const Call& call : calls)
            std::fprintf(stderr, "call %s %llu %u [%02x]\n", call.DiskId.c_str(),
                         static_cast<unsigned long long>(call.Offset), call.Length, call.Data[0]);
    }
    // The well-formed versions before the first forged one, exactly.
    const size_t prefix = std::min(calls.size(), expected.size());
    for (size_t i = 0; i < prefix; ++i)
        FUZZ_CHECK(SameCall(calls[i], expected[i]), "call " + std::to_string(i) + " (" + calls[i].DiskId + ", " +
                                                        std::to_string(calls[i].Offset) + ", " +
                                                        std::to_string(calls[i].Length) + ") is not the one written");
    if (!forged && !sinkFailed) {
        FUZZ_CHECK(status.Ok(), "stream of well-formed versions failed: " + status.ToStr());
        FUZZ_CHECK(calls.size() == expected.size(),
                   std::to_string(calls.size()) + " calls, expected " + std::to_string(expected.size()));
    } else if (!sinkFailed && !status.Ok()) {
        FUZZ_CHECK(status.GetCode() == RPS_CORRUPT || status.GetCode() == RPS_NOT_FOUND,
                   "a forged version gave " + status.ToStr());
    }

    status = rp->Close();
    FUZZ_CHECK(status.Ok(), status.ToStr());
    status = pJournal->TruncateRight(start);
    FUZZ_CHECK(status.Ok(), status.ToStr());
    return 0;
}
