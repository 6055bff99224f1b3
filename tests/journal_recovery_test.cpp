// The journal's opening after a crash, its truncation at either end, and
// closing, clearing and deleting it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/KxCrashPoint.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/Journal.h"
#include "support/JournalHarness.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

#include <sys/stat.h>
#include <unistd.h>

using rpstest::Append;
using rpstest::AppendEndRp;
using rpstest::JournalHarness;
using rpstest::LogCapture;
using rpstest::Payload;
using rpstest::ReadEntry;

namespace fs = std::filesystem;

namespace {

const uint32_t MB = 1024 * 1024;

// The journal files of every directory with their sizes, for comparing the
// disk before and after.
std::map<std::string, uint64_t> Listing(const JournalHarness& h)
{
    std::map<std::string, uint64_t> files;
    for (const std::string& dir : h.Dirs) {
        if (!fs::is_directory(dir))
            continue;
        for (const auto& entry : fs::directory_iterator(dir))
            files[entry.path().string()] = fs::file_size(entry.path());
    }
    return files;
}

std::vector<uint64_t> AllIds(const JournalHarness& h)
{
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < h.Dirs.size(); ++i)
        for (uint64_t id : h.IdsOnDisk(i))
            ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

void WriteAt(const std::string& path, size_t offset, const void* bytes, size_t length)
{
    std::fstream stream(path, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(static_cast<std::streamoff>(offset));
    stream.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
}

// What an open of a crashed journal must find.
struct Outcome {
    uint32_t code = RPS_OK;
    bool dirty = false;
    std::vector<uint64_t> ids;  // files on disk afterwards (all directories)
    CJournalPosition cur;       // where the next entry goes
    uint64_t endRpId = 0;       // m_LastEndRp found by recovery (0: none)
    CJournalPosition endRpPos;
    std::string line;  // a line the open must log
};

struct CrashCase {
    const char* name;
    size_t dirs;
    const char* keys;
    // Builds the journal on disk and says what the open must find.
    std::function<Outcome(JournalHarness&)> build;
};

}  // namespace

// ---------------------------------------------------------------------------
// Crash shapes

TEST(JournalRecovery, OpenHandlesEveryCrashShape)
{
    const CrashCase cases[] = {
        {"clean close", 1, "",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             CJournalPosition pos;
             EXPECT_TRUE(Append(*j, JE_BEGIN_RP, 40, 1, &pos).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_HEADER, 224, 2, &pos).Ok());
             EXPECT_TRUE(AppendEndRp(*j, 1, 10, &pos).Ok());
             EXPECT_TRUE(j->Close().Ok());
             Outcome o;
             o.ids = {1};
             // The old end marker is free space: the next entry goes over it.
             o.cur = CJournalPosition(1, static_cast<uint32_t>(rpstest::FileSize(h.Path(0, 1)) - 32));
             return o;
         }},
        {"torn newest header", 1, "RpStoreJournalMaxFileSizeMB = 1",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             CJournalPosition end;
             EXPECT_TRUE(AppendEndRp(*j, 4, 20, &end).Ok());
             CJournalPosition pos;
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, MB, 3, &pos).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, 100, 4, &pos).Ok());
             EXPECT_EQ(2u, pos.Id);
             EXPECT_TRUE(j->Flush().Ok());
             j.reset();  // crash
             fs::resize_file(h.Path(0, 2), 60);
             Outcome o;
             o.dirty = true;
             o.ids = {1};
             o.cur = CJournalPosition(1, end.Offset + 112);
             o.endRpId = 4;
             o.endRpPos = end;
             o.line = "RpEnd found in journal file [" + h.Path(0, 1) + "]. RpId [4], Offset [60]";
             return o;
         }},
        {"only file with a torn header", 1, "",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             j.reset();
             fs::resize_file(h.Path(0, 1), 60);
             Outcome o;
             o.dirty = true;
             o.ids = {1};
             o.cur = CJournalPosition(1, 96);
             o.line = "Failed to open journal file [1]. Status [";
             return o;
         }},
        {"newest file shorter than an entry", 1, "",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             j.reset();
             fs::resize_file(h.Path(0, 1), 110);
             Outcome o;
             o.dirty = true;
             o.ids = {1};
             o.cur = CJournalPosition(1, 96);
             o.line = "Last journal file size is [110], which is less than minimum.";
             return o;
         }},
        {"entry header without payload", 1, "",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             CJournalPosition pos;
             CJournalPosition end;
             EXPECT_TRUE(AppendEndRp(*j, 1, 10, &pos).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, 5000, 5, &pos).Ok());
             EXPECT_TRUE(AppendEndRp(*j, 2, 11, &end).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, 4000, 6, &pos).Ok());
             j.reset();
             fs::resize_file(h.Path(0, 1), pos.Offset + 32);
             Outcome o;
             o.dirty = true;
             o.ids = {1};
             o.cur = CJournalPosition(1, end.Offset + 112);
             o.endRpId = 2;
             o.endRpPos = end;
             o.line = "Last entry type in journal file [1] is [5].";
             return o;
         }},
        {"entries after the last EndRp", 1, "",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             CJournalPosition pos;
             CJournalPosition end;
             EXPECT_TRUE(Append(*j, JE_BEGIN_RP, 40, 1, &pos).Ok());
             EXPECT_TRUE(AppendEndRp(*j, 7, 70, &end).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_HEADER, 224, 2, &pos).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, 65536, 3, &pos).Ok());
             j.reset();
             Outcome o;
             o.dirty = true;
             o.ids = {1};
             o.cur = CJournalPosition(1, end.Offset + 112);
             o.endRpId = 7;
             o.endRpPos = end;
             return o;
         }},
        {"torn payload of the last EndRp", 1, "",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             CJournalPosition first;
             CJournalPosition second;
             CJournalPosition pos;
             EXPECT_TRUE(AppendEndRp(*j, 1, 10, &first).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, 300, 2, &pos).Ok());
             EXPECT_TRUE(AppendEndRp(*j, 2, 20, &second).Ok());
             j.reset();
             fs::resize_file(h.Path(0, 1), second.Offset + 32 + 50);
             Outcome o;
             o.dirty = true;
             o.ids = {1};
             o.cur = CJournalPosition(1, first.Offset + 112);
             o.endRpId = 1;
             o.endRpPos = first;
             return o;
         }},
        {"roll without EndRp in the new file", 1, "RpStoreJournalMaxFileSizeMB = 1",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             CJournalPosition pos;
             CJournalPosition end;
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, MB, 1, &pos).Ok());
             EXPECT_TRUE(AppendEndRp(*j, 3, 30, &end).Ok());
             EXPECT_EQ(2u, end.Id);
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, MB, 2, &pos).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_HEADER, 224, 3, &pos).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, 4096, 4, &pos).Ok());
             EXPECT_EQ(3u, pos.Id);
             EXPECT_TRUE(j->Flush().Ok());
             j.reset();
             Outcome o;
             o.dirty = true;
             o.ids = {1, 2};
             o.cur = CJournalPosition(2, end.Offset + 112);
             o.endRpId = 3;
             o.endRpPos = end;
             o.line = "RpEnd not found in journal file [" + h.Path(0, 3) + "]. Status [";
             return o;
         }},
        {"no EndRp anywhere", 1, "RpStoreJournalMaxFileSizeMB = 1",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             CJournalPosition pos;
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, MB, 1, &pos).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, MB, 2, &pos).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, 10, 3, &pos).Ok());
             EXPECT_TRUE(j->TruncateLeft(CJournalPosition(3, 96)).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, MB, 4, &pos).Ok());
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, 10, 5, &pos).Ok());
             EXPECT_EQ(4u, pos.Id);
             EXPECT_TRUE(j->Flush().Ok());
             j.reset();
             Outcome o;
             o.dirty = true;
             o.ids = {3};  // a fresh file with the old first id
             o.cur = CJournalPosition(3, 96);
             return o;
         }},
        {"hole in ids", 1, "RpStoreJournalMaxFileSizeMB = 1",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             CJournalPosition pos;
             for (uint32_t i = 0; i < 4; ++i)
                 EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, MB, i, &pos).Ok());
             EXPECT_TRUE(j->Close().Ok());
             fs::remove(h.Path(0, 3));
             // Nothing past the hole holds an end marker (nothing anywhere
             // does): those files go, and the rest is recovered.
             Outcome o;
             o.dirty = true;
             o.ids = {1};
             o.cur = CJournalPosition(1, 96);
             o.line = "Found hole in journal. Expecting [3], Found [4]";
             return o;
         }},
        {"same id in two directories", 2, "",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             EXPECT_TRUE(j->Close().Ok());
             fs::copy_file(h.Path(0, 1), h.Path(1, 1));
             Outcome o;
             o.code = RPS_FAILED;
             o.line = "Journal File with id [1] already present. Old [" + h.Path(0, 1) + "], New [" + h.Path(1, 1) + "]";
             return o;
         }},
        {"older file without end marker", 1, "RpStoreJournalMaxFileSizeMB = 1",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             CJournalPosition pos;
             // File 1 ends with entries without payload, then its end marker.
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, MB - 200, 1, &pos).Ok());
             for (int i = 0; i < 3; ++i)
                 EXPECT_TRUE(Append(*j, JE_BEGIN_RP, 0, 0, &pos).Ok());
             EXPECT_EQ(1u, pos.Id);
             EXPECT_TRUE(AppendEndRp(*j, 1, 10, &pos).Ok());
             EXPECT_EQ(2u, pos.Id);
             EXPECT_TRUE(j->Close().Ok());
             fs::resize_file(h.Path(0, 1), rpstest::FileSize(h.Path(0, 1)) - 32);
             Outcome o;
             o.code = RPS_CORRUPT;
             o.line = "Journal file [1] did not have file end marker.";
             return o;
         }},
        {"older file with a damaged header", 1, "RpStoreJournalMaxFileSizeMB = 1",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             CJournalPosition pos;
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, MB, 1, &pos).Ok());
             EXPECT_TRUE(AppendEndRp(*j, 1, 10, &pos).Ok());
             EXPECT_TRUE(j->Close().Ok());
             WriteAt(h.Path(0, 1), 30, "x", 1);
             Outcome o;
             o.code = RPS_CORRUPT;
             o.line = "Failed to open journal file for id [1].";
             return o;
         }},
        {"older file of a newer version", 1, "RpStoreJournalMaxFileSizeMB = 1",
         [](JournalHarness& h) {
             auto j = h.Make();
             EXPECT_TRUE(j->Create().Ok());
             CJournalPosition pos;
             EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, MB, 1, &pos).Ok());
             EXPECT_TRUE(AppendEndRp(*j, 1, 10, &pos).Ok());
             EXPECT_TRUE(j->Close().Ok());
             CJournal::FileHeader header;
             CJournal::BuildFileHeader(1, &header);
             header.Version = kxhtonl(2);
             header.Checksum = kxhtonl(CJournal::Checksum(0, &header, 88));
             WriteAt(h.Path(0, 1), 0, &header, sizeof(header));
             Outcome o;
             o.code = RPS_INVALID;
             return o;
         }},
    };

    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.name);
        JournalHarness h(c.dirs, c.keys);
        Outcome expected = c.build(h);
        auto before = Listing(h);

        LogCapture log;
        auto journal = h.Make();
        CStatus status = journal->Open();
        ASSERT_EQ(expected.code, status.GetCode()) << log.Dump();
        EXPECT_TRUE(expected.line.empty() || log.Contains(expected.line)) << expected.line << "\n" << log.Dump();
        if (expected.code != RPS_OK) {
            // A failed open removes nothing and leaves the journal without files.
            EXPECT_TRUE(log.Contains("Failed to open journal.")) << log.Dump();
            EXPECT_EQ(before, Listing(h));
            EXPECT_EQ(CJournal::NO_FILE_ID, journal->GetFirstFileId());
            EXPECT_FALSE(journal->GetCurPos().IsValid());
            continue;
        }
        EXPECT_EQ(expected.dirty, log.Contains("Journal is dirty. Cleaning...")) << log.Dump();
        EXPECT_TRUE(log.Contains("Successfully opened journal.")) << log.Dump();
        EXPECT_EQ(expected.ids, AllIds(h));
        EXPECT_EQ(expected.cur, journal->GetCurPos());
        EXPECT_EQ(expected.endRpId, journal->GetLastEndRp().RpId);
        EXPECT_EQ(expected.endRpPos, journal->GetLastEndRpPos());
        if (expected.endRpId != 0) {
            // The marker is read back in host order.
            CJournal::EndRp marker = journal->GetLastEndRp();
            EXPECT_EQ(marker.SeqNum - 1, marker.PrevSeqNum);
            EXPECT_EQ(1000 + marker.SeqNum, marker.Time);
            EXPECT_EQ(60u, marker.Interval);
            EXPECT_EQ(1u, marker.IsCheckPt);
            // Everything up to and including it is still readable.
            uint32_t type = 0;
            std::vector<uint8_t> data;
            EXPECT_TRUE(ReadEntry(*journal, expected.endRpPos, &type, &data).Ok());
            EXPECT_EQ(uint32_t(JE_END_RP), type);
        }
        uint64_t onDisk = 0;
        for (const auto& file : Listing(h))
            onDisk += file.second;
        // A clean newest file still holds its old marker beyond its size.
        EXPECT_EQ(onDisk - (expected.dirty ? 0 : 32), journal->GetSize());

        // Nothing is behind the current position; the next entry goes there
        // and survives a clean close and reopen.
        uint32_t type = 0;
        EXPECT_EQ(RPS_NO_MORE, journal->Read(expected.cur, &type, nullptr, nullptr, 0).GetCode());
        CJournalPosition pos;
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 777, 99, &pos).Ok());
        EXPECT_EQ(expected.cur, pos);
        ASSERT_TRUE(journal->Close().Ok());
        journal = h.Make();
        log.Restart();
        ASSERT_TRUE(journal->Open().Ok());
        EXPECT_FALSE(log.Contains("Journal is dirty.")) << log.Dump();
        std::vector<uint8_t> data;
        ASSERT_TRUE(ReadEntry(*journal, pos, &type, &data).Ok());
        EXPECT_EQ(Payload(777, 99), data);
        ASSERT_TRUE(journal->Close().Ok());
    }
}

