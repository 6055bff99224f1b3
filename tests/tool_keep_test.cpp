// rpstore keep, as a user runs it over a history of real ext4 images: each
// version is made with mke2fs -d from a directory that changes between
// versions and protected with its own time. After each policy run every
// kept RP exports byte for byte as the image it was protected from and
// passes e2fsck -fn, the folded RPs are gone, and the store's journals
// shrink. The dry runs of keep, prune and snaps change nothing, and snaps
// --none deletes every RP only when told --yes.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProgramRun.h"
#include "support/TestSupport.h"

#ifdef RPSTORE_TOOL_PATH

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rpstest::FindProgram;
using rpstest::RunProgram;
using rpstest::Sha256Of;
using rpstest::SProgramRun;

// The versions' times, oldest first (UTC): three in December 2023 in three
// weeks, then seven in the first week of January 2024 (which begins on
// Monday the first), two of them in one hour.
const int64_t kTimes[] = {
    1702634400,  // 2023-12-15T10:00Z, Friday
    1703066400,  // 2023-12-20T10:00Z, Wednesday
    1703844000,  // 2023-12-29T10:00Z, Friday
    1704099600,  // 2024-01-01T09:00Z, Monday
    1704121200,  // 2024-01-01T15:00Z
    1704182400,  // 2024-01-02T08:00Z, Tuesday
    1704268800,  // 2024-01-03T08:00Z, Wednesday
    1704270600,  // 2024-01-03T08:30Z, the same hour
    1704312000,  // 2024-01-03T20:00Z
    1704348000,  // 2024-01-04T06:00Z, Thursday
};
const size_t kVersions = sizeof(kTimes) / sizeof(kTimes[0]);

// Small journal files, so that the space of folded RPs comes back in
// whole files at this scale (the default files are 64 MiB).
const char* const kConfig = "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n";

// The bytes of the store's files, the tool's log left out (every command
// adds to it).
uint64_t StoreBytes(const std::string& dir)
{
    uint64_t bytes = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename().string().rfind("rpstore.log", 0) != 0)
            bytes += entry.file_size();
    return bytes;
}

class ToolKeepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Mke2fs = FindProgram("mke2fs");
        m_E2fsck = FindProgram("e2fsck");
        ASSERT_FALSE(m_Mke2fs.empty() || m_E2fsck.empty()) << "e2fsprogs are needed (scripts/deps.sh installs them)";
        ASSERT_FALSE(FindProgram("sha256sum").empty()) << "sha256sum is needed";
        m_Store = m_Root / "store";
        MakeVersions(0, kVersions);
    }

    // Version v: a directory with a file of the same size in every version
    // and new contents in each (so that versions overwrite each other's
    // blocks), a small file that names the version, and a file that only
    // every third version has.
    void MakeVersions(size_t first, size_t count)
    {
        for (size_t v = first; v < first + count; ++v) {
            const std::string dir = m_Root / ("tree" + std::to_string(v));
            fs::create_directories(dir + "/etc");
            std::mt19937_64 random(1000 + v);
            std::string payload(1 << 20, '\0');
            for (char& c : payload)
                c = static_cast<char>(random());
            std::ofstream(dir + "/payload.bin", std::ios::binary) << payload;
            std::ofstream(dir + "/etc/version") << "version " << v << "\n";
            if (v % 3 == 0)
                std::ofstream(dir + "/extra.txt") << std::string(20000 + v, 'x');
            fs::create_directories(m_Root / ("v" + std::to_string(v)));
            const std::string image = m_Root / ("v" + std::to_string(v) + "/disk.img");
            SProgramRun run = RunProgram(m_Mke2fs, {"-q", "-F", "-t", "ext4", "-b", "4096", "-d", dir, image, "12M"});
            ASSERT_EQ(run.Exit, 0) << run.Err;
            ASSERT_TRUE(rpstest::SetModTime(image, TimeOf(v)));
            m_Images.push_back(image);
            m_Digests.push_back(Sha256Of(image));
            ASSERT_EQ(m_Digests.back().size(), 64u);
        }
    }

    // Versions past the table come a day apart after its last one.
    static int64_t TimeOf(size_t v) { return v < kVersions ? kTimes[v] : kTimes[kVersions - 1] + 86400 * (v - kVersions + 1); }

    SProgramRun Tool(const std::vector<std::string>& args) { return RunProgram(RPSTORE_TOOL_PATH, args, 600); }

    json ToolJson(std::vector<std::string> args)
    {
        args.push_back("--json");
        SProgramRun run = Tool(args);
        EXPECT_EQ(run.Exit, 0) << run.Err;
        return run.Exit == 0 ? json::parse(run.Out) : json();
    }

    // Protects versions [first, first + count) as RPs of web01, one each;
    // their SeqNums by version.
    void Protect(size_t first, size_t count)
    {
        std::vector<std::string> args = {"protect", "--store", m_Store, "--vm", "web01"};
        for (size_t v = first; v < first + count; ++v)
            args.push_back(m_Images[v]);
        json out = ToolJson(args);
        ASSERT_EQ(out["rps"].size(), count);
        for (const json& rp : out["rps"])
            m_Seqs.push_back(rp["seq"].get<uint64_t>());
    }

    uint64_t JournalBytes()
    {
        json info = ToolJson({"info", "--store", m_Store, "--vm", "web01"});
        return info.is_null() ? 0 : info["space"]["journal_bytes"].get<uint64_t>();
    }

    std::vector<uint64_t> ChainSeqs()
    {
        std::vector<uint64_t> seqs;
        for (const json& rp : ToolJson({"rps", "--store", m_Store, "--vm", "web01"}))
            seqs.push_back(rp["seq"].get<uint64_t>());
        return seqs;
    }

    // The chain is the versions in `kept`, and each of them exports as its
    // image and is a clean file system; the history starts at 0.
    void ExpectKeptRestorable(const std::vector<size_t>& kept)
    {
        std::vector<uint64_t> expected;
        for (size_t v : kept)
            expected.push_back(m_Seqs[v]);
        ASSERT_EQ(ChainSeqs(), expected);
        for (size_t v : kept) {
            SCOPED_TRACE("version " + std::to_string(v));
            const std::string output = m_Root / ("export-" + std::to_string(v) + ".img");
            fs::remove(output);
            json exported = ToolJson({"export", "--store", m_Store, "--vm", "web01", "--rp",
                                      std::to_string(m_Seqs[v]), "--disk", "disk.img", "-o", output});
            EXPECT_EQ(exported["history_starts_after"], 0);
            EXPECT_EQ(exported["sha256"], m_Digests[v]);
            EXPECT_EQ(Sha256Of(output), m_Digests[v]);
            SProgramRun fsck = RunProgram(m_E2fsck, {"-fn", output});
            EXPECT_EQ(fsck.Exit, 0) << fsck.Out << fsck.Err;
        }
        SProgramRun verify = Tool({"verify", "--store", m_Store, "--vm", "web01"});
        EXPECT_EQ(verify.Exit, 0) << verify.Out << verify.Err;
    }

    rpstest::ScopedConfig m_Config{kConfig};
    rpstest::TempDir m_Root;
    std::string m_Store;
    std::string m_Mke2fs;
    std::string m_E2fsck;
    std::vector<std::string> m_Images;
    std::vector<std::string> m_Digests;
    std::vector<uint64_t> m_Seqs;
};

