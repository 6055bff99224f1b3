// Rolling a recovery point back to its checkpoint (CRecoveryPoint::Recover)
// over journal entries and cluster records built from the input: cluster
// header entries of two disks (one whose id is a GUID, one whose id is not)
// before and after the checkpoint's end marker, with fields, lengths and
// bitmaps of the input's choosing, other entries in between, and cluster
// records that point before, at or behind the marker.
//
// Properties checked, against a reference reading of the same entries: the
// status (success, or RPS_CORRUPT for a cluster entry that cannot be a
// header or whose bitmap does not lie behind its header within the entry); after success every record that pointed at or behind the marker
// names the last matching header before it, with that header's full bitmap,
// or is gone when there is none, and every other record is unchanged; after
// a failure no record changed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "FuzzSupport.h"
#include "ZOZ/Platform/ZozUUID.h"
#include "ZOZ/RpStore/Cluster.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/RecoveryPoint.h"
#include "support/RpTestOwner.h"

namespace {

// Headers and records pick their disk from this list by index, so the two can meet. A header holds
// only 16 raw bytes of the id, so the reference compares ids in the spelling ZozUUID gives them,
// not as written here.
const char* const kDiskIds[] = {"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", "DISK-B"};
const uint32_t kSectors = 1024;  // 512 KiB clusters of 512-byte sectors
// One bit per sector: 1024 / 8 = 128 bytes.
const uint32_t kBmpSize = kSectors / 8;

// Made once by LLVMFuzzerInitialize and shared by every input, so a run has to take its records
// and journal entries away again before it returns.
CClusterCache* g_pCache = nullptr;
rpstest::RpTestOwner* g_pOwner = nullptr;
// Raised before use, so the first input works under 1001. A fresh id per input keeps its records
// apart from those of earlier runs.
uint64_t g_NextRpId = 1000;

// A cluster header entry as it went into the journal. Length equals Payload.size(), which may be
// less than a whole header when the input forged the length.
struct HeaderEntry {
    CJournalPosition Pos;
    uint32_t Length = 0;
    std::string Payload;  // as written (network order)
};

// Identifies a cluster record. The disk id comes in two spellings: as the record holds it in the
// maps of records, and as ZozUUID prints it in the rollback map. Keys of the two kinds must not be
// mixed.
struct RecordKey {
    std::string DiskId;
    uint64_t Id;
    bool operator<(const RecordKey& other) const
    {
        // The cluster id decides only between equal disk ids, which gives the strict ordering
        // std::map needs.
        return DiskId < other.DiskId || (DiskId == other.DiskId && Id < other.Id);
    }
};

// Turns a header's raw disk id into the spelling of the rollback keys. Bytes 0a 1b 2c 3d at the
// front give text starting "0a1b2c3d-"; the pass through ZozUUID then makes it comparable with
// ZozUUID(DiskId).toString().
std::string GuidText(const uint8_t* bytes)
{
    // 32 hex digits, 4 hyphens and the terminating null take 37 of the 40 bytes.
    char text[40];
    std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return ZozUUID(text).toString();
}

// Reads back what the store holds for the recovery point, keyed so that it can be compared with
// the expected records whatever order they are returned in.
std::map<RecordKey, CClusterRecord> StoredRecords(uint64_t rpId)
{
    std::vector<CClusterRecord> records;
    CStatus status = g_pOwner->GetClusterRecords(rpId, &records);
    FUZZ_CHECK(status.Ok(), status.ToStr());
    std::map<RecordKey, CClusterRecord> byKey;
    for (const CClusterRecord& record : records)
        byKey[RecordKey{record.DiskId, record.Id}] = record;
    return byKey;
}

}  // namespace

// The cache has to exist before the owner, which is given a pointer to it, and both disks are
// committed before the first input runs.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    rpsfuzz::Initialize("rp_recover");
    g_pCache = new CClusterCache();
    CStatus status = g_pCache->Initialize(16ull << 20);
    FUZZ_CHECK(status.Ok(), status.ToStr());
    g_pOwner = new rpstest::RpTestOwner(rpsfuzz::ScratchDir() + "/vm", g_pCache);
    status = g_pOwner->Create();
    FUZZ_CHECK(status.Ok(), status.ToStr());
    for (const char* id : kDiskIds) {
        CDisk* pDisk = nullptr;
        status = g_pOwner->AddDisk(id, &pDisk);
        FUZZ_CHECK(status.Ok(), status.ToStr());
    }
    status = g_pOwner->CommitStandingTxn();
    FUZZ_CHECK(status.Ok(), status.ToStr());
    return 0;
}