TEST(JournalRecovery, NamesWithoutAFileIdAreRefused)
{
    for (const char* name : {"Journal.abc", "Journal.", "Journal.01", "Journal.0", "Journal.2x", "Journal.2.old"}) {
        JournalHarness h;
        auto journal = h.Make();
        ASSERT_TRUE(journal->Create().Ok());
        ASSERT_TRUE(journal->Close().Ok());
        rpstest::WriteFile(h.Dirs[0] + "/" + name, std::string(200, 'z'));
        LogCapture log;
        journal = h.Make();
        EXPECT_EQ(RPS_FAILED, journal->Open().GetCode()) << name;
        EXPECT_TRUE(log.Contains(std::string("Unknown journal file [") + name + "] encountered.")) << log.Dump();
        EXPECT_TRUE(log.Contains("Failed to gather files. CurDir [" + h.Dirs[0] + "],")) << log.Dump();
    }
}

// A FIFO under a journal name blocked the open for good (its first read
// waited for a writer); a directory under one was passed over, and the next
// roll met it. Either is refused, naming it.
TEST(JournalRecovery, EntriesThatAreNoRegularFilesAreRefused)
{
    struct Case {
        const char* Name;
        std::function<int(const std::string&)> Make;
    } cases[] = {
        {"fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0644); }},
        {"directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0755); }},
        {"device", [](const std::string& path) { return ::symlink("/dev/null", path.c_str()); }},
    };
    for (const Case& c : cases) {
        for (uint64_t id : {1ull, 2ull}) {
            SCOPED_TRACE(std::string(c.Name) + " as file " + std::to_string(id));
            JournalHarness h;
            auto journal = h.Make();
            ASSERT_TRUE(journal->Create().Ok());
            ASSERT_TRUE(journal->Close().Ok());
            const std::string path = h.Dirs[0] + "/" + CJournal::GetFileName(id);
            if (id == 1) {
                ASSERT_EQ(0, ::unlink(path.c_str()));
            }
            ASSERT_EQ(0, c.Make(path));
            LogCapture log;
            journal = h.Make();
            EXPECT_EQ(RPS_FAILED, journal->Open().GetCode());
            EXPECT_TRUE(log.Contains("Journal file [" + path + "] is not a regular file")) << log.Dump();
        }
    }
}

TEST(JournalRecovery, NoFilesIsNotFoundWithoutAFailureLine)
{
    JournalHarness h;
    LogCapture log;
    auto journal = h.Make();
    EXPECT_EQ(RPS_NOT_FOUND, journal->Open().GetCode());
    EXPECT_FALSE(log.Contains("Failed to open journal.")) << log.Dump();
    ASSERT_TRUE(journal->Create().Ok());
    EXPECT_EQ(CJournalPosition(1, 96), journal->GetCurPos());
    ASSERT_TRUE(journal->Close().Ok());
}

// A file that becomes the journal's only one is durable before anything
// relies on it: a power loss right after it was made (nothing flushed since)
// leaves a journal that opens, not an empty directory that reads as no
// journal at all. The three ways such a file comes about: a new journal, a
// cut from the left that replaces every file, and an open whose recovery
// found nothing complete to keep.
TEST(JournalRecovery, APowerLossRightAfterTheOnlyFileWasMadeLeavesAJournal)
{
    struct Case {
        const char* Name;
        uint64_t FileId;  // of the only file left
        std::function<void(JournalHarness&)> Make;
    };
    const Case cases[] = {
        {"new journal", 1,
         [](JournalHarness& h) {
             CLmCrashSimulator::Enable();
             auto journal = h.Make();
             ASSERT_TRUE(journal->Create().Ok());
         }},
        {"cut from the left at the end", 2,
         [](JournalHarness& h) {
             auto journal = h.Make();
             ASSERT_TRUE(journal->Create().Ok());
             CJournalPosition pos;
             ASSERT_TRUE(AppendEndRp(*journal, 1, 10, &pos).Ok());
             ASSERT_TRUE(journal->Flush().Ok());
             CLmCrashSimulator::Enable();
             ASSERT_TRUE(journal->TruncateLeft(journal->GetCurPos()).Ok());
         }},
        {"recovery keeping nothing", 1,
         [](JournalHarness& h) {
             {
                 auto journal = h.Make();
                 ASSERT_TRUE(journal->Create().Ok());
                 CJournalPosition pos;
                 ASSERT_TRUE(Append(*journal, JE_BEGIN_RP, 40, 1, &pos).Ok());
                 ASSERT_TRUE(journal->Flush().Ok());
             }  // left without a close, as a crash leaves it
             CLmCrashSimulator::Enable();
             auto journal = h.Make();
             ASSERT_TRUE(journal->Open().Ok());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        JournalHarness h;
        c.Make(h);
        CLmCrashSimulator::SimulateCrash();
        EXPECT_EQ(std::vector<uint64_t>{c.FileId}, h.IdsOnDisk(0));
        if (h.IdsOnDisk(0).empty())
            continue;
        auto journal = h.Make();
        ASSERT_TRUE(journal->Open().Ok());
        EXPECT_EQ(CJournalPosition(c.FileId, 96), journal->GetCurPos());
        CJournalPosition pos;
        ASSERT_TRUE(AppendEndRp(*journal, 2, 20, &pos).Ok());
        ASSERT_TRUE(journal->Flush().Ok());
        ASSERT_TRUE(journal->Close().Ok());
    }
}

// The journal's only file has a torn header (zeros, as a header whose write
// never reached the device reads, or bytes that fail the checksum): the open
// writes a new header over it in place instead of removing it and making a
// new file, so a power loss at the point where a new file would be made
// finds the file still there, and the journal opens with it.
TEST(JournalRecovery, ATornHeaderOfTheOnlyFileIsRewrittenInPlace)
{
    if (!CKxCrashPoint::Compiled())
        GTEST_SKIP() << "built without crash points";
    for (char fill : {'\0', '\x5a'}) {
        SCOPED_TRACE(fill == 0 ? "zeros" : "garbage");
        JournalHarness h;
        {
            auto journal = h.Make();
            ASSERT_TRUE(journal->Create().Ok());
            CJournalPosition pos;
            ASSERT_TRUE(Append(*journal, JE_BEGIN_RP, 4000, 1, &pos).Ok());
            ASSERT_TRUE(journal->Flush().Ok());
        }  // left without a close, as a crash leaves it
        {
            std::fstream file(h.Path(0, 1), std::ios::in | std::ios::out | std::ios::binary);
            std::string header(96, fill);
            file.write(header.data(), static_cast<std::streamsize>(header.size()));
        }
        rpstest::ChildProcess child([&](rpstest::ChildProcess&) {
            CLmCrashSimulator::Enable();
            CKxCrashPoint::SetBeforeExit(&CLmCrashSimulator::PowerCut);
            if (!CKxCrashPoint::Arm(KXCP_JOURNAL_CREATE_FILE_AFTER_HEADER, 1))
                return 2;
            auto journal = h.Make();
            return journal->Open().Ok() ? 0 : 1;
        });
        EXPECT_EQ(0, rpstest::ChildProcess::ExitCode(child.Wait()));
        EXPECT_EQ(std::vector<uint64_t>{1}, h.IdsOnDisk(0));
        auto journal = h.Make();
        ASSERT_TRUE(journal->Open().Ok());
        EXPECT_EQ(CJournalPosition(1, 96), journal->GetCurPos());
        ASSERT_TRUE(journal->Close().Ok());
    }
}

// A file missing in the middle of the journal: a power loss can take the
// name of a rolled file that was never flushed, and then nothing past it
// holds an end marker; those files go and the journal opens at the last
// complete RP. An end marker past the hole means the file was removed by
// something else: the open fails and removes nothing.
TEST(JournalRecovery, AMissingFileIsDroppedWithWhatFollowsOnlyWhenNothingCommittedFollows)
{
    for (bool endMarkerPastHole : {false, true}) {
        SCOPED_TRACE(endMarkerPastHole ? "an end marker past the hole" : "nothing committed past the hole");
        JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
        CJournalPosition committed;
        {
            auto journal = h.Make();
            ASSERT_TRUE(journal->Create().Ok());
            CJournalPosition pos;
            ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 400 * 1024, 1, &pos).Ok());
            ASSERT_TRUE(AppendEndRp(*journal, 1, 10, &committed).Ok());
            ASSERT_TRUE(journal->Flush().Ok());
            // Into files 2 and 3 at least.
            for (uint32_t i = 0; i < 12; ++i)
                ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 400 * 1024, 2 + i, &pos).Ok());
            if (endMarkerPastHole) {
                CJournalPosition end;
                ASSERT_TRUE(AppendEndRp(*journal, 2, 20, &end).Ok());
            }
            ASSERT_TRUE(journal->Flush().Ok());
        }  // left without a close
        std::vector<uint64_t> ids = h.IdsOnDisk(0);
        ASSERT_GE(ids.size(), 3u);
        ASSERT_EQ(0, std::remove(h.Path(0, 2).c_str()));
        auto journal = h.Make();
        CStatus status = journal->Open();
        if (endMarkerPastHole) {
            EXPECT_EQ(static_cast<uint32_t>(RPS_FAILED), status.GetCode()) << status.ToStr();
            EXPECT_EQ(ids.size() - 1, h.IdsOnDisk(0).size());
            continue;
        }
        ASSERT_TRUE(status.Ok()) << status.ToStr();
        EXPECT_EQ(std::vector<uint64_t>{1}, h.IdsOnDisk(0));
        EXPECT_EQ(journal->IncJrnlPos(committed, sizeof(CJournal::EndRp)), journal->GetCurPos());
        ASSERT_TRUE(journal->Close().Ok());
    }
}

