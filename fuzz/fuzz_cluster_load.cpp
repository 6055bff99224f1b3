// Loading a cluster (CCluster::LoadData) over journal entries built from the
// input: a chain of up to four versions of one cluster, each a header entry
// with its bitmaps and data entries of the input's block size, with other
// entries in between; now and then one field of a header, a data entry or
// the record is forged (the checksums stay right, as they would for data
// written wrongly or a record pointing at the wrong place).
//
// Properties checked: for a chain written as the library writes it, the load
// succeeds and every sector holds the data of the newest version that carries
// it; for a forged chain, a load that succeeds holds for every sector the
// data some version wrote for that very sector, never other bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "FuzzSupport.h"
#include "ZOZ/Platform/ZozUUID.h"
#include "ZOZ/RpStore/Bitmap.h"
#include "ZOZ/RpStore/Cluster.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Disk.h"
#include "ZOZ/RpStore/Journal.h"

namespace {

const char* const kDiskId = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
const uint64_t kClusterId = 7;
const uint64_t kRpId = 3;

// Stands in for the recovery point: loading needs only its id.
class LoadOwner : public CClusterOwner {
public:
    uint64_t GetId() const override { return kRpId; }
    CVmRpStoreDb* GetDb() const override { return nullptr; }
    CStatus SaveCluster(const boost::shared_ptr<CCluster>&) override { return CStatus(RPS_FAILED); }
    CStatus Evict(const boost::shared_ptr<CCluster>&) override { return CStatus(RPS_FAILED); }
    void GetOwnerRefs(SClusterOwnerRefs*) override {}
};

LoadOwner g_Owner;
CClusterCache* g_pCache = nullptr;
CJournal* g_pJournal = nullptr;  // one journal for the process, cut back after every input

// The bytes a version writes for a sector: they name the sector and the
// version, so that a sector holding another sector's or version's data shows.
void FillSector(uint8_t* data, uint32_t sectorSize, uint64_t sector, uint32_t version)
{
    for (uint32_t i = 0; i < sectorSize; ++i)
        data[i] = static_cast<uint8_t>((sector * 131 + version * 17 + i * 7 + (i >> 8)) & 0xFF);
    std::memcpy(data, &sector, sizeof(sector));
    std::memcpy(data + 8, &version, sizeof(version));
}

bool SectorIs(const uint8_t* data, uint32_t sectorSize, uint64_t sector, uint32_t version)
{
    std::vector<uint8_t> want(sectorSize);
    FillSector(want.data(), sectorSize, sector, version);
    return std::memcmp(want.data(), data, sectorSize) == 0;
}

struct Version {
    CBitmap Carried;  // sectors whose data the version carries
    CJournalPosition HeaderPos;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    rpsfuzz::Initialize("cluster_load");
    g_pCache = new CClusterCache();
    CStatus status = g_pCache->Initialize(64ull << 20);
    FUZZ_CHECK(status.Ok(), status.ToStr());
    std::string dir = rpsfuzz::ScratchDir() + "/Level_00";
    std::filesystem::create_directories(dir);
    g_pJournal = new CJournal();
    CJournal::InitArgs args;
    args.Dirs.push_back(dir);
    g_pJournal->Initialize(args);
    status = g_pJournal->Create();
    FUZZ_CHECK(status.Ok(), status.ToStr());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const uint32_t sectorSizes[] = {512, 1024};
    const uint32_t clusterSectors[] = {8, 16, 24, 64};
    const uint32_t sectorSize = sectorSizes[input.ConsumeIntegralInRange<int>(0, 1)];
    const uint32_t sectors = clusterSectors[input.ConsumeIntegralInRange<int>(0, 3)];
    const uint32_t bmpSize = sectors / 8;

    CDisk disk;
    CDisk::InitArgs diskArgs;
    diskArgs.CacheBlockSize = g_pCache->GetAllocBlockSize();
    diskArgs.DiskRec.Id = kDiskId;
    diskArgs.DiskRec.SectorSize = sectorSize;
    diskArgs.DiskRec.ClusterSize = sectorSize * sectors;
    disk.Initialize(diskArgs);  // always succeeds
    CStatus status = disk.Open();
    FUZZ_CHECK(status.Ok(), status.ToStr());
    const uint64_t firstSector = disk.ClusterToSector(kClusterId);
    const ZozUUID guid(kDiskId);

