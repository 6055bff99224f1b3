// Calls that name a VM store or a record by a value that could stand for
// something else: VM store pointers that are not the object registered in
// the store (a holder's old object after the VM was opened anew, another
// store's object), property names that are the store's own records,
// sequence numbers from 2^63 on, and text with zero bytes. One table of
// cases, each on a fresh store with one VM open; then a store written in the
// form where callers' properties and the store's own records shared one
// table.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/Platform/SQLite3.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/RetentionFixture.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const char* const kVmA = "11111111-2222-4333-8444-555555555555";
const uint32_t kSector = 512;
const uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
const uint64_t kTwo63 = 1ull << 63;

void WriteAt(CVmRpStore* pVm, uint64_t seqNum, uint8_t fill = 1)
{
    std::vector<uint8_t> data(kSector, fill);
    ASSERT_EQ(0u, Code(pVm->write(kDiskA, seqNum, 0, kSector, data.data()))) << "write at " << seqNum;
}

// A write just before seqNum and a snapped RP at seqNum.
void Cut(CVmRpStore* pVm, uint64_t seqNum, int64_t time)
{
    WriteAt(pVm, seqNum - 1, static_cast<uint8_t>(seqNum));
    ASSERT_EQ(0u, Code(pVm->createRP(seqNum, time, false, true))) << "cut at " << seqNum;
}

uint64_t LastSeqNum(CVmRpStore* pVm)
{
    uint64_t seqNum = 0;
    EXPECT_EQ(0u, Code(pVm->getLastSeqNum(&seqNum)));
    return seqNum;
}

std::string Config(CVmRpStore* pVm, uint64_t seqNum)
{
    std::vector<char> config;
    uint32_t code = Code(pVm->getVmConfig(seqNum, &config));
    return code == 0 ? std::string(config.begin(), config.end()) : "code " + std::to_string(code);
}

// A store on its own path with VM A open in it.
struct Subject {
    Subject() { Opened = Env.Ok() && Env.OpenVm(kVmA, &pVm) == 0; }

    // Gives the VM back (the last reference: it is checkpointed and closed)
    // and opens it anew: a new object over what is on disk.
    bool Reopen()
    {
        return Code(Env.pStore->CloseVmRpStore(pVm)) == 0 && Env.OpenVm(kVmA, &pVm) == 0 && pVm->IsOpen();
    }
    // Reopen, keeping the object given back: a stale pointer.
    boost::shared_ptr<CVmRpStore> MakeStale()
    {
        boost::shared_ptr<CVmRpStore> pOld = pVm;
        EXPECT_TRUE(Reopen());
        EXPECT_NE(pOld.get(), pVm.get());
        EXPECT_FALSE(pOld->IsOpen());
        return pOld;
    }
    // Every RP is deleted, so that the store keeps only where its chain
    // ended: at 30, time 1030.
    void EmptyChainAt30()
    {
        for (uint64_t seqNum : {10, 20, 30})
            Cut(pVm.get(), seqNum, static_cast<int64_t>(1000 + seqNum));
        ASSERT_EQ(0u, Code(pVm->setSnapList({})));
        ASSERT_TRUE(pVm->empty());
        ASSERT_EQ(30, StoreRecordValue(pVm.get(), CVmRpStore::CHAIN_END_PROPERTY));
    }
    std::string VmDir() const { return CVmRpStore::GetPath(Env.Paths[0], kVmA); }

    LogCapture Log;
    RetentionStoreEnv Env;
    boost::shared_ptr<CVmRpStore> pVm;
    bool Opened = false;
};

struct Case {
    const char* Name;
    std::function<void(Subject&)> Run;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.Name;
}

const std::string kRefusal = std::string("Refused a stale pointer to VmRpStore [") + kVmA + "].";