// An open whose recovery finds nothing complete keeps the journal's last
// file, cut back to its header, rather than removing it and making a new
// one: a crash (a power loss) between the two would leave no file at all.
// The child makes the crash at the point where the new file would be made;
// whichever way the child ends, the journal opens afterwards, with the file
// and its id.
TEST(JournalRecovery, ACrashWhileRecoveringAJournalWithNothingCompleteLeavesItsFile)
{
    if (!CKxCrashPoint::Compiled())
        GTEST_SKIP() << "built without crash points";
    JournalHarness h;
    {
        auto journal = h.Make();
        ASSERT_TRUE(journal->Create().Ok());
        CJournalPosition pos;
        ASSERT_TRUE(Append(*journal, JE_BEGIN_RP, 4000, 1, &pos).Ok());
        ASSERT_TRUE(journal->Flush().Ok());
    }  // left without a close, as a crash leaves it
    rpstest::ChildProcess child([&](rpstest::ChildProcess&) {
        CLmCrashSimulator::Enable();
        CKxCrashPoint::SetBeforeExit(&CLmCrashSimulator::SimulateCrash);
        if (!CKxCrashPoint::Arm(KXCP_JOURNAL_CREATE_FILE_AFTER_HEADER, 1))
            return 2;
        auto journal = h.Make();
        return journal->Open().Ok() ? 0 : 1;
    });
    EXPECT_EQ(0, rpstest::ChildProcess::ExitCode(child.Wait()));
    EXPECT_EQ(std::vector<uint64_t>{1}, h.IdsOnDisk(0));
    auto journal = h.Make();
    ASSERT_TRUE(journal->Open().Ok());
    EXPECT_EQ(CJournalPosition(1, 96), journal->GetCurPos());
    ASSERT_TRUE(journal->Close().Ok());
}

