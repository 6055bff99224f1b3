// Opening a VM store for writing cuts each level's journal behind the last
// RP the database knows. It must not cut when the two disagree: when the
// end marker of that RP is not where its record says (a cut there would land
// inside other data), or when behind it lie RPs that were committed (a
// complete RP followed by another one: the database lost their records, an
// older copy of it put beside newer journals, say). Either way the open is
// refused with RPS_CORRUPT and every file stays as it was; a read-only open
// still shows what the database holds, unless its own checks of the RPs'
// markers refuse the damage too.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/SQLite3.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"
#include "support/StoreSession.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

namespace fs = std::filesystem;

const char* const kVm = "55555555-6666-4777-8888-000000000001";
const uint32_t kBytes = 64 * 1024;

bool Ok(const CLmError& error) { return !error.IsError(); }

// Every file under the directory with its bytes, but for the database's
// write-ahead log while it is empty and its index: SQLite makes both for a
// connection that merely reads.
std::map<std::string, std::string> Files(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name == std::string(CVmRpStoreDb::s_FileName) + "-shm" ||
            (name == std::string(CVmRpStoreDb::s_FileName) + "-wal" && fs::file_size(entry.path()) == 0))
            continue;
        files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path().string());
    }
    return files;
}

// Opens the VM store (creating it when asked), writes `rps` RPs of a byte
// pattern each (the n-th RP of the store holds byte n) and closes it.
void WriteRps(const std::string& path, bool create, int rps)
{
    StoreSession session({path});
    ASSERT_TRUE(session.Ready());
    boost::shared_ptr<CVmRpStore> pVm;
    ASSERT_TRUE(Ok(session.Open(kVm, create, false, &pVm)));
    uint64_t seqNum = 0;
    ASSERT_TRUE(Ok(pVm->getLastSeqNum(&seqNum)));
    for (int i = 0; i < rps; ++i) {
        std::vector<uint8_t> data(kBytes, static_cast<uint8_t>(seqNum / 2 + 1));
        ASSERT_TRUE(Ok(pVm->write(kDiskA, ++seqNum, 0, kBytes, data.data())));
        ++seqNum;
        ASSERT_TRUE(Ok(pVm->createRP(seqNum, static_cast<int64_t>(1000 + seqNum), true, false)));
    }
    ASSERT_TRUE(Ok(session.Close(pVm)));
}

void ExecSql(const std::string& dbPath, const std::string& sql)
{
    CSQLite3DB db;
    db.Open(dbPath);
    db.ExecDML(sql);
    db.Close();
}

}  // namespace

TEST(VmStoreOpenChecks, NoCutWhereTheJournalAndTheDatabaseDisagree)
{
    struct Case {
        const char* Name;
        // Damages the store at the path; returns the RPs a reader sees then,
        // or -1 when a reader refuses the store (RPS_CORRUPT) as well.
        std::function<int(const std::string& path, const std::string& vmDir)> Damage;
    };
    const std::vector<Case> cases = {
        {"an older database beside newer journals",
         [](const std::string& path, const std::string& vmDir) {
             WriteRps(path, true, 1);
             const std::string db = vmDir + "/" + CVmRpStoreDb::s_FileName;
             const std::string old = ReadFile(db);
             WriteRps(path, false, 2);
             EXPECT_FALSE(fs::exists(db + "-wal"));
             WriteFile(db, old);
             return 1;
         }},
        {"the newest RP's end moved onto its begin marker",
         [](const std::string& path, const std::string& vmDir) {
             WriteRps(path, true, 3);
             ExecSql(vmDir + "/" + CVmRpStoreDb::s_FileName,
                     "UPDATE RecoveryPoints SET EndJrnlId = StartJrnlId, EndJrnlOffset = StartJrnlOffset "
                     "WHERE Id = (SELECT MAX(Id) FROM RecoveryPoints)");
             return -1;  // its begin marker is no end marker
         }},
        {"the newest RP's end moved behind the journal's last entry",
         [](const std::string& path, const std::string& vmDir) {
             WriteRps(path, true, 2);
             ExecSql(vmDir + "/" + CVmRpStoreDb::s_FileName,
                     "UPDATE RecoveryPoints SET EndJrnlOffset = EndJrnlOffset - 32 "
                     "WHERE Id = (SELECT MAX(Id) FROM RecoveryPoints)");
             return 2;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir root;
        const std::string path = root / "Path1";
        const std::string vmDir = CVmRpStore::GetPath(path, kVm);
        const int visible = c.Damage(path, vmDir);
        if (HasFatalFailure())
            return;
        const auto before = Files(vmDir);

        StoreSession session({path});
        ASSERT_TRUE(session.Ready());
        boost::shared_ptr<CVmRpStore> pVm;
        EXPECT_EQ(RPS_CORRUPT, StatusCodeFromLmError(session.Open(kVm, false, false, &pVm)));
        EXPECT_EQ(RPS_CORRUPT, StatusCodeFromLmError(session.Open(kVm, true, false, &pVm)));
        EXPECT_TRUE(Files(vmDir) == before) << "a refused open changed the store";

        // A reader shows what the database holds, and changes nothing.
        CLmError read = session.Open(kVm, VmAccess::ReadOnly, &pVm);
        if (visible < 0) {
            EXPECT_EQ(RPS_CORRUPT, StatusCodeFromLmError(read));
        } else {
            ASSERT_TRUE(Ok(read));
            std::list<CVmRpStore::RP> rps;
            ASSERT_TRUE(pVm->GetRpList(&rps).Ok());
            EXPECT_EQ(static_cast<size_t>(visible), rps.size());
            ASSERT_TRUE(Ok(session.Close(pVm)));
        }
        EXPECT_TRUE(Files(vmDir) == before) << "a reader changed the store";
    }
}