// Each policy on the whole history: what it keeps, and that what it keeps
// stays restorable while the rest's space comes back.
TEST_F(ToolKeepTest, EachPolicyKeepsItsRpsRestorableAndGivesTheRestBack)
{
    struct Case {
        std::vector<std::string> Policy;
        std::vector<size_t> Kept;  // versions
    };
    const Case cases[] = {
        {{"--last", "2"}, {8, 9}},
        {{"--hourly", "3"}, {7, 8, 9}},
        {{"--daily", "3"}, {5, 8, 9}},
        {{"--weekly", "3"}, {1, 2, 9}},
        {{"--monthly", "2"}, {2, 9}},
        {{"--within", "2d"}, {5, 6, 7, 8, 9}},
        {{"--last", "2", "--weekly", "2"}, {2, 8, 9}},
        {{"--daily", "1", "--monthly", "1"}, {9}},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& word : c.Policy)
            name += word + " ";
        SCOPED_TRACE(name);
        fs::remove_all(m_Store);
        m_Seqs.clear();
        Protect(0, kVersions);
        const uint64_t bytesBefore = StoreBytes(m_Store);
        const uint64_t journalBefore = JournalBytes();

        // The dry run says what the run does, and does nothing.
        std::vector<std::string> args = {"keep", "--store", m_Store, "--vm", "web01"};
        args.insert(args.end(), c.Policy.begin(), c.Policy.end());
        std::vector<std::string> dry = args;
        dry.push_back("--dry-run");
        json planned = ToolJson(dry);
        EXPECT_TRUE(planned["dry_run"].get<bool>());
        std::vector<uint64_t> plannedKept;
        for (const json& rp : planned["kept"])
            plannedKept.push_back(rp["seq"].get<uint64_t>());
        std::vector<uint64_t> expectedKept;
        for (size_t v : c.Kept)
            expectedKept.push_back(m_Seqs[v]);
        EXPECT_EQ(plannedKept, expectedKept);
        EXPECT_EQ(planned["folded"].size(), kVersions - c.Kept.size());
        for (const json& folded : planned["folded"]) {
            const uint64_t seq = folded["seq"].get<uint64_t>();
            const uint64_t into = folded["into"].get<uint64_t>();
            // Into the next kept RP after it.
            auto next = std::upper_bound(expectedKept.begin(), expectedKept.end(), seq);
            ASSERT_NE(next, expectedKept.end());
            EXPECT_EQ(into, *next) << "RP " << seq;
        }
        EXPECT_EQ(ChainSeqs(), m_Seqs);
        EXPECT_EQ(JournalBytes(), journalBefore);

        json result = ToolJson(args);
        EXPECT_FALSE(result["dry_run"].get<bool>());
        ExpectKeptRestorable(c.Kept);
        // Every folded version rewrote the payload's megabyte that the kept
        // RP after it rewrote again; journals go in whole files of 1 MiB.
        const uint64_t folded = kVersions - c.Kept.size();
        EXPECT_LT(result["journal_bytes_after"].get<uint64_t>() + (folded - 1) * (1ull << 20),
                  result["journal_bytes_before"].get<uint64_t>())
            << result.dump();
        EXPECT_LT(StoreBytes(m_Store) + (folded - 1) * (1ull << 20), bytesBefore);
    }
}