TEST(JournalRecovery, FailuresWhileOpeningKeepTheFiles)
{
    struct Case {
        const char* name;
        // Prepares the disk and the faults for the open.
        std::function<void(JournalHarness&)> arm;
        uint32_t code;
        std::string line;
        uint64_t recoveredRpId;  // the last EndRp a later open without faults finds
    };
    // A dirty journal: file 1 with an EndRp and its end marker, file 2 with
    // cluster entries only.
    auto build = [](JournalHarness& h) {
        auto j = h.Make();
        EXPECT_TRUE(j->Create().Ok());
        CJournalPosition pos;
        EXPECT_TRUE(AppendEndRp(*j, 1, 10, &pos).Ok());
        EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, MB, 1, &pos).Ok());
        EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, 300, 2, &pos).Ok());
        EXPECT_TRUE(AppendEndRp(*j, 2, 20, &pos).Ok());
        EXPECT_TRUE(Append(*j, JE_CLUSTER_DATA, 300, 3, &pos).Ok());
        EXPECT_EQ(2u, pos.Id);
        EXPECT_TRUE(j->Flush().Ok());
    };
    const Case cases[] = {
        {"listing fails", [](JournalHarness& h) { h.Dirs.push_back(h.Root / "missing"); }, RPS_OS_ERROR,
         "Failed to gather files. CurDir [", 0},
        {"stat fails", [](JournalHarness&) { CLmFaultInjector::Arm(LMFOP_STAT, EIO); }, RPS_OS_ERROR,
         "Failed to stat file [", 2},
        {"reading the newest header fails", [](JournalHarness&) { CLmFaultInjector::Arm(LMFOP_READ, EIO); },
         RPS_OS_ERROR, "Failed to determine if journal is dirty or not.", 2},
        {"reading the last entry fails", [](JournalHarness&) { CLmFaultInjector::Arm(LMFOP_READ, EIO, 2); },
         RPS_OS_ERROR, "Failed to determine if journal is dirty or not.", 2},
        {"the recovery scan fails", [](JournalHarness&) { CLmFaultInjector::Arm(LMFOP_READ, EIO, 3); },
         RPS_OS_ERROR, "Failed to recover the journal.", 2},
        {"cutting the file fails", [](JournalHarness&) { CLmFaultInjector::Arm(LMFOP_TRUNCATE, EIO); },
         RPS_OS_ERROR, "Failed to truncate file [", 2},
        // An older file that cannot be opened right now is not taken for
        // unfinished.
        {"an older file cannot be opened",
         [](JournalHarness& h) {
             // File 2 keeps only a torn EndRp, so recovery removes it and
             // moves on to file 1.
             fs::resize_file(h.Path(0, 2), 96 + 50);
             CLmFaultInjector::Arm(LMFOP_OPEN, EMFILE, 1, 1, "Journal.1");
         },
         // File 1 is left, ending with its end marker: clean.
         RPS_OS_ERROR, "Failed to open journal [1], Status [", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
        build(h);
        c.arm(h);
        auto before = Listing(h);
        LogCapture log;
        auto journal = h.Make();
        CStatus status = journal->Open();
        CLmFaultInjector::DisarmAll();
        EXPECT_EQ(c.code, status.GetCode()) << log.Dump();
        EXPECT_TRUE(log.Contains(c.line)) << log.Dump();
        EXPECT_TRUE(log.Contains("Failed to open journal.")) << log.Dump();
        if (std::string(c.name) != "an older file cannot be opened") {
            EXPECT_EQ(before, Listing(h));
        }
        EXPECT_TRUE(fs::exists(h.Path(0, 1)));
        EXPECT_EQ(CJournal::NO_FILE_ID, journal->GetFirstFileId());
        // Once the fault is gone the journal opens and recovers.
        if (std::string(c.name) != "listing fails") {
            journal = h.Make();
            ASSERT_TRUE(journal->Open().Ok());
            EXPECT_EQ(c.recoveredRpId, journal->GetLastEndRp().RpId);
            ASSERT_TRUE(journal->Close().Ok());
        }
    }

    // A recovery that cannot delete a newer file without an EndRp fails (the
    // journal's last file is cut back rather than deleted).
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
    {
        auto j = h.Make();
        ASSERT_TRUE(j->Create().Ok());
        CJournalPosition pos;
        ASSERT_TRUE(AppendEndRp(*j, 1, 10, &pos).Ok());
        ASSERT_TRUE(Append(*j, JE_CLUSTER_DATA, MB, 1, &pos).Ok());
        ASSERT_TRUE(Append(*j, JE_CLUSTER_DATA, 300, 2, &pos).Ok());
        ASSERT_EQ(2u, pos.Id);
        ASSERT_TRUE(j->Flush().Ok());
    }
    LogCapture log;
    CLmFaultInjector::Arm(LMFOP_DELETE, EACCES);
    auto journal = h.Make();
    EXPECT_EQ(RPS_OS_ERROR, journal->Open().GetCode());
    CLmFaultInjector::DisarmAll();
    EXPECT_TRUE(log.Contains("Failed to remove the journal file [" + h.Path(0, 2) + "].")) << log.Dump();
    EXPECT_TRUE(log.Contains("Failed to recover the journal.")) << log.Dump();
    EXPECT_TRUE(fs::exists(h.Path(0, 2)));
}