// Writes the entries and the marker, stores records pointing into them, works out the expected
// outcome from its own copies, and only then runs Recover and compares. The journal and the
// database outlive the call, so the cleanup at the end belongs to the test as much as the checks
// do.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    CJournal* pJournal = g_pOwner->GetJournal();
    const uint64_t rpId = ++g_NextRpId;
    // Taken before the first write: it is both the start of the recovery point and the place the
    // journal is cut back to at the end.
    const CJournalPosition start = pJournal->GetCurPos();

    // The entries: those before the end marker, the marker, those after it.
    std::vector<HeaderEntry> before;
    std::vector<HeaderEntry> after;
    bool expectCorrupt = false;
    CJournalPosition end;
    // Part 0 writes one to eight entries and then the marker, part 1 up to eight more behind it.
    // At least one entry in front keeps the start position apart from the marker's.
    for (int part = 0; part < 2; ++part) {
        const uint32_t count = input.ConsumeIntegralInRange<uint32_t>(part == 0 ? 1 : 0, 8);
        for (uint32_t i = 0; i < count; ++i) {
            // Values from 64 up, three quarters of the range, make a cluster header; 0 to 15 a
            // begin entry, 16 to 31 cluster data, and 32 to 63 a kind drawn from the input.
            const uint8_t kind = input.ConsumeIntegral<uint8_t>();
            std::string payload;
            uint32_t type = JE_CLUSTER_HEADER;
            if (kind < 64) {
                type = kind < 16 ? JE_BEGIN_RP : (kind < 32 ? JE_CLUSTER_DATA : input.ConsumeIntegralInRange<uint32_t>(0, 7));
                // Kind 0 is never written (a read takes it for damage); a
                // header is made below.
                if (type == JE_CLUSTER_HEADER || type == 0)
                    type = JE_CLUSTER_DATA;
                payload = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, 80));
            } else {
                // Zeroed, so that fields not set below have a fixed value, and aligned for the
                // access through the header pointer.
                alignas(8) uint8_t header[CCluster::HEADER_SIZE] = {};
                CCluster::ClusterHeader* pCH = reinterpret_cast<CCluster::ClusterHeader*>(header);
                // The same small range as the records' ids below, so that headers often match a
                // record and several may name one cluster, where the last one before the marker
                // has to win.
                pCH->Id = input.ConsumeIntegralInRange<uint64_t>(0, 3);
                // One value in eight gives a foreign recovery point, whose header must be passed
                // over even if disk and cluster match.
                pCH->RpId = input.ConsumeIntegralInRange<int>(0, 7) == 0 ? rpId + 1 : rpId;
                const int disk = input.ConsumeIntegralInRange<int>(0, 2);
                if (disk < 2) {
                    ZozUUID guid(kDiskIds[disk]);
                    std::memcpy(pCH->DiskId, guid.data(), sizeof(pCH->DiskId));
                } else {
                    // May return fewer than 16 bytes once the input runs out; the rest of the id
                    // then stays zero.
                    std::string bytes = input.ConsumeBytesAsString(16);
                    std::memcpy(pCH->DiskId, bytes.data(), bytes.size());
                }
                // Without a forgery the header is sound: a bitmap of 128 bytes directly behind it,
                // with both offsets naming that same place.
                pCH->BmpSize = kBmpSize;
                pCH->SectorBmpOff = CCluster::HEADER_SIZE;
                pCH->LoadedBmpOff = CCluster::HEADER_SIZE;
                pCH->DataBlockSize = CCluster::DATA_BLOCK_SIZE;
                uint32_t length = CCluster::HEADER_SIZE + kBmpSize;
                // From 200 up one property is forged, chosen by the remainder: 200 gives a bitmap
                // size up to 600, 201 any offset, 202 another entry length, 203 any bitmap size.
                // The length range reaches both below a whole header and above the 4096 bytes the
                // reference accepts.
                const uint8_t forgery = input.ConsumeIntegral<uint8_t>();
                if (forgery >= 200) {
                    switch (forgery % 4) {
                    case 0: pCH->BmpSize = input.ConsumeIntegralInRange<uint32_t>(0, 600); break;
                    case 1: pCH->SectorBmpOff = input.ConsumeIntegral<uint32_t>(); break;
                    case 2: length = input.ConsumeIntegralInRange<uint32_t>(0, 4200); break;
                    default: pCH->BmpSize = input.ConsumeIntegral<uint32_t>(); break;
                    }
                }
                // Has to come after the last field is set and before the bytes are copied into the
                // payload.
                pCH->HostToNetwork();
                payload.assign(reinterpret_cast<const char*>(header), sizeof(header));
                // Twice the bitmap size is prepared, padded with zeros, and then cut or extended
                // to the chosen length. A sound entry keeps the first 128 bytes; a forged length
                // may even cut into the header.
                std::string bitmaps = input.ConsumeBytesAsString(2 * kBmpSize);
                bitmaps.resize(2 * kBmpSize, '\0');
                payload += bitmaps;
                payload.resize(length, '\0');
            }
            CJournalPosition pos;
            CJournal::IoVec range = {&payload[0], static_cast<uint32_t>(payload.size())};
            CStatus status = pJournal->Write(type, payload.empty() ? nullptr : &range, payload.empty() ? 0 : 1, &pos);
            FUZZ_CHECK(status.Ok(), status.ToStr());
            // Only headers are remembered, in journal order, which the reference walk relies on.
            // The other kinds must have no effect on the outcome.
            if (type == JE_CLUSTER_HEADER)
                (part == 0 ? before : after).push_back(HeaderEntry{pos, static_cast<uint32_t>(payload.size()), payload});
        }
        // The marker goes in between the two parts, so its position separates the headers that may
        // be used from those to be rolled back.
        if (part == 0) {
            std::string marker = rpsfuzz::EndRpPayload(rpId, 10, true);
            CJournal::IoVec range = {&marker[0], static_cast<uint32_t>(marker.size())};
            CStatus status = pJournal->Write(JE_END_RP, &range, 1, &end);
            FUZZ_CHECK(status.Ok(), status.ToStr());
        }
    }

    // The records, each naming a header before or after the marker, the
    // marker itself, or no entry at all.
    std::map<RecordKey, CClusterRecord> records;
    const uint32_t recordCount = input.ConsumeIntegralInRange<uint32_t>(0, 6);
    for (uint32_t i = 0; i < recordCount; ++i) {
        CClusterRecord record;
        record.RpId = rpId;
        record.SetDiskId(kDiskIds[input.ConsumeIntegralInRange<int>(0, 1)]);
        record.Id = input.ConsumeIntegralInRange<uint64_t>(0, 3);
        // A choice whose list is empty falls through to the last branch: an arbitrary offset in
        // the marker's file, which need not be the start of an entry.
        const int where = input.ConsumeIntegralInRange<int>(0, 3);
        if (where == 0 && !after.empty())
            record.JrnlPos = after[input.ConsumeIntegralInRange<size_t>(0, after.size() - 1)].Pos;
        else if (where == 1 && !before.empty())
            record.JrnlPos = before[input.ConsumeIntegralInRange<size_t>(0, before.size() - 1)].Pos;
        else if (where == 2)
            record.JrnlPos = end;
        else
            record.JrnlPos = CJournalPosition(end.Id, input.ConsumeIntegral<uint32_t>());
        // Now and then a bitmap of another size than the disk's.
        record.SectorBmp.resize(input.ConsumeIntegralInRange<int>(0, 15) == 0 ? kSectors / 2 : kSectors);
        std::string bits = input.ConsumeBytesAsString(8);
        // Spreads up to 64 input bits over the bitmap: bit 28 lands at 28 * 37 % 1024 = 12. As 37
        // is odd and the sizes are powers of two, no two bits share a place.
        for (size_t b = 0; b < bits.size() * 8 && b < record.SectorBmp.size(); ++b)
            record.SectorBmp[b * 37 % record.SectorBmp.size()] = (bits[b / 8] >> (b % 8)) & 1;
        RecordKey key{record.DiskId, record.Id};
        // The first record of a disk and cluster stays; a repeated one is not inserted, so the map
        // and the database agree.
        if (records.count(key))
            continue;
        CStatus status = g_pOwner->GetDb()->Insert(&record);
        FUZZ_CHECK(status.Ok(), status.ToStr());
        records[key] = record;
    }
    CStatus status = g_pOwner->CommitStandingTxn();
    FUZZ_CHECK(status.Ok(), status.ToStr());

    // The reference: the same walk over what was written.
    std::map<RecordKey, CClusterRecord> expected = records;
    // Points into the nodes of the expected map, which stay in place while nothing is erased. The
    // entries are therefore updated through it first and erased only after the walk.
    std::map<RecordKey, CClusterRecord*> rollback;
    // A record naming the marker itself is rolled back too, since only positions before it count
    // as kept.
    for (auto& item : expected)
        if (!(item.second.JrnlPos < end))
            rollback[RecordKey{ZozUUID(item.first.DiskId).toString(), item.first.Id}] = &item.second;
    // With nothing to roll back no header is looked at, so a broken one is then no error.
    // Otherwise the walk covers all headers before the marker, as a later match replaces an
    // earlier one.
    for (const HeaderEntry& entry : before) {
        if (rollback.empty())
            break;
        // Length and bitmap range are judged before the header is matched, so a broken header
        // counts as corrupt even if it belongs to no record here.
        if (entry.Length > 4096 || entry.Length < CCluster::HEADER_SIZE) {
            expectCorrupt = true;
            break;
        }
        CCluster::ClusterHeader header;
        std::memcpy(&header, entry.Payload.data(), sizeof(header));
        header.HostToNetwork();
        // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus 128 would wrap to 112 in 32 bits and
        // seem to lie within the entry.
        if (header.SectorBmpOff < CCluster::HEADER_SIZE ||
            static_cast<uint64_t>(header.SectorBmpOff) + header.BmpSize > entry.Length) {
            expectCorrupt = true;
            break;
        }
        auto found = rollback.find(RecordKey{GuidText(header.DiskId), header.Id});
        if (found == rollback.end() || header.RpId != rpId)
            continue;
        // Checked for matching headers only. A record of 512 bits against the usual 128 bytes
        // (1024 bits) is corrupt, while a forged size of 64 bytes would fit it.
        if (found->second->SectorBmp.size() != static_cast<uint64_t>(header.BmpSize) * 8) {
            expectCorrupt = true;
            break;
        }
        found->second->SectorBmp.FromVector(
            reinterpret_cast<const uint8_t*>(entry.Payload.data()) + header.SectorBmpOff, header.BmpSize);
        // Moves the record before the marker, which is what keeps it from being erased below.
        found->second->JrnlPos = entry.Pos;
    }
    // Whatever still points at or behind the marker found no matching header and is expected to be
    // gone.
    for (auto it = expected.begin(); it != expected.end();)
        it = it->second.JrnlPos < end ? std::next(it) : expected.erase(it);

    CRecoveryPointRecord rpRecord;
    rpRecord.Id = rpId;
    rpRecord.SeqNum = 10;
    rpRecord.PrevSeqNum = 0;
    // The range runs from the first entry of this input to the marker's own position, not to the
    // end of the marker.
    rpRecord.StartJrnlPos = start;
    rpRecord.EndJrnlPos = end;
    rpRecord.State = RP_STATE_UNCOMMITTED;
    boost::shared_ptr<CRecoveryPoint> rp = boost::make_shared<CRecoveryPoint>();
    CRecoveryPoint::InitArgs args;
    args.pStore = g_pOwner;
    args.pJournal = pJournal;
    args.RpRec = rpRecord;
    rp->Initialize(args);  // always succeeds
    status = rp->Open();
    FUZZ_CHECK(status.Ok(), status.ToStr());
    status = rp->Recover();
    if (expectCorrupt) {
        FUZZ_CHECK(status.GetCode() == RPS_CORRUPT, "expected RPS_CORRUPT, got " + status.ToStr());
        // A failed recovery must leave the records as they were inserted, so the partly updated
        // expectation is dropped.
        expected = records;
    } else {
        FUZZ_CHECK(status.Ok(), "recovery failed: " + status.ToStr());
    }
    // Read from the store and not from the recovery point object, so that the check sees what was
    // really kept.
    std::map<RecordKey, CClusterRecord> stored = StoredRecords(rpId);
    // Equal counts, together with the loop below finding each expected key, also rule out records
    // that should have gone.
    FUZZ_CHECK(stored.size() == expected.size(), "records left: " + std::to_string(stored.size()) + ", expected " +
                                                     std::to_string(expected.size()));
    if (std::getenv("RPSFUZZ_VERBOSE")) {
        for (const HeaderEntry& entry : before) {
            CCluster::ClusterHeader header;
            std::memcpy(&header, entry.Payload.data(), sizeof(header));
            header.HostToNetwork();
            std::fprintf(stderr, "header at [%llu - %u]: cluster %llu, rp %llu, disk %s, bmp %u at %u, length %u\n",
                         static_cast<unsigned long long>(entry.Pos.Id), entry.Pos.Offset,
                         static_cast<unsigned long long>(header.Id), static_cast<unsigned long long>(header.RpId),
                         GuidText(header.DiskId).c_str(), header.BmpSize, header.SectorBmpOff, entry.Length);
        }
        for (const auto& item : records)
            std::fprintf(stderr, "record %s/%llu at [%llu - %u], %zu bits, %zu set\n", item.first.DiskId.c_str(),
                         static_cast<unsigned long long>(item.first.Id),
                         static_cast<unsigned long long>(item.second.JrnlPos.Id), item.second.JrnlPos.Offset,
                         item.second.SectorBmp.size(), item.second.SectorBmp.count());
        for (const auto& item : stored)
            std::fprintf(stderr, "stored %s/%llu at [%llu - %u], %zu bits, %zu set\n", item.first.DiskId.c_str(),
                         static_cast<unsigned long long>(item.first.Id),
                         static_cast<unsigned long long>(item.second.JrnlPos.Id), item.second.JrnlPos.Offset,
                         item.second.SectorBmp.size(), item.second.SectorBmp.count());
        for (const auto& item : expected)
            std::fprintf(stderr, "expected %s/%llu at [%llu - %u], %zu bits, %zu set\n", item.first.DiskId.c_str(),
                         static_cast<unsigned long long>(item.first.Id),
                         static_cast<unsigned long long>(item.second.JrnlPos.Id), item.second.JrnlPos.Offset,
                         item.second.SectorBmp.size(), item.second.SectorBmp.count());
        std::fprintf(stderr, "end at [%llu - %u]\n", static_cast<unsigned long long>(end.Id), end.Offset);
    }
    for (const auto& item : expected) {
        auto got = stored.find(item.first);
        FUZZ_CHECK(got != stored.end(), "record of cluster " + std::to_string(item.first.Id) + " gone");
        FUZZ_CHECK(got->second.JrnlPos == item.second.JrnlPos, "record of cluster " + std::to_string(item.first.Id) +
                                                                   " names another entry");
        FUZZ_CHECK(got->second.SectorBmp == item.second.SectorBmp,
                   "record of cluster " + std::to_string(item.first.Id) + " has another bitmap");
    }
    status = rp->Close();
    FUZZ_CHECK(status.Ok(), status.ToStr());

    // Back to the state before the input.
    CClusterRecord all;
    // Only the recovery point is filled in, so the delete names no single disk or cluster.
    all.RpId = rpId;
    status = g_pOwner->GetDb()->Delete(&all);
    FUZZ_CHECK(status.Ok(), status.ToStr());
    status = g_pOwner->CommitStandingTxn();
    FUZZ_CHECK(status.Ok(), status.ToStr());
    // Cuts off everything this input wrote, the marker included. It comes after the records are
    // deleted and committed, as they name positions in the part removed.
    status = pJournal->TruncateRight(start);
    FUZZ_CHECK(status.Ok(), status.ToStr());
    return 0;
}