const Case kCases[] = {
    // ---- Stale pointers ----------------------------------------------------
    {"CloseVmRpStore refuses the object its holder gave back, the new holder keeps its reference",
     [](Subject& s) {
         boost::shared_ptr<CVmRpStore> pOld = s.MakeStale();
         EXPECT_EQ(RPS_NOT_OPEN, Code(s.Env.pStore->CloseVmRpStore(pOld)));
         EXPECT_TRUE(s.Log.Contains(kRefusal)) << s.Log.Dump();
         ASSERT_TRUE(s.pVm->IsOpen());
         WriteAt(s.pVm.get(), 1);
         // The new holder's close is still the last one.
         EXPECT_EQ(0u, Code(s.Env.pStore->CloseVmRpStore(s.pVm)));
         EXPECT_FALSE(s.pVm->IsOpen());
         // Given back for good, the old object closes as a no-op again.
         EXPECT_EQ(0u, Code(s.Env.pStore->CloseVmRpStore(pOld)));
     }},
    {"DeleteVmRpStore through the object its holder gave back removes nothing",
     [](Subject& s) {
         Cut(s.pVm.get(), 2, 1000);
         boost::shared_ptr<CVmRpStore> pOld = s.MakeStale();
         EXPECT_EQ(RPS_NOT_OPEN, Code(s.Env.pStore->DeleteVmRpStore(pOld)));
         EXPECT_TRUE(s.Log.Contains(kRefusal)) << s.Log.Dump();
         EXPECT_TRUE(CLmPath::Exists(s.VmDir()));
         ASSERT_TRUE(s.pVm->IsOpen());
         WriteAt(s.pVm.get(), 3);
         EXPECT_EQ(0u, Code(s.pVm->createRP(4, 1001, false, false)));
         EXPECT_EQ((std::vector<uint64_t>{2, 4}), ChainSeqNums(s.pVm.get()));
     }},
    {"DeleteVmRpStore through another owner's object of the same VM removes neither",
     [](Subject& s) {
         VmStoreEnv other;
         boost::shared_ptr<CVmRpStore> pTheirs = other.NewStore(7, kVmA);
         ASSERT_TRUE(pTheirs->Create().Ok());
         EXPECT_EQ(RPS_NOT_OPEN, Code(s.Env.pStore->DeleteVmRpStore(pTheirs)));
         EXPECT_TRUE(s.pVm->IsOpen());
         EXPECT_TRUE(pTheirs->IsOpen());
         EXPECT_TRUE(CLmPath::Exists(s.VmDir()));
         EXPECT_TRUE(CLmPath::Exists(other.VmDir(0, kVmA)));
     }},
    {"CloseVmRpStores counts a stale entry as a failure and gives back the others",
     [](Subject& s) {
         boost::shared_ptr<CVmRpStore> pOld = s.MakeStale();
         boost::shared_ptr<CVmRpStore> pShared;
         ASSERT_EQ(0u, s.Env.OpenVm(kVmA, &pShared));  // a second reference to the new object
         std::list<boost::shared_ptr<CVmRpStore>> list{pOld, pShared};
         EXPECT_EQ(RPS_COMPLETED_WITH_ERRORS, s.Env.pStore->CloseVmRpStores(&list).GetCode());
         EXPECT_TRUE(list.empty());
         EXPECT_TRUE(s.Log.Contains(kRefusal)) << s.Log.Dump();
         // One reference is left: the next close is the last.
         ASSERT_TRUE(s.pVm->IsOpen());
         EXPECT_EQ(0u, Code(s.Env.pStore->CloseVmRpStore(s.pVm)));
         EXPECT_FALSE(s.pVm->IsOpen());
     }},
    {"SavePartialRps does not checkpoint another owner's VM",
     [](Subject& s) {
         // Every checkpoint that is asked for is taken.
         ScopedConfig config("[ZOZ]\nVmRpStoreCheckpointIntervalSeconds = 0\n");
         VmStoreEnv other;
         boost::shared_ptr<CVmRpStore> pTheirs = other.NewStore(7, kVmA);
         ASSERT_TRUE(pTheirs->Create().Ok());
         WriteAt(pTheirs.get(), 1);
         EXPECT_EQ(RPS_NOT_OPEN, s.Env.pStore->SavePartialRps({pTheirs}).GetCode());
         EXPECT_TRUE(s.Log.Contains(kRefusal)) << s.Log.Dump();
         // A close without a checkpoint rolls back what came after the last
         // one.
         ASSERT_TRUE(pTheirs->Close().Ok());
         pTheirs = other.NewStore(7, kVmA);
         ASSERT_TRUE(pTheirs->Open().Ok());
         EXPECT_EQ(0u, LastSeqNum(pTheirs.get()));
         // Its owner's checkpoint of the same kind does keep the write.
         WriteAt(pTheirs.get(), 1);
         ASSERT_TRUE(pTheirs->Checkpoint(false).Ok());
         ASSERT_TRUE(pTheirs->Close().Ok());
         pTheirs = other.NewStore(7, kVmA);
         ASSERT_TRUE(pTheirs->Open().Ok());
         EXPECT_EQ(1u, LastSeqNum(pTheirs.get()));
     }},
    {"PruneVmRpStores leaves another owner's VM alone",
     [](Subject& s) {
         VmStoreEnv other;
         boost::shared_ptr<CVmRpStore> pTheirs = other.NewStore(7, kVmA);
         ASSERT_TRUE(pTheirs->Create().Ok());
         for (uint64_t seqNum : {10, 20, 30})
             Cut(pTheirs.get(), seqNum, static_cast<int64_t>(1000 + seqNum));
         ScopedSpaceUsageHook noSpace([](const CLmString&, uint64_t* pTotal, uint64_t* pFree) {
             *pTotal = 1ull << 40;
             *pFree = 0;
             return CLmError::Success();
         });
         EXPECT_EQ(RPS_NO_SPACE, s.Env.pStore->PruneVmRpStores({pTheirs}).GetCode());
         EXPECT_TRUE(s.Log.Contains(kRefusal)) << s.Log.Dump();
         EXPECT_EQ((std::vector<uint64_t>{10, 20, 30}), ChainSeqNums(pTheirs.get()));
         // The store prunes its own VM as before.
         for (uint64_t seqNum : {10, 20, 30})
             Cut(s.pVm.get(), seqNum, static_cast<int64_t>(1000 + seqNum));
         EXPECT_EQ(RPS_NO_SPACE, s.Env.pStore->PruneVmRpStores({s.pVm}).GetCode());
         EXPECT_EQ((std::vector<uint64_t>{30}), ChainSeqNums(s.pVm.get()));
     }},

    // ---- The store's own records and callers' properties of their names ----
    {"A caller's property named ChainEnd does not move where the reopened store resumes",
     [](Subject& s) {
         s.EmptyChainAt30();
         ASSERT_EQ(0u, Code(s.pVm->setProperty(CVmRpStore::CHAIN_END_PROPERTY, int64_t(1000))));
         ASSERT_TRUE(s.Reopen());
         EXPECT_EQ(30u, LastSeqNum(s.pVm.get()));
         int64_t value = 0;
         EXPECT_EQ(0u, Code(s.pVm->getProperty(CVmRpStore::CHAIN_END_PROPERTY, &value)));
         EXPECT_EQ(1000, value);  // the caller's own value
         EXPECT_EQ(RPS_INVALID_STATE, Code(s.pVm->noop(30, 30)));
         WriteAt(s.pVm.get(), 31);
         EXPECT_EQ(0u, Code(s.pVm->createRP(40, 1040, false, false)));
         ASSERT_TRUE(s.pVm->GetRp(40));
         EXPECT_EQ(30u, s.pVm->GetRp(40)->GetPrevSeqNum());
     }},
    {"getProperty shows none of the store's records",
     [](Subject& s) {
         s.EmptyChainAt30();
         for (const char* name : {"AppId", "Version", CVmRpStore::CHAIN_END_PROPERTY}) {
             SCOPED_TRACE(name);
             int64_t number = 0;
             std::string text;
             EXPECT_EQ(RPS_NOT_FOUND, Code(s.pVm->getProperty(name, &number)));
             EXPECT_EQ(RPS_NOT_FOUND, Code(s.pVm->getProperty(name, &text)));
         }
     }},
    {"setProperty and deleteProperty of the store's record names change nothing of the store",
     [](Subject& s) {
         s.EmptyChainAt30();
         for (const char* name : {"AppId", "Version", CVmRpStore::CHAIN_END_PROPERTY})
             EXPECT_EQ(0u, Code(s.pVm->deleteProperty(name))) << name;
         EXPECT_EQ(0u, Code(s.pVm->setProperty("Version", int64_t(99))));
         EXPECT_EQ(0u, Code(s.pVm->setProperty("AppId", std::string("another"))));
         ASSERT_TRUE(s.Reopen());  // a store of version 99 would be refused
         EXPECT_EQ(7u, s.pVm->GetAppId());
         EXPECT_EQ(30u, LastSeqNum(s.pVm.get()));
         EXPECT_EQ(CVmRpStore::FORMAT_VERSION, StoreRecordValue(s.pVm.get(), "Version"));
         int64_t number = 0;
         std::string text;
         EXPECT_EQ(0u, Code(s.pVm->getProperty("Version", &number)));
         EXPECT_EQ(99, number);
         EXPECT_EQ(0u, Code(s.pVm->getProperty("AppId", &text)));
         EXPECT_EQ("another", text);
     }},

    // ---- Sequence numbers from 2^63 on --------------------------------------
    {"getVmConfig compares sequence numbers unsigned",
     [](Subject& s) {
         ASSERT_EQ(0u, Code(s.pVm->addVmConfig(5, 3, "low")));
         ASSERT_EQ(0u, Code(s.pVm->addVmConfig(kTwo63 + 5, 4, "high")));
         const struct {
             uint64_t SeqNum;
             const char* Expected;
         } lookups[] = {{kAllOnes, "high"},        {kTwo63 + 5, "high"}, {kTwo63 + 4, "low"},
                        {kTwo63, "low"},           {kTwo63 - 1, "low"},  {5, "low"},
                        {4, "code 5" /* RPS_NO_MORE */}};
         for (const auto& lookup : lookups)
             EXPECT_EQ(lookup.Expected, Config(s.pVm.get(), lookup.SeqNum)) << lookup.SeqNum;
     }},
    {"PruneVMconfigs removes what is at or below, 2^63 on included",
     [](Subject& s) {
         ASSERT_EQ(0u, Code(s.pVm->addVmConfig(5, 3, "low")));
         ASSERT_EQ(0u, Code(s.pVm->addVmConfig(kTwo63 + 5, 4, "high")));
         ASSERT_TRUE(s.pVm->PruneVMconfigs(10).Ok());
         EXPECT_EQ("high", Config(s.pVm.get(), kAllOnes));
         EXPECT_EQ("code 5", Config(s.pVm.get(), kTwo63 + 4));
         ASSERT_TRUE(s.pVm->PruneVMconfigs(kAllOnes).Ok());
         EXPECT_EQ("code 5", Config(s.pVm.get(), kAllOnes));
     }},
    {"Rolling configurations back removes what is above, 2^63 on included",
     [](Subject& s) {
         ASSERT_EQ(0u, Code(s.pVm->addVmConfig(3, 5, "three")));
         ASSERT_EQ(0u, Code(s.pVm->addVmConfig(7, 5, "seven")));
         ASSERT_EQ(0u, Code(s.pVm->addVmConfig(kTwo63 + 5, 4, "high")));
         CVMConfigRecord above;
         above.SeqNum = kAllOnes;  // nothing lies above it
         ASSERT_TRUE(s.pVm->GetDb()->Recover(&above).Ok());
         EXPECT_EQ("high", Config(s.pVm.get(), kAllOnes));
         above.SeqNum = 5;
         ASSERT_TRUE(s.pVm->GetDb()->Recover(&above).Ok());
         EXPECT_EQ("three", Config(s.pVm.get(), kAllOnes));
     }},

    // ---- Text with zero bytes -----------------------------------------------
    {"Text properties keep their zero bytes, also after a reopen",
     [](Subject& s) {
         const std::vector<std::string> texts = {std::string("a\0b", 3), std::string("\0", 1),
                                                 std::string("abc\0", 4), std::string("\0\0x", 3),
                                                 std::string(1000, '\0')};
         for (size_t i = 0; i < texts.size(); ++i)
             ASSERT_EQ(0u, Code(s.pVm->setProperty("T" + std::to_string(i), texts[i])));
         for (int pass = 0; pass < 2; ++pass) {
             SCOPED_TRACE(pass == 0 ? "in memory" : "reopened");
             for (size_t i = 0; i < texts.size(); ++i) {
                 std::string value;
                 EXPECT_EQ(0u, Code(s.pVm->getProperty("T" + std::to_string(i), &value)));
                 EXPECT_EQ(texts[i], value) << i;
             }
             if (pass == 0) {
                 ASSERT_TRUE(s.Reopen());
             }
         }
     }},
};