// ---------------------------------------------------------------------------
// Truncation

namespace {

// Five files of one 1 MiB entry each (file 5 current); positions returned.
std::vector<CJournalPosition> FiveFiles(CJournal& journal)
{
    std::vector<CJournalPosition> positions;
    EXPECT_TRUE(journal.Create().Ok());
    for (uint32_t i = 0; i < 5; ++i) {
        CJournalPosition pos;
        EXPECT_TRUE(Append(journal, JE_CLUSTER_DATA, MB, i, &pos).Ok());
        positions.push_back(pos);
    }
    return positions;
}

}  // namespace

// An owner that knows which end marker was committed (the VM store's
// newest committed RP) has the journal keep it: what lies in front of it was
// durable before the commit, so an entry there that does not read is damage,
// not a crash's torn tail. The open then cuts and removes nothing and
// refuses with RPS_CORRUPT, where without that knowledge it cuts behind the
// last end marker in front of the damage (and the committed RPs behind it
// would go). Damage behind the committed end is the tail and is cut as
// before.
TEST(JournalRecovery, NothingIsCutInFrontOfTheCommittedEnd)
{
    struct Layout {
        CJournalPosition First;      // RP 1's end marker
        CJournalPosition Data;       // an entry of RP 2
        CJournalPosition Committed;  // RP 2's end marker
        CJournalPosition Tail;       // an entry behind it
    };
    struct Case {
        const char* Name;
        bool Closed;  // closed cleanly, else left as a crash leaves it
        std::function<void(JournalHarness&, const Layout&)> Damage;
        bool Refused;  // with the committed end known
    };
    auto flipAt = [](int delta, CJournalPosition Layout::*where) {
        return [delta, where](JournalHarness& h, const Layout& layout) {
            const CJournalPosition pos = layout.*where;
            const std::string path = h.Path(0, pos.Id);
            std::string bytes = rpstest::ReadFile(path);
            bytes[pos.Offset + delta] = static_cast<char>(bytes[pos.Offset + delta] ^ 0x10);
            rpstest::WriteFile(path, bytes);
        };
    };
    const std::vector<Case> cases = {
        {"an entry header in front of it, after a crash", false, flipAt(4, &Layout::Data), true},
        {"an entry header in front of it, closed cleanly", true, flipAt(4, &Layout::Data), true},
        {"its own payload, after a crash", false, flipAt(32 + 8, &Layout::Committed), true},
        {"the header of the file that holds it, after a crash", false,
         [](JournalHarness& h, const Layout& layout) {
             WriteAt(h.Path(0, layout.Committed.Id), 8, "\xff", 1);
         },
         true},
        {"the file that holds it removed", false,
         [](JournalHarness& h, const Layout& layout) {
             ASSERT_EQ(0, std::remove(h.Path(0, layout.Committed.Id).c_str()));
         },
         true},
        {"an entry header behind it, after a crash", false, flipAt(4, &Layout::Tail), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        JournalHarness h;
        Layout layout;
        {
            auto journal = h.Make();
            ASSERT_TRUE(journal->Create().Ok());
            CJournalPosition pos;
            ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 8192, 1, &pos).Ok());
            ASSERT_TRUE(AppendEndRp(*journal, 1, 10, &layout.First).Ok());
            ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 8192, 2, &layout.Data).Ok());
            ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 8192, 3, &pos).Ok());
            ASSERT_TRUE(AppendEndRp(*journal, 2, 20, &layout.Committed).Ok());
            ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 8192, 4, &layout.Tail).Ok());
            ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 8192, 5, &pos).Ok());
            ASSERT_TRUE(journal->Flush().Ok());
            if (c.Closed)
                ASSERT_TRUE(journal->Close().Ok());
            else
                journal->Abandon();
        }
        ASSERT_NO_FATAL_FAILURE(c.Damage(h, layout));
        const std::map<std::string, uint64_t> before = Listing(h);
        const std::string bytes = rpstest::ReadFile(h.Path(0, 1));

        auto journal = h.Make(nullptr, layout.Committed);
        CStatus status = journal->Open();
        if (c.Refused) {
            EXPECT_EQ(static_cast<uint32_t>(RPS_CORRUPT), status.GetCode()) << status.ToStr();
            EXPECT_EQ(before, Listing(h));
            EXPECT_EQ(bytes, rpstest::ReadFile(h.Path(0, 1)));
            continue;
        }
        ASSERT_TRUE(status.Ok()) << status.ToStr();
        // Cut behind the committed end marker, the last one that reads.
        EXPECT_EQ(journal->IncJrnlPos(layout.Committed, sizeof(CJournal::EndRp)), journal->GetCurPos());
        ASSERT_TRUE(journal->Close().Ok());
    }

    // Not knowing the committed end, recovery takes the damage for a torn
    // tail and cuts behind the end marker in front of it.
    JournalHarness h;
    Layout layout;
    {
        auto journal = h.Make();
        ASSERT_TRUE(journal->Create().Ok());
        CJournalPosition pos;
        ASSERT_TRUE(AppendEndRp(*journal, 1, 10, &layout.First).Ok());
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 8192, 2, &layout.Data).Ok());
        ASSERT_TRUE(AppendEndRp(*journal, 2, 20, &layout.Committed).Ok());
        ASSERT_TRUE(journal->Flush().Ok());
        journal->Abandon();
    }
    ASSERT_NO_FATAL_FAILURE(flipAt(4, &Layout::Data)(h, layout));
    auto journal = h.Make();
    ASSERT_TRUE(journal->Open().Ok());
    EXPECT_EQ(journal->IncJrnlPos(layout.First, sizeof(CJournal::EndRp)), journal->GetCurPos());
    ASSERT_TRUE(journal->Close().Ok());
}

