/*
 * Checks how timing samples get from a local counter into a shared set and out to the log, and how
 * a configuration lookup picks between sections. A CCounter is started through the set, then
 * stopped with a counter id, which adds its sample to that id's totals. Logging writes the totals
 * out and clears them. The lookup tests use one temporary configuration, rewritten midway.
 */
#include <gtest/gtest.h>

#include "ZOZ/RpStore/Counters.h"
#include "ZOZ/RpStore/RegKey.h"
#include "support/TestSupport.h"

TEST(Counters, DisabledSetRecordsNothing)
{
    CCounters counters;
    CCounter local;
    counters.Start(local);
    EXPECT_FALSE(local.Started());
    // Stop gets 100 bytes here, but the local counter was never started, so not even a sample is
    // counted.
    counters.Stop(CCounters::JOURNAL_WRITE, local, 100);
    EXPECT_EQ(0u, counters.Get(CCounters::JOURNAL_WRITE).Samples);
}

TEST(Counters, LineFormatsAndStartingOver)
{
    CCounters counters;
    // Without this, Start would leave the local counters unstarted and Log would have no samples
    // to print.
    counters.Enable(true);
    CCounter write;
    counters.Start(write);
    counters.Stop(CCounters::JOURNAL_WRITE, write, 1048576);
    CCounter commit;
    counters.Start(commit);
    counters.Stop(CCounters::DB_COMMIT, commit);
    CCounter commit2;
    counters.Start(commit2);
    counters.Stop(CCounters::DB_COMMIT, commit2);
    EXPECT_EQ(2u, counters.Get(CCounters::DB_COMMIT).Samples);

    rpstest::LogCapture capture;
    counters.Log();
    auto lines = capture.Lines();
    // Three stops give two lines, because both DB_COMMIT samples share one; counters without
    // samples print nothing.
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("Counter [Journal Write], Bytes [1048576], Time ["));
    EXPECT_NE(std::string::npos, lines[0].find("], Samples [1], Speed ["));
    EXPECT_NE(std::string::npos, lines[0].find("] MB/s"));
    EXPECT_NE(std::string::npos, lines[1].find("Counter [DB Commit], Time ["));
    EXPECT_NE(std::string::npos, lines[1].find("], Samples [2], Rate ["));
    EXPECT_NE(std::string::npos, lines[1].find("] Samples/Sec, Avg ["));
    // A position of 0 means the captured line starts with "Log"; a match further in would fail.
    EXPECT_EQ(0u, lines[1].find("Log"));

    // Logged counters start over; nothing is logged a second time.
    capture.Clear();
    counters.Log();
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(0u, counters.Get(CCounters::JOURNAL_WRITE).Samples);
}

TEST(Counters, NamesAndLocalCounter)
{
    EXPECT_STREQ("VmRp Write Speed", CCounters::GetName(CCounters::VMRP_WRITE_SPEED));
    EXPECT_STREQ("DB Is VMConfigs Table Present", CCounters::GetName(CCounters::DB_IS_VMCONFIGS_TABLE_PRESENT));
    EXPECT_EQ(47, CCounters::COUNTER_COUNT);
    CCounter counter;
    counter.Stop(5);  // never started: nothing
    EXPECT_EQ(0u, counter.Samples);
    counter.Start();
    auto first = counter.StartTime;
    counter.Start();  // keeps the first time
    EXPECT_EQ(first, counter.StartTime);
    counter.Stop(5);
    EXPECT_EQ(1u, counter.Samples);
    EXPECT_EQ(5u, counter.Bytes);
    CCounter sum;
    // Adding works on a counter that was never started: 5 + 5 gives 10 bytes.
    sum += counter;
    sum += counter;
    EXPECT_EQ(10u, sum.Bytes);
    sum.Reset();
    EXPECT_EQ(0u, sum.Samples);
}

TEST(RegKey, ZozSectionWinsOverPerVmSection)
{
    rpstest::ScopedConfig config("[ZOZ]\nShared = 10\n[ZOZ/VM-A]\nShared = 20\nOnlyA = 30\n");
    CRegKeyLookup vmA("VM-A");
    CRegKeyLookup vmB("VM-B");
    uint64_t value = 0;
    EXPECT_TRUE(vmA.GetRegKey("Shared", &value));
    EXPECT_EQ(10u, value);
    EXPECT_TRUE(vmA.GetRegKey("OnlyA", &value));
    EXPECT_EQ(30u, value);
    EXPECT_FALSE(vmB.GetRegKey("OnlyA", &value));
    EXPECT_EQ(64u, vmB.GetRegKeyOr("Absent", 64));

    // A later change is seen by the next lookup.
    config.Write("[ZOZ/VM-A]\nShared = 20\n");
    // The rewrite dropped [ZOZ], so the same lookup object now falls through to its own section's
    // 20, while VM-B has no section left to find.
    EXPECT_TRUE(vmA.GetRegKey("Shared", &value));
    EXPECT_EQ(20u, value);
    EXPECT_FALSE(vmB.GetRegKey("Shared", &value));
}
