// One writer per VM store across processes: a second process is refused
// with RPS_IN_USE while the first keeps working, and the lock is free again
// once the first is killed; a VM store found only in part is reported as
// such and never wiped by a create; a whole store is deleted only when none
// of its VM stores is open.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <list>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/SQLite3.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/LogTail.h"
#include "support/StoreSession.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const char* const kVm = "33333333-4444-4555-8666-000000000001";
const char* const kOtherVm = "33333333-4444-4555-8666-000000000002";
const uint32_t kSector = 512;

bool Ok(const CLmError& error) { return !error.IsError(); }

// Writes a few sectors and cuts an RP behind them.
bool WriteAndCut(CVmRpStore* pVm, uint64_t* pSeqNum, std::mt19937_64* pRandom)
{
    std::vector<uint8_t> data = RandomBytes(*pRandom, 16 * kSector);
    uint64_t offset = ((*pRandom)() % 2048) * kSector;
    if (!Ok(pVm->write(kDiskA, ++*pSeqNum, offset, static_cast<uint32_t>(data.size()), data.data())))
        return false;
    ++*pSeqNum;
    return Ok(pVm->createRP(*pSeqNum, static_cast<int64_t>(1000 + *pSeqNum), true, false));
}

}  // namespace

TEST(VmStoreWriterLock, ASecondProcessIsRefusedUntilTheWriterDies)
{
    TempDir root;
    const std::vector<std::string> paths = {root / "Path1"};
    ChildProcess writer([&](ChildProcess& self) {
        StoreSession session(paths);
        boost::shared_ptr<CVmRpStore> pVm;
        if (!session.Ready() || !Ok(session.Open(kVm, true, false, &pVm))) {
            self.Ack('F');
            return 1;
        }
        std::mt19937_64 random(5);
        uint64_t seqNum = 0;
        for (uint64_t round = 0;; ++round) {
            if (!WriteAndCut(pVm.get(), &seqNum, &random)) {
                self.Ack('F');
                return 1;
            }
            self.Ack('C');  // one cut; it goes on until it is killed
        }
    });
    char ack = 0;
    ASSERT_TRUE(writer.WaitAck(&ack));
    ASSERT_EQ('C', ack);

    {
        StoreSession session(paths);
        ASSERT_TRUE(session.Ready());
        LogTail log;
        boost::shared_ptr<CVmRpStore> pVm;
        // Open, create, create over it, and deletion are all refused, and
        // nothing of the writer's store changes.
        EXPECT_EQ(RPS_IN_USE, Code(session.Open(kVm, false, false, &pVm)));
        EXPECT_EQ(RPS_IN_USE, Code(session.Open(kVm, true, false, &pVm)));
        EXPECT_EQ(RPS_IN_USE, Code(session.Open(kVm, true, true, &pVm)));
        EXPECT_EQ(RPS_IN_USE, Code(session.pStore->DeleteVmRpStore(std::string(kVm))));
        EXPECT_TRUE(log.Contains("it is in use by process [")) << log.Text();
        EXPECT_FALSE(log.Contains("it is in use by process [0]")) << log.Text();
        // Another VM of the same store is free to open.
        ASSERT_TRUE(Ok(session.Open(kOtherVm, true, false, &pVm)));
        EXPECT_TRUE(Ok(session.pStore->CloseVmRpStore(pVm)));
    }
    // The writer kept working meanwhile.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(writer.WaitAck(&ack));
        ASSERT_EQ('C', ack);
    }
    ASSERT_TRUE(ChildProcess::KilledBySigKill(writer.Kill()));

    // The kernel gave the lock back with the process: the next open
    // recovers the store as after any crash.
    StoreSession session(paths);
    ASSERT_TRUE(session.Ready());
    boost::shared_ptr<CVmRpStore> pVm;
    ASSERT_TRUE(Ok(session.Open(kVm, false, false, &pVm)));
    std::list<CVmRpStore::RP> rps;
    ASSERT_TRUE(pVm->GetRpList(&rps).Ok());
    EXPECT_GE(rps.size(), 4u);
    uint64_t last = 0;
    ASSERT_TRUE(Ok(pVm->getLastSeqNum(&last)));
    std::mt19937_64 random(9);
    ASSERT_TRUE(WriteAndCut(pVm.get(), &last, &random));
    EXPECT_TRUE(Ok(session.pStore->CloseVmRpStore(pVm)));
}