// One run after another, with new versions between them, as a scheduled
// policy runs: each run keeps what the one before kept where its policy
// still wants it, and every kept RP stays restorable.
TEST_F(ToolKeepTest, RunsAfterRunsWithNewVersionsBetweenKeepEveryKeptRpRestorable)
{
    Protect(0, kVersions);
    ASSERT_EQ(Tool({"keep", "--store", m_Store, "--vm", "web01", "--daily", "3", "--weekly", "3"}).Exit, 0);
    ExpectKeptRestorable({1, 2, 5, 8, 9});
    MakeVersions(kVersions, 3);
    Protect(kVersions, 3);
    // The new versions come on Friday, Saturday and Sunday of the first
    // week of January: the daily RPs are the newest two, the weekly ones
    // the newest and those of the two December weeks before.
    ASSERT_EQ(Tool({"keep", "--store", m_Store, "--vm", "web01", "--last", "1", "--daily", "2", "--weekly", "3"}).Exit,
              0);
    ExpectKeptRestorable({1, 2, 11, 12});
    ASSERT_EQ(Tool({"keep", "--store", m_Store, "--vm", "web01", "--monthly", "2"}).Exit, 0);
    ExpectKeptRestorable({2, 12});
    // A policy that keeps what is there changes nothing.
    const uint64_t bytes = JournalBytes();
    json again = ToolJson({"keep", "--store", m_Store, "--vm", "web01", "--monthly", "2"});
    EXPECT_EQ(again["folded"].size(), 0u);
    ExpectKeptRestorable({2, 12});
    EXPECT_EQ(JournalBytes(), bytes);
}

// Arguments that give no policy or a wrong one are usage errors; the dry
// runs of prune and snaps change nothing; snaps --none deletes everything
// only with --yes (standard input is no terminal here, so nobody is asked).
TEST_F(ToolKeepTest, DryRunsChangeNothingAndDeletingEverythingNeedsYes)
{
    Protect(0, 4);
    const std::vector<uint64_t> chain = ChainSeqs();
    const std::vector<std::string> base = {"--store", m_Store, "--vm", "web01"};
    auto with = [&](const std::string& command, std::vector<std::string> more) {
        std::vector<std::string> args = {command};
        args.insert(args.end(), base.begin(), base.end());
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    struct UsageCase {
        std::vector<std::string> Args;
        std::string Names;
    };
    const UsageCase usage[] = {
        {with("keep", {}), "at least one policy"},
        {with("keep", {"--within", "soon"}), "--within"},
        {with("keep", {"--last", "-1"}), "--last"},
    };
    for (const UsageCase& c : usage) {
        SProgramRun run = Tool(c.Args);
        EXPECT_EQ(run.Exit, 2) << c.Names << ": " << run.Err;
        EXPECT_NE(run.Err.find(c.Names), std::string::npos) << run.Err;
    }

    json prune = ToolJson(with("prune", {"--upto", std::to_string(m_Seqs[1]), "--dry-run"}));
    EXPECT_EQ(prune["deleted"], 2);
    ASSERT_EQ(prune["rps"].size(), 2u);
    EXPECT_EQ(prune["rps"][0]["seq"], m_Seqs[2]);
    SProgramRun newest = Tool(with("prune", {"--upto", std::to_string(m_Seqs[3]), "--dry-run"}));
    EXPECT_EQ(newest.Exit, 1);
    EXPECT_NE(newest.Err.find("newest RP"), std::string::npos) << newest.Err;
    json snaps = ToolJson(with("snaps", {"--none", "--dry-run"}));
    EXPECT_EQ(snaps["deleted"], 4);
    EXPECT_EQ(ChainSeqs(), chain);

    SProgramRun refused = Tool(with("snaps", {"--none"}));
    EXPECT_EQ(refused.Exit, 1);
    EXPECT_NE(refused.Err.find("--yes"), std::string::npos) << refused.Err;
    EXPECT_EQ(ChainSeqs(), chain);
    ExpectKeptRestorable({0, 1, 2, 3});

    json deleted = ToolJson(with("snaps", {"--none", "--yes"}));
    EXPECT_EQ(deleted["deleted"], 4);
    EXPECT_TRUE(ChainSeqs().empty());
}

}  // namespace

#else

TEST(ToolKeepTest, NotBuilt)
{
    GTEST_SKIP() << "the rpstore command is not built (RPSTORE_BUILD_TOOLS is off)";
}

#endif