    const CJournalPosition start = g_pJournal->GetCurPos();
    std::vector<Version> versions;
    CBitmap full(sectors);
    bool forged = false;
    const uint32_t versionCount = input.ConsumeIntegralInRange<uint32_t>(1, 4);
    for (uint32_t v = 0; v < versionCount; ++v) {
        Version version;
        version.Carried.resize(sectors);
        const uint64_t bits = input.ConsumeIntegral<uint64_t>();
        for (uint32_t s = 0; s < sectors; ++s)
            if ((bits >> (s % 64)) & 1)
                version.Carried.set(s);
        full |= version.Carried;

        // Other entries between versions, as other clusters' saves leave.
        if (input.ConsumeIntegralInRange<int>(0, 3) == 0) {
            std::string other = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, 64));
            CJournal::IoVec range = {&other[0], static_cast<uint32_t>(other.size())};
            status = g_pJournal->Write(JE_CLUSTER_DATA, other.empty() ? nullptr : &range, other.empty() ? 0 : 1,
                                       nullptr);
            FUZZ_CHECK(status.Ok(), status.ToStr());
        }

        const uint32_t blockSectors[] = {1, 2, 3, 8, 128};
        uint32_t dataBlockSize = sectorSize * blockSectors[input.ConsumeIntegralInRange<int>(0, 4)];

        alignas(8) uint8_t headerBuf[CCluster::HEADER_BUFFER_SIZE] = {};
        CCluster::ClusterHeader* pCH = reinterpret_cast<CCluster::ClusterHeader*>(headerBuf);
        pCH->Id = kClusterId;
        pCH->RpId = kRpId;
        std::memcpy(pCH->DiskId, guid.data(), sizeof(pCH->DiskId));
        pCH->BmpSize = bmpSize;
        pCH->SectorBmpOff = CCluster::HEADER_SIZE;
        pCH->PrevJrnlId = versions.empty() ? 0 : versions.back().HeaderPos.Id;
        pCH->PrevJrnlOffset = versions.empty() ? 0 : versions.back().HeaderPos.Offset;
        pCH->DataBlockSize = dataBlockSize;
        full.ToVector(headerBuf + CCluster::HEADER_SIZE, bmpSize);
        uint32_t payload = CCluster::HEADER_SIZE + bmpSize;
        if (version.Carried != full) {
            pCH->LoadedBmpOff = CCluster::HEADER_SIZE + bmpSize;
            version.Carried.ToVector(headerBuf + payload, bmpSize);
            payload += bmpSize;
        } else {
            pCH->LoadedBmpOff = CCluster::HEADER_SIZE;
        }

        // The carried sectors' data in increasing order, cut into entries.
        std::string bytes;
        for (size_t bit = version.Carried.find_first(); bit != CBitmap::npos; bit = version.Carried.find_next(bit)) {
            std::string sector(sectorSize, '\0');
            FillSector(reinterpret_cast<uint8_t*>(&sector[0]), sectorSize, firstSector + bit, v);
            bytes += sector;
        }
        std::vector<std::string> chunks;
        for (size_t at = 0; at < bytes.size(); at += dataBlockSize)
            chunks.push_back(bytes.substr(at, dataBlockSize));
        if (chunks.empty())
            chunks.push_back(std::string());

        uint32_t headerType = JE_CLUSTER_HEADER;
        const uint8_t forgery = input.ConsumeIntegral<uint8_t>();
        if (forgery >= 224) {
            forged = true;
            if (std::getenv("RPSFUZZ_VERBOSE"))
                std::fprintf(stderr, "version %u of %u: forgery %u, block %u, carried %zu, sectors %u x %u\n", v,
                             versionCount, forgery % 10, dataBlockSize, version.Carried.count(), sectors, sectorSize);
            const uint32_t value = input.ConsumeIntegral<uint32_t>();
            switch (forgery % 10) {
            case 0: pCH->BmpSize = value; break;
            case 1: pCH->SectorBmpOff = value; break;
            case 2: pCH->LoadedBmpOff = value % 512; break;
            case 3: pCH->DataBlockSize = value % (4 * dataBlockSize + 1); break;
            case 4: pCH->PrevJrnlId = value % 3; pCH->PrevJrnlOffset = input.ConsumeIntegral<uint32_t>() % 4096; break;
            case 5: chunks.pop_back(); break;                                      // a data entry missing
            case 6: chunks.back().resize(chunks.back().size() / 2); break;          // the last one short
            case 7: chunks.back() += std::string(sectorSize, 'x'); break;           // the last one long
            case 8: headerType = JE_CLUSTER_DATA; break;
            default: payload = input.ConsumeIntegralInRange<uint32_t>(0, payload); break;
            }
        }
        pCH->HostToNetwork();