// A VM store present only in part: opening it says so (RPS_INCOMPLETE),
// never "not found", and a create without Overwrite leaves it as it is;
// deletion by id removes it on every path. What a cut-short creation
// leaves (directories without a database or journals, a database without
// its records beside journals that hold nothing) is still "not found" and a
// create makes it anew; a database that lost its tables or its "Version"
// beside journal data is a store that lost a part.
TEST(VmStoreWriterLock, PartialVmStoresAreNotMissing)
{
    struct Case {
        const char* Name;
        std::function<void(const std::vector<std::string>& paths)> Damage;
        uint32_t Expected;
    };
    auto vmDir = [](const std::string& path) { return path + "/" + kVm; };
    auto sql = [&](const std::vector<std::string>& paths, const std::vector<std::string>& statements) {
        CSQLite3DB db;
        db.Open(vmDir(paths[0]) + "/VmRpStore.Db");
        for (const std::string& statement : statements)
            db.ExecDML(statement);
        db.Close();
    };
    const std::vector<std::string> dropTables = {"DROP TABLE RecoveryPoints", "DROP TABLE Disks", "DROP TABLE Clusters",
                                                 "DROP TABLE Properties", "DROP TABLE VMConfigs",
                                                 "DROP TABLE VmProperties"};
    const std::string dropVersion = "DELETE FROM Properties WHERE Name = x'56657273696F6E00'";
    const std::vector<Case> cases = {
        {"second path lacks the VM directory",
         [&](const std::vector<std::string>& paths) { std::filesystem::remove_all(vmDir(paths[1])); }, RPS_INCOMPLETE},
        {"the database is gone, the journals are there",
         [&](const std::vector<std::string>& paths) {
             for (const char* suffix : {"", "-wal", "-shm"})
                 std::filesystem::remove(vmDir(paths[0]) + "/VmRpStore.Db" + suffix);
         },
         RPS_INCOMPLETE},
        {"only empty directories, as a creation cut short leaves them",
         [&](const std::vector<std::string>& paths) {
             for (const std::string& path : paths) {
                 std::filesystem::remove_all(vmDir(path));
                 std::filesystem::create_directories(vmDir(path));
             }
         },
         RPS_NOT_FOUND},
        // What SQLite leaves when it ignores a write-ahead log whose header is
        // damaged, the store never closed since its creation.
        {"the database lost its tables, the journals are there",
         [&](const std::vector<std::string>& paths) { sql(paths, dropTables); }, RPS_INCOMPLETE},
        {"the database lost its version, the journals are there",
         [&](const std::vector<std::string>& paths) { sql(paths, {dropVersion}); }, RPS_INCOMPLETE},
        {"a database without its version beside journals of headers only, as a creation cut short leaves them",
         [&](const std::vector<std::string>& paths) {
             sql(paths, {dropVersion});
             for (const std::string& path : paths)
                 for (const auto& entry : std::filesystem::recursive_directory_iterator(vmDir(path)))
                     if (entry.path().filename().string().rfind("Journal.", 0) == 0)
                         std::filesystem::resize_file(entry.path(), 96);
         },
         RPS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir root;
        const std::vector<std::string> paths = {root / "Path1", root / "Path2"};
        {
            StoreSession session(paths);
            ASSERT_TRUE(session.Ready());
            boost::shared_ptr<CVmRpStore> pVm;
            ASSERT_TRUE(Ok(session.Open(kVm, true, false, &pVm)));
            std::mt19937_64 random(3);
            uint64_t seqNum = 0;
            ASSERT_TRUE(WriteAndCut(pVm.get(), &seqNum, &random));
            ASSERT_TRUE(Ok(session.pStore->CloseVmRpStore(pVm)));
        }
        c.Damage(paths);
        StoreSession session(paths);
        ASSERT_TRUE(session.Ready());
        boost::shared_ptr<CVmRpStore> pVm;
        LogTail log;
        EXPECT_EQ(c.Expected, Code(session.Open(kVm, false, false, &pVm)));
        if (pVm) {
            // Opened after all: given back, so that the deletion below does
            // not wait for it.
            EXPECT_TRUE(Ok(session.pStore->CloseVmRpStore(pVm)));
            pVm.reset();
        }
        if (c.Expected == RPS_NOT_FOUND) {
            ASSERT_TRUE(Ok(session.Open(kVm, true, false, &pVm)));
            EXPECT_TRUE(Ok(session.pStore->CloseVmRpStore(pVm)));
            continue;
        }
        EXPECT_TRUE(log.Contains("is incomplete:")) << log.Text();
        // A create does not wipe what is left.
        EXPECT_EQ(RPS_INCOMPLETE, Code(session.Open(kVm, true, false, &pVm)));
        if (pVm) {
            EXPECT_TRUE(Ok(session.pStore->CloseVmRpStore(pVm)));
            pVm.reset();
        }
        bool anyLeft = std::filesystem::exists(vmDir(paths[0])) || std::filesystem::exists(vmDir(paths[1]));
        EXPECT_TRUE(anyLeft);
        // Deletion by id goes on past the path that lacks the directory.
        ASSERT_TRUE(Ok(session.pStore->DeleteVmRpStore(std::string(kVm))));
        EXPECT_FALSE(std::filesystem::exists(vmDir(paths[0])));
        EXPECT_FALSE(std::filesystem::exists(vmDir(paths[1])));
        EXPECT_FALSE(std::filesystem::exists(vmDir(paths[0]) + ".lock"));
    }
}

// Deleting a whole store: refused while a VM store of it is open in this
// process; a VM store another process holds stays, the others go; with
// nothing held, everything the store made goes, and what is not the
// store's stays.
TEST(VmStoreWriterLock, DeletingAStoreRemovesItsVmStoresUnlessOneIsOpen)
{
    TempDir root;
    const std::vector<std::string> paths = {root / "Path1"};
    {
        StoreSession session(paths);
        ASSERT_TRUE(session.Ready());
        for (const char* vmId : {kVm, kOtherVm}) {
            boost::shared_ptr<CVmRpStore> pVm;
            ASSERT_TRUE(Ok(session.Open(vmId, true, false, &pVm)));
            std::mt19937_64 random(4);
            uint64_t seqNum = 0;
            ASSERT_TRUE(WriteAndCut(pVm.get(), &seqNum, &random));
            ASSERT_TRUE(Ok(session.pStore->CloseVmRpStore(pVm)));
        }
    }
    WriteFile(paths[0] + "/notes.txt", "not the store's");

    ChildProcess holder([&](ChildProcess& self) {
        StoreSession session(paths);
        boost::shared_ptr<CVmRpStore> pVm;
        if (!session.Ready() || !Ok(session.Open(kOtherVm, false, false, &pVm))) {
            self.Ack('F');
            return 1;
        }
        self.Ack('H');
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));  // holds it until killed; nothing waits on this
    });
    char ack = 0;
    ASSERT_TRUE(holder.WaitAck(&ack));
    ASSERT_EQ('H', ack);
    {
        StoreSession session(paths);
        ASSERT_TRUE(session.Ready());
        boost::shared_ptr<CVmRpStore> pVm;
        ASSERT_TRUE(Ok(session.Open(kVm, false, false, &pVm)));
        EXPECT_EQ(RPS_BUSY, Code(CRpStoreManager::Get()->DeleteRpStore(session.pStore)));
        EXPECT_TRUE(std::filesystem::exists(paths[0] + "/" + kVm));
        ASSERT_TRUE(Ok(session.pStore->CloseVmRpStore(pVm)));
        // The one held elsewhere stays; the other goes.
        EXPECT_EQ(RPS_IN_USE, Code(CRpStoreManager::Get()->DeleteRpStore(session.pStore)));
        session.pStore.reset();  // given back by the deletion
        EXPECT_FALSE(std::filesystem::exists(paths[0] + "/" + kVm));
        EXPECT_FALSE(std::filesystem::exists(paths[0] + "/" + kVm + ".lock"));
        EXPECT_TRUE(std::filesystem::exists(paths[0] + "/" + kOtherVm));
    }
    ASSERT_TRUE(ChildProcess::KilledBySigKill(holder.Kill()));
    {
        StoreSession session(paths);
        ASSERT_TRUE(session.Ready());
        ASSERT_TRUE(Ok(CRpStoreManager::Get()->DeleteRpStore(session.pStore)));
        session.pStore.reset();
        EXPECT_FALSE(std::filesystem::exists(paths[0] + "/" + kOtherVm));
        EXPECT_FALSE(std::filesystem::exists(paths[0] + "/" + std::string(kOtherVm) + ".lock"));
        EXPECT_EQ("not the store's", ReadFile(paths[0] + "/notes.txt"));  // not the store's: the path stays
    }
    std::filesystem::remove(paths[0] + "/notes.txt");
    {
        StoreSession session(paths);
        ASSERT_TRUE(session.Ready());
        ASSERT_TRUE(Ok(CRpStoreManager::Get()->DeleteRpStore(session.pStore)));
        session.pStore.reset();
    }
    EXPECT_FALSE(std::filesystem::exists(paths[0]));  // emptied, so removed
}