TEST(JournalTruncate, RightAtTheFirstEntryOfFileThree)
{
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
    auto journal = h.Make();
    std::vector<CJournalPosition> positions = FiveFiles(*journal);
    ASSERT_EQ(CJournalPosition(3, 96), positions[2]);
    ASSERT_TRUE(journal->TruncateRight(positions[2]).Ok());
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), h.IdsOnDisk(0));
    EXPECT_EQ(96u, rpstest::FileSize(h.Path(0, 3)));
    EXPECT_EQ(CJournalPosition(3, 96), journal->GetCurPos());
    EXPECT_EQ(3u, journal->GetLastFileId());
    EXPECT_FALSE(journal->IsValid(positions[3]));

    CJournalPosition pos;
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 500, 7, &pos).Ok());
    EXPECT_EQ(CJournalPosition(3, 96), pos);
    // File 3 is current again and rolls as such; ids are given out again.
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, 8, &pos).Ok());
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 10, 9, &pos).Ok());
    EXPECT_EQ(CJournalPosition(4, 96), pos);
    ASSERT_TRUE(journal->Close().Ok());
    journal = h.Make();
    ASSERT_TRUE(journal->Open().Ok());
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(ReadEntry(*journal, CJournalPosition(3, 96), &type, &data).Ok());
    EXPECT_EQ(Payload(500, 7), data);
    ASSERT_TRUE(ReadEntry(*journal, positions[1], &type, &data).Ok());
    EXPECT_EQ(Payload(MB, 1), data);
    ASSERT_TRUE(journal->Close().Ok());
}

TEST(JournalTruncate, RightIntoARolledFileMakesItCurrentWithOnePin)
{
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1\nRpStoreJournalMaxOpenFiles = 3");
    auto journal = h.Make();
    std::vector<CJournalPosition> positions = FiveFiles(*journal);
    // Right after the rolls, file 3's background flush may still be running.
    CJournalPosition marker = journal->IncJrnlPos(positions[2], MB);
    ASSERT_TRUE(journal->TruncateRight(marker).Ok());
    EXPECT_EQ(marker, journal->GetCurPos());
    EXPECT_EQ(marker.Offset, rpstest::FileSize(h.Path(0, 3)));
    // File 3 rolls again; once its flush is collected it is an ordinary
    // older file that the table closes when room is needed.
    CJournalPosition pos;
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 10, 1, &pos).Ok());
    EXPECT_EQ(CJournalPosition(4, 96), pos);
    ASSERT_TRUE(journal->Flush().Ok());
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(ReadEntry(*journal, positions[0], &type, &data).Ok());
    ASSERT_TRUE(ReadEntry(*journal, positions[1], &type, &data).Ok());
    EXPECT_EQ((std::vector<uint64_t>{2, 4}), journal->GetOpenFileIds());
    ASSERT_TRUE(journal->Close().Ok());
}

TEST(JournalTruncate, RightWithinTheCurrentFileCutsItsTail)
{
    JournalHarness h;
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    CJournalPosition keep;
    CJournalPosition cut;
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 1000, 1, &keep).Ok());
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 1000, 2, &cut).Ok());
    CJournalPosition pos;
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 1000, 3, &pos).Ok());
    // Reading the last entry leaves the handle's pointer behind the cut.
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(ReadEntry(*journal, pos, &type, &data).Ok());
    ASSERT_TRUE(journal->TruncateRight(cut).Ok());
    EXPECT_EQ(cut, journal->GetCurPos());
    EXPECT_EQ(cut.Offset, rpstest::FileSize(h.Path(0, 1)));
    EXPECT_EQ(RPS_NO_MORE, journal->Read(cut, &type, nullptr, nullptr, 0).GetCode());
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 1000, 4, &pos).Ok());
    EXPECT_EQ(cut, pos);
    ASSERT_TRUE(ReadEntry(*journal, keep, &type, &data).Ok());
    EXPECT_EQ(Payload(1000, 1), data);

    // Positions that name no place in the journal are refused and change
    // nothing.
    CJournalPosition cur = journal->GetCurPos();
    for (const CJournalPosition& bad :
         {CJournalPosition(1, 0), CJournalPosition(1, 95), CJournalPosition(1, cur.Offset + 1), CJournalPosition(2, 96)}) {
        EXPECT_EQ(RPS_INVALID, journal->TruncateRight(bad).GetCode());
        EXPECT_EQ(cur, journal->GetCurPos());
        EXPECT_EQ(cur.Offset, rpstest::FileSize(h.Path(0, 1)));
    }
    ASSERT_TRUE(journal->Close().Ok());
    EXPECT_EQ(RPS_INVALID_STATE, journal->TruncateRight(keep).GetCode());
}

