/*
 * Builds a store with known contents and judges a store opened later against the same record of
 * writes. BuildCleanVmStore sends each write to both the store and a VmStoreModel, cuts the model
 * at every recovery point, then copies the closed store's directory. ExamineVmStore opens whatever
 * lies at an environment's paths and exports each listed recovery point, comparing its bytes with
 * the model. A refusal with RPS_CORRUPT is noted as an outcome, while wrong bytes become a
 * problem. The comparison means something only if the model comes from the build that produced the
 * examined tree.
 */
#include "support/DamagedVmStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <list>
#include <map>
#include <random>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ZOZ/RpStore/VmRpStoreReader.h"

namespace rpstest {

// The model takes the data only after the store accepted it, so the two stay in step. A failed
// assertion returns from this function alone, which is why callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void WriteModel(CVmRpStore* pStore, VmStoreModel* pModel, std::mt19937_64& random, const char* disk,
                uint64_t seqNum, uint64_t offset, size_t size)
{
    const std::vector<uint8_t> data = RandomBytes(random, size);
    ASSERT_FALSE(pStore->write(disk, seqNum, offset, static_cast<uint32_t>(size), data.data()).IsError());
    pModel->Write(disk, seqNum, offset, data);
}

// Files already in the target are overwritten, but files that only the target has stay there. A
// failed copy throws.
void CopyTree(const std::string& from, const std::string& to)
{
    std::filesystem::copy(from, to,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

void BuildCleanVmStore(CleanVmStore* pClean)
{
    VmStoreEnv env(64ull << 20, 1);
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    // The fixed seed makes each build write the same bytes, so a failing case can be repeated.
    std::mt19937_64 random(20270103);
    VmStoreModel& model = pClean->Model;
    const uint64_t cluster = kDamagedStoreCluster;
    ASSERT_NO_FATAL_FAILURE(WriteModel(pStore.get(), &model, random, kDiskA, 1, 0, kDamagedStoreDiskA));
    ASSERT_FALSE(pStore->createRP(2, 1000, true, false).IsError());
    model.Cut(2);
    ASSERT_NO_FATAL_FAILURE(WriteModel(pStore.get(), &model, random, kDiskA, 3, cluster + 4096, 64 * 1024));
    ASSERT_NO_FATAL_FAILURE(WriteModel(pStore.get(), &model, random, kDiskA, 4, 4 * cluster + 8192, 4 * 1024));
    ASSERT_TRUE(pStore->Checkpoint(true).Ok());
    // Rewrites the first 16 KiB of write 3 before the next cut: RP 7 must show write 5 there and
    // write 3 in the remaining 48 KiB.
    ASSERT_NO_FATAL_FAILURE(WriteModel(pStore.get(), &model, random, kDiskA, 5, cluster + 4096, 16 * 1024));
    ASSERT_NO_FATAL_FAILURE(WriteModel(pStore.get(), &model, random, kDiskA, 6, 5 * cluster + 1024, 512));
    ASSERT_FALSE(pStore->createRP(7, 1060, true, false).IsError());
    model.Cut(7);
    // Replaces only the start of write 1, so RP 11 mixes new and old data while RPs 2 and 7 must
    // still return the old bytes.
    ASSERT_NO_FATAL_FAILURE(WriteModel(pStore.get(), &model, random, kDiskA, 8, 0, 4 * 1024));
    ASSERT_NO_FATAL_FAILURE(WriteModel(pStore.get(), &model, random, kDiskB, 9, 0, 64 * 1024));
    ASSERT_NO_FATAL_FAILURE(WriteModel(pStore.get(), &model, random, kDiskA, 10, kDamagedStoreDiskA - 512, 512));
    ASSERT_FALSE(pStore->createRP(11, 1120, true, false).IsError());
    model.Cut(11);
    pClean->SeqNums = {2, 7, 11};
    // The store is closed before the copy, so the tree is not taken while the store is still
    // working on it.
    ASSERT_TRUE(pStore->Close().Ok());
    CopyTree(env.Paths[0], pClean->Root / "Path1");
}


// An export of every disk as of the RP: its change bitmaps, then every
// changed extent read; what is not changed must be what no write touched.
// Like the command's export, it hands out its bytes only once every read
// succeeded: a row moved to another cluster number leaves the range it left
// to older RPs, which a read of that range alone cannot tell (the rows say
// the RP holds nothing there), but the export reads the range it moved to
// and fails.
namespace {

void ExportRp(const boost::shared_ptr<CVmRpStore>& pStore, const VmStoreModel& model, uint64_t seqNum,
              CaseResult* pResult)
{
    const std::string rp = "RP " + std::to_string(seqNum) + ": ";
    std::vector<std::string> wrong;
    std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
    {
        CVmRpStore::CReader reader(pStore);
        CLmError error = reader.getChangeBitmaps(seqNum, 0, kDamagedStoreExtent, &bitmaps);
        if (error.IsError()) {
            if (Code(error) == RPS_CORRUPT)
                pResult->ReadRefused = true;
            else
                pResult->Problems.push_back(rp + "the change bitmap failed with " + std::to_string(Code(error)));
            return;
        }
    }
    const std::map<std::string, uint64_t> sizes = {{kDiskA, kDamagedStoreDiskA}, {kDiskB, kDamagedStoreDiskB}};
    for (const auto& disk : sizes) {
        std::vector<uint8_t> bits;
        // A disk without a bitmap leaves the bits empty; all its extents then count as unchanged.
        for (const auto& pBitmap : bitmaps)
            if (pBitmap->DiskId == disk.first)
                bits.assign(pBitmap->Buffer.getData(), pBitmap->Buffer.getData() + pBitmap->Buffer.getSize());
        // Covers the longer of disk and bitmap, so bits set past the disk's end are examined too.
        // With 20 extents and a 3-byte bitmap, 24 extents are visited.
        const uint64_t extents = std::max<uint64_t>(disk.second / kDamagedStoreExtent, bits.size() * 8);
        std::vector<uint8_t> data(kDamagedStoreExtent);
        for (uint64_t extent = 0; extent < extents; ++extent) {
            const uint64_t offset = extent * kDamagedStoreExtent;
            const std::vector<uint8_t> expected = model.Expected(disk.first, seqNum, 0, offset, kDamagedStoreExtent, 0);
            // Bits run from the lowest up: extent 10 is byte 1, mask 4. An extent beyond the
            // bitmap counts as unchanged.
            const bool changed = extent / 8 < bits.size() && (bits[extent / 8] & (1u << (extent % 8))) != 0;
            if (!changed) {
                if (expected != std::vector<uint8_t>(kDamagedStoreExtent, 0))
                    pResult->Problems.push_back(rp + "the change bitmap misses written extent " +
                                                std::to_string(extent) + " of disk " + disk.first);
                continue;
            }
            // Clears the previous extent's bytes, which could otherwise pass for the result of a
            // read that succeeds without filling the buffer.
            std::fill(data.begin(), data.end(), 0);
            CStatus status = pStore->Read(seqNum, 0, disk.first, offset, data.data(), kDamagedStoreExtent);
            if (!status.Ok()) {
                if (status.GetCode() == RPS_CORRUPT)
                    pResult->ReadRefused = true;
                else
                    pResult->Problems.push_back(rp + "a read failed with " + status.ToStr());
                // Leaving here drops the mismatches gathered in wrong, since a failed export hands
                // out nothing. Bitmap omissions already added to Problems remain.
                return;
            }
            if (data != expected)
                wrong.push_back(rp + "extent " + std::to_string(extent) + " of disk " + disk.first +
                                " read as valid with other bytes");
        }
    }
    pResult->Problems.insert(pResult->Problems.end(), wrong.begin(), wrong.end());
}

}  // namespace

// A refused open returns with Opened false, and adds a problem only if its code is not among the
// accepted ones. ReadRefused is shared by all recovery points: one refusal sets it, and the others
// are still exported.
CaseResult ExamineVmStore(VmStoreEnv* pEnv, const VmStoreModel& model, bool readOnly)
{
    CaseResult result;
    boost::shared_ptr<CVmRpStore> pStore = boost::make_shared<CVmRpStore>();
    CVmRpStore::InitArgs args;
    args.pRpStore = &pEnv->Owner;
    args.Id = kVmId;
    args.Paths = pEnv->Paths;
    args.ReadOnly = readOnly;
    CStatus status = pStore->Initialize(args);  // always succeeds
    status = pStore->Open();
    if (!status.Ok()) {
        const uint32_t code = status.GetCode();
        if (code != RPS_CORRUPT && code != RPS_FAILED && code != RPS_INVALID && code != RPS_DB_ERROR &&
            code != RPS_INCOMPLETE)
            result.Problems.push_back("the open failed with " + status.ToStr());
        return result;
    }
    result.Opened = true;
    std::list<CVmRpStore::RP> rps;
    // ASSERT macros need a void function, so a failure here marks the test and the loop runs over
    // whatever the list holds.
    EXPECT_TRUE(pStore->GetRpList(&rps).Ok());
    for (const CVmRpStore::RP& rp : rps) {
        result.Listed.push_back(rp.SeqNum);
        ExportRp(pStore, model, rp.SeqNum, &result);
    }
    pStore->Close();  // result ignored: a damaged store goes away
    return result;
}

// Runs the body on a second thread and waits up to three minutes for it. A stuck thread cannot be
// cancelled and joining it would block, so a timeout ends the whole process, after printing the
// case name.
void WithinMinutes(const std::string& name, const std::function<void()>& body)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        body();
        // Set last, so the future becomes ready only once the body has returned.
        done.set_value();
    });
    if (finished.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
        std::fprintf(stderr, "case [%s] hangs\n", name.c_str());
        std::abort();
    }
    worker.join();
}

// A disk id as the database keys it: the text's bytes and a zero byte.
std::string DiskBlob(const std::string& id)
{
    static const char* const digits = "0123456789ABCDEF";
    std::string blob = "X'";
    // The zero byte is added as a counted string because a "\0" literal would append nothing. The
    // unsigned type keeps bytes from 0x80 up from giving a negative digit index. For example, "ab"
    // becomes X'616200'.
    for (unsigned char c : id + std::string(1, '\0')) {
        blob += digits[c >> 4];
        blob += digits[c & 15];
    }
    return blob + "'";
}

}  // namespace rpstest