        // One append, as a save makes it.
        std::vector<CJournal::Entry> entries;
        entries.emplace_back(headerType, 1);
        entries.back().IoVecs.push_back(CJournal::IoVec{headerBuf, payload});
        for (std::string& chunk : chunks) {
            entries.emplace_back(JE_CLUSTER_DATA, 1);
            if (!chunk.empty())
                entries.back().IoVecs.push_back(CJournal::IoVec{&chunk[0], static_cast<uint32_t>(chunk.size())});
        }
        status = g_pJournal->Write(entries.data(), static_cast<uint32_t>(entries.size()));
        FUZZ_CHECK(status.Ok(), status.ToStr());
        version.HeaderPos = entries[0].JrnlPos;
        versions.push_back(version);
    }

    CCluster::InitArgs args;
    args.pRp = &g_Owner;
    args.pJournal = g_pJournal;
    args.pDisk = &disk;
    args.pCache = g_pCache;
    args.CluRec.RpId = kRpId;
    args.CluRec.Id = kClusterId;
    args.CluRec.SetDiskId(kDiskId);
    args.CluRec.JrnlPos = versions.back().HeaderPos;
    args.CluRec.SectorBmp = full;
    const uint8_t recordForgery = input.ConsumeIntegral<uint8_t>();
    if (recordForgery >= 240) {
        forged = true;
        if (std::getenv("RPSFUZZ_VERBOSE"))
            std::fprintf(stderr, "record forgery %u\n", recordForgery & 1);
        if (recordForgery & 1) {
            const uint64_t bits = input.ConsumeIntegral<uint64_t>();
            for (uint32_t s = 0; s < sectors; ++s)
                args.CluRec.SectorBmp[s] = ((bits >> (s % 64)) & 1) != 0;
        } else {
            args.CluRec.JrnlPos.Offset = input.ConsumeIntegralInRange<uint32_t>(0, g_pJournal->GetCurPos().Offset + 64);
        }
    }
    const CBitmap recorded = args.CluRec.SectorBmp;

    boost::shared_ptr<CCluster> cluster = boost::make_shared<CCluster>();
    cluster->Initialize(args);  // always succeeds
    status = cluster->Open();
    FUZZ_CHECK(status.Ok(), status.ToStr());
    status = cluster->LoadData();
    if (!forged)
        FUZZ_CHECK(status.Ok(), "a chain written as saves write it failed to load: " + status.ToStr());
    if (status.Ok()) {
        FUZZ_CHECK(cluster->IsLoaded(), "loaded without the flag");
        std::vector<uint8_t> memory(static_cast<size_t>(sectorSize) * sectors, 0xEE);
        CDisk::CBuffer buffer;
        buffer.InitRead(&disk, disk.ClusterToOffset(kClusterId), memory.data(), static_cast<uint32_t>(memory.size()));
        status = cluster->Read(&buffer);
        FUZZ_CHECK(status.Ok(), "read of a loaded cluster failed: " + status.ToStr());
        for (uint32_t s = 0; s < sectors; ++s) {
            const uint8_t* got = memory.data() + static_cast<size_t>(s) * sectorSize;
            FUZZ_CHECK(buffer.IsSectorValid(firstSector + s) == recorded.test(s), "sector " + std::to_string(s) +
                                                                                     " valid against its record");
            if (!recorded.test(s))
                continue;
            // The newest version that carries the sector is the one a sound
            // chain must give; a forged chain must give some version's copy.
            bool matched = false;
            for (uint32_t v = versionCount; v-- > 0 && !matched;) {
                if (!versions[v].Carried.test(s))
                    continue;
                matched = SectorIs(got, sectorSize, firstSector + s, v);
                if (!forged)
                    break;
            }
            FUZZ_CHECK(matched, "sector " + std::to_string(s) + " holds data no version wrote for it");
        }
    } else {
        FUZZ_CHECK(!cluster->IsLoaded() && cluster->GetBlockCount() == 0, "a failed load kept memory");
    }
    cluster->Close();
    cluster.reset();

    status = g_pJournal->TruncateRight(start);
    FUZZ_CHECK(status.Ok(), status.ToStr());
    return 0;
}