TEST(JournalTruncate, LeftDropsWholeFiles)
{
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
    auto journal = h.Make();
    std::vector<CJournalPosition> positions = FiveFiles(*journal);
    uint64_t sizeOfFour = rpstest::FileSize(h.Path(0, 4));

    // Inside file 4: files 1 to 3 go, the front of file 4 stays.
    ASSERT_TRUE(journal->TruncateLeft(CJournalPosition(4, 96 + 100)).Ok());
    EXPECT_EQ((std::vector<uint64_t>{4, 5}), h.IdsOnDisk(0));
    EXPECT_EQ(sizeOfFour, rpstest::FileSize(h.Path(0, 4)));
    EXPECT_EQ(4u, journal->GetFirstFileId());
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(ReadEntry(*journal, positions[3], &type, &data).Ok());
    EXPECT_EQ(Payload(MB, 3), data);
    EXPECT_FALSE(journal->IsValid(positions[0]));
    EXPECT_EQ(RPS_NOT_FOUND, journal->Read(positions[0], &type, nullptr, nullptr, 0).GetCode());

    // IsValid: an older file's end marker is a valid position, the free space
    // behind the current file's last entry is not.
    uint32_t four = static_cast<uint32_t>(sizeOfFour);
    EXPECT_TRUE(journal->IsValid(CJournalPosition(4, four - 32)));
    EXPECT_FALSE(journal->IsValid(CJournalPosition(4, four - 31)));
    CJournalPosition cur = journal->GetCurPos();
    EXPECT_FALSE(journal->IsValid(cur));
    EXPECT_TRUE(journal->IsValid(positions[4]));

    // At the end of the journal: everything goes and file 6 starts empty.
    ASSERT_TRUE(journal->TruncateLeft(CJournalPosition(5, 96)).Ok());
    LogCapture log;
    ASSERT_TRUE(journal->TruncateLeft(journal->GetCurPos()).Ok());
    EXPECT_TRUE(log.Contains("Switching journal. Journal Id [5], Offset [" )) << log.Dump();
    EXPECT_EQ((std::vector<uint64_t>{6}), h.IdsOnDisk(0));
    EXPECT_EQ(CJournalPosition(6, 96), journal->GetCurPos());
    EXPECT_EQ(96u, journal->GetSize());
    CJournalPosition pos;
    ASSERT_TRUE(Append(*journal, JE_BEGIN_RP, 40, 1, &pos).Ok());
    EXPECT_EQ(CJournalPosition(6, 96), pos);
    ASSERT_TRUE(journal->Close().Ok());
    journal = h.Make();
    ASSERT_TRUE(journal->Open().Ok());
    EXPECT_EQ(6u, journal->GetFirstFileId());
    ASSERT_TRUE(journal->Close().Ok());
}

TEST(JournalTruncate, LeftAtTheEndOfASingleFileFour)
{
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    CJournalPosition pos;
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, i, &pos).Ok());
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 100, 4, &pos).Ok());
    ASSERT_EQ(4u, pos.Id);
    ASSERT_TRUE(journal->TruncateLeft(CJournalPosition(4, 96)).Ok());
    ASSERT_EQ((std::vector<uint64_t>{4}), h.IdsOnDisk(0));
    ASSERT_TRUE(journal->TruncateLeft(journal->GetCurPos()).Ok());
    EXPECT_EQ((std::vector<uint64_t>{5}), h.IdsOnDisk(0));
    EXPECT_EQ(CJournalPosition(5, 96), journal->GetCurPos());
    EXPECT_EQ(96u, rpstest::FileSize(h.Path(0, 5)));
    ASSERT_TRUE(journal->Close().Ok());
}

TEST(JournalTruncate, FailuresKeepTheJournalConsistent)
{
    {
        // A file that cannot be deleted from the left stays, and with it the
        // newer ones: the journal's ids stay one range and it reopens.
        JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
        auto journal = h.Make();
        FiveFiles(*journal);
        LogCapture log;
        CLmFaultInjector::Arm(LMFOP_DELETE, EACCES, 1, 1, "Journal.2");
        CStatus status = journal->TruncateLeft(CJournalPosition(4, 96));
        CLmFaultInjector::DisarmAll();
        EXPECT_EQ(RPS_OS_ERROR, status.GetCode());
        EXPECT_TRUE(log.Contains("Failed to remove file [" + h.Path(0, 2) + "]. Status [")) << log.Dump();
        EXPECT_EQ((std::vector<uint64_t>{2, 3, 4, 5}), h.IdsOnDisk(0));
        EXPECT_EQ(2u, journal->GetFirstFileId());
        ASSERT_TRUE(journal->TruncateLeft(CJournalPosition(4, 96)).Ok());
        EXPECT_EQ((std::vector<uint64_t>{4, 5}), h.IdsOnDisk(0));
        ASSERT_TRUE(journal->Close().Ok());
        journal = h.Make();
        ASSERT_TRUE(journal->Open().Ok());
        ASSERT_TRUE(journal->Close().Ok());
    }
    {
        // The same from the right: the current file stays current.
        JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
        auto journal = h.Make();
        std::vector<CJournalPosition> positions = FiveFiles(*journal);
        CJournalPosition cur = journal->GetCurPos();
        LogCapture log;
        CLmFaultInjector::Arm(LMFOP_DELETE, EACCES, 1, 1, "Journal.5");
        CStatus status = journal->TruncateRight(positions[2]);
        CLmFaultInjector::DisarmAll();
        EXPECT_EQ(RPS_OS_ERROR, status.GetCode());
        EXPECT_TRUE(log.Contains("Failed to remove the journal file [" + h.Path(0, 5) + "].")) << log.Dump();
        EXPECT_TRUE(log.Contains("Failed to truncate the journal. Jid [3], Offset [60].")) << log.Dump();
        EXPECT_EQ(cur, journal->GetCurPos());
        EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 5}), h.IdsOnDisk(0));
        ASSERT_TRUE(journal->TruncateRight(positions[2]).Ok());
        EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), h.IdsOnDisk(0));
        ASSERT_TRUE(journal->Close().Ok());
    }
    {
        // Cutting the file fails; so does seeking back behind the cut.
        JournalHarness h;
        auto journal = h.Make();
        ASSERT_TRUE(journal->Create().Ok());
        CJournalPosition first;
        CJournalPosition second;
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 100, 1, &first).Ok());
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 100, 2, &second).Ok());
        uint32_t type = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(ReadEntry(*journal, second, &type, &data).Ok());
        {
            LogCapture log;
            CLmFaultInjector::Arm(LMFOP_TRUNCATE, EIO);
            EXPECT_EQ(RPS_OS_ERROR, journal->TruncateRight(second).GetCode());
            CLmFaultInjector::DisarmAll();
            EXPECT_TRUE(log.Contains("Failed to truncate file [" + h.Path(0, 1) + "]. Offset [")) << log.Dump();
            EXPECT_TRUE(log.Contains("Failed to truncate the journal. Jid [1],")) << log.Dump();
            ASSERT_TRUE(ReadEntry(*journal, second, &type, &data).Ok());
        }
        // Reads and appends are positional, so the handle's pointer never
        // stands behind a cut and a truncation does not seek.
        CLmFaultInjector::Arm(LMFOP_SEEK, EIO, 1, 0);
        ASSERT_TRUE(journal->TruncateRight(first).Ok());
        EXPECT_EQ(0u, CLmFaultInjector::Fired(LMFOP_SEEK));
        CLmFaultInjector::DisarmAll();
        EXPECT_EQ(first, journal->GetCurPos());
        ASSERT_TRUE(journal->Close().Ok());
    }
    {
        // The new current file of an emptied journal cannot be created.
        JournalHarness h;
        auto journal = h.Make();
        ASSERT_TRUE(journal->Create().Ok());
        CJournalPosition pos;
        ASSERT_TRUE(AppendEndRp(*journal, 1, 10, &pos).Ok());
        LogCapture log;
        CLmFaultInjector::Arm(LMFOP_OPEN, EACCES, 1, 1, "Journal.2");
        EXPECT_EQ(RPS_OS_ERROR, journal->TruncateLeft(journal->GetCurPos()).GetCode());
        CLmFaultInjector::DisarmAll();
        EXPECT_TRUE(log.Contains("Failed to truncate the journal. Jid [1], Offset [d0].")) << log.Dump();
        EXPECT_EQ(RPS_INVALID_STATE, Append(*journal, JE_CLUSTER_DATA, 10, 1, &pos).GetCode());
        EXPECT_TRUE(fs::exists(h.Path(0, 1)));
        ASSERT_TRUE(journal->Close().Ok());
        journal = h.Make();
        ASSERT_TRUE(journal->Open().Ok());
        EXPECT_EQ(1u, journal->GetLastFileId());
        ASSERT_TRUE(journal->Close().Ok());
    }
}