class HandlesAndRecords : public ::testing::TestWithParam<Case> {};

TEST_P(HandlesAndRecords, Case)
{
    ASSERT_TRUE(UseProcessLocks());
    Subject subject;
    ASSERT_TRUE(subject.Opened);
    GetParam().Run(subject);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name;
    bool upper = true;
    for (const char* c = info.param.Name; *c; ++c) {
        if (*c == '\'')
            continue;  // "owner's" reads "owners"
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, HandlesAndRecords, ::testing::ValuesIn(kCases), CaseName);

// ---------------------------------------------------------------------------
// A store of the former layout: callers' properties and the store's own
// records ("AppId", "Version" 1, "ChainEnd") in table Properties, no table
// VmProperties. Made from a store of today by the statements that undo the
// move, which leaves exactly what the former writer left.

std::string Hex(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

void MakeFormerLayout(const std::string& dbPath)
{
    CSQLite3DB db;
    db.Open(dbPath);
    db.ExecDML("BEGIN TRANSACTION");
    db.ExecDML("INSERT INTO Properties SELECT * FROM VmProperties");
    db.ExecDML("DROP TABLE VmProperties");
    // Names are stored with their terminating zero byte.
    db.ExecDML("UPDATE Properties SET Value1 = 1 WHERE Name = x'" + Hex(std::string("Version", 8)) + "'");
    // Version 1 had no record of where the kept history begins.
    db.ExecDML("DELETE FROM Properties WHERE Name = x'" + Hex(std::string("HistoryStart", 13)) + "'");
    db.ExecDML("COMMIT TRANSACTION");
    db.Close();
}

int64_t Count(const std::string& dbPath, const std::string& sql)
{
    CSQLite3DB db;
    db.Open(dbPath);
    int64_t count = db.CompileStatement(sql)->ExecQuery()->GetInt64Field(0);
    db.Close();
    return count;
}

TEST(FormerLayout, AStoreWithItsChainEndInPropertiesOpensWithItsChainEnd)
{
    ASSERT_TRUE(UseProcessLocks());
    Subject s;
    ASSERT_TRUE(s.Opened);
    s.EmptyChainAt30();
    ASSERT_EQ(0u, Code(s.pVm->setProperty("Disks", std::string("A,B"))));
    ASSERT_EQ(0u, Code(s.pVm->setProperty("Owner", int64_t(17))));
    // The database is examined and changed between the opens.
    const std::string dbPath = s.pVm->GetDb()->GetPath();
    ASSERT_EQ(0u, Code(s.Env.pStore->CloseVmRpStore(s.pVm)));
    MakeFormerLayout(dbPath);
    ASSERT_EQ(5, Count(dbPath, "SELECT COUNT(*) FROM Properties"));
    ASSERT_EQ(0, Count(dbPath, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'VmProperties'"));

    // A reader takes it as it is, writes nothing, and still tells the
    // callers' properties from the store's records.
    CRpStore::OpenVmRpStoreArgs readArgs;
    readArgs.Guid = kVmA;
    readArgs.ReadOnly = true;
    boost::shared_ptr<CVmRpStore> pView;
    ASSERT_EQ(0u, Code(s.Env.pStore->OpenVmRpStore(readArgs, &pView)));
    EXPECT_EQ(30u, LastSeqNum(pView.get()));
    std::string text;
    int64_t number = 0;
    EXPECT_EQ(0u, Code(pView->getProperty("Disks", &text)));
    EXPECT_EQ("A,B", text);
    EXPECT_EQ(0u, Code(pView->getProperty("Owner", &number)));
    EXPECT_EQ(17, number);
    for (const char* name : {"AppId", "Version", CVmRpStore::CHAIN_END_PROPERTY})
        EXPECT_EQ(RPS_NOT_FOUND, Code(pView->getProperty(name, &number))) << name;
    EXPECT_EQ(0u, Code(s.Env.pStore->CloseVmRpStore(pView)));
    EXPECT_EQ(1, Count(dbPath, "SELECT Value1 FROM Properties WHERE Name = x'" +
                                   Hex(std::string("Version", 8)) + "'"));
    EXPECT_EQ(0, Count(dbPath, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'VmProperties'"));

    // The writer resumes where the chain ended and moves the callers'
    // properties into their own table, once.
    s.Log.Clear();
    ASSERT_EQ(0u, s.Env.OpenVm(kVmA, &s.pVm));
    EXPECT_TRUE(s.Log.Contains("Upgraded the store to version [2]: [2] properties moved to their own table"))
        << s.Log.Dump();
    EXPECT_EQ(30u, LastSeqNum(s.pVm.get()));
    EXPECT_EQ(7u, s.pVm->GetAppId());
    EXPECT_EQ(CVmRpStore::FORMAT_VERSION, StoreRecordValue(s.pVm.get(), "Version"));
    EXPECT_EQ(30, StoreRecordValue(s.pVm.get(), CVmRpStore::CHAIN_END_PROPERTY));
    EXPECT_EQ(30, StoreRecordValue(s.pVm.get(), CVmRpStore::HISTORY_START_RECORD));
    EXPECT_EQ(0u, Code(s.pVm->getProperty("Disks", &text)));
    EXPECT_EQ("A,B", text);
    EXPECT_EQ(RPS_NOT_FOUND, Code(s.pVm->getProperty(CVmRpStore::CHAIN_END_PROPERTY, &number)));
    EXPECT_EQ(RPS_INVALID_STATE, Code(s.pVm->noop(30, 30)));
    WriteAt(s.pVm.get(), 31);
    ASSERT_EQ(0u, Code(s.pVm->createRP(40, 1040, false, false)));
    ASSERT_TRUE(s.pVm->GetRp(40));
    EXPECT_EQ(30u, s.pVm->GetRp(40)->GetPrevSeqNum());

    s.Log.Clear();
    ASSERT_TRUE(s.Reopen());
    EXPECT_FALSE(s.Log.Contains("Upgraded the store")) << s.Log.Dump();
    EXPECT_EQ(0u, Code(s.pVm->getProperty("Owner", &number)));
    EXPECT_EQ(17, number);
    EXPECT_EQ((std::vector<uint64_t>{40}), ChainSeqNums(s.pVm.get()));
    ASSERT_EQ(0u, Code(s.Env.pStore->CloseVmRpStore(s.pVm)));
    // AppId, Version, ChainEnd and HistoryStart.
    EXPECT_EQ(4, Count(dbPath, "SELECT COUNT(*) FROM Properties"));
    EXPECT_EQ(2, Count(dbPath, "SELECT COUNT(*) FROM VmProperties"));
}

}  // namespace