// ---------------------------------------------------------------------------
// Closing, clearing, deleting

TEST(JournalClose, CloseClearAndDelete)
{
    JournalHarness h(2, "RpStoreJournalMaxFileSizeMB = 1");
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    CJournalPosition pos;
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, i, &pos).Ok());
    ASSERT_EQ(3u, pos.Id);

    // Clear: only the current file stays, with its header and id.
    ASSERT_TRUE(journal->Clear().Ok());
    EXPECT_EQ((std::vector<uint64_t>{3}), AllIds(h));
    EXPECT_EQ(96u, rpstest::FileSize(h.Path(0, 3)));
    EXPECT_EQ(CJournalPosition(3, 96), journal->GetCurPos());
    EXPECT_EQ(96u, journal->GetSize());
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 10, 1, &pos).Ok());
    EXPECT_EQ(CJournalPosition(3, 96), pos);

    // Close twice; the second has nothing left to do.
    ASSERT_TRUE(journal->Close().Ok());
    EXPECT_TRUE(journal->Close().Ok());
    EXPECT_EQ(RPS_INVALID_STATE, Append(*journal, JE_CLUSTER_DATA, 10, 1, &pos).GetCode());

    // Delete: every file goes, the directories stay.
    ASSERT_TRUE(journal->Open().Ok());
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, 1, &pos).Ok());
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 10, 1, &pos).Ok());
    ASSERT_TRUE(journal->Delete().Ok());
    EXPECT_TRUE(AllIds(h).empty());
    EXPECT_TRUE(fs::is_directory(h.Dirs[0]) && fs::is_directory(h.Dirs[1]));
    EXPECT_EQ(CJournal::NO_FILE_ID, journal->GetFirstFileId());
    EXPECT_EQ(CJournal::NO_FILE_ID, journal->GetLastFileId());
    EXPECT_EQ(RPS_NOT_FOUND, journal->Open().GetCode());
}

TEST(JournalClose, FailedStepsAreCountedAndReported)
{
    struct Case {
        const char* name;
        std::function<CStatus(CJournal&)> run;
        LmFileOp op;
        std::string line;
    };
    const Case cases[] = {
        {"close: flush fails", [](CJournal& j) { return j.Close(); }, LMFOP_FLUSH, "Failed to flush the journal ["},
        {"close: a handle fails to close", [](CJournal& j) { return j.Close(); }, LMFOP_CLOSE,
         "Failed to close journal file ["},
        {"clear: a file cannot be removed", [](CJournal& j) { return j.Clear(); }, LMFOP_DELETE,
         "Failed to remove file ["},
        {"clear: the current file cannot be emptied", [](CJournal& j) { return j.Clear(); }, LMFOP_TRUNCATE,
         "Failed to truncate journal. File ["},
        {"delete: a file cannot be removed", [](CJournal& j) { return j.Delete(); }, LMFOP_DELETE,
         "Failed to close file ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
        auto journal = h.Make();
        ASSERT_TRUE(journal->Create().Ok());
        CJournalPosition pos;
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, 1, &pos).Ok());
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 10, 2, &pos).Ok());
        LogCapture log;
        CLmFaultInjector::Arm(c.op, EIO);
        CStatus status = c.run(*journal);
        CLmFaultInjector::DisarmAll();
        EXPECT_EQ(RPS_COMPLETED_WITH_ERRORS, status.GetCode());
        EXPECT_TRUE(log.Contains(c.line)) << log.Dump();
        journal->Close();  // result ignored: only releases what is left
    }

    // A close that cannot write its end marker still closes; the next open
    // finds the journal dirty and recovers it.
    JournalHarness h;
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    CJournalPosition end;
    ASSERT_TRUE(AppendEndRp(*journal, 5, 50, &end).Ok());
    CJournalPosition pos;
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 100, 1, &pos).Ok());
    LogCapture log;
    CLmFaultInjector::Arm(LMFOP_WRITE, EIO);
    EXPECT_TRUE(journal->Close().Ok());
    CLmFaultInjector::DisarmAll();
    EXPECT_TRUE(log.Contains("Failed to close the current journal file [" + h.Path(0, 1) + "], Status [")) << log.Dump();
    journal = h.Make();
    ASSERT_TRUE(journal->Open().Ok());
    EXPECT_TRUE(log.Contains("Journal is dirty. Cleaning...")) << log.Dump();
    EXPECT_EQ(CJournalPosition(1, end.Offset + 112), journal->GetCurPos());
    ASSERT_TRUE(journal->Close().Ok());
}
