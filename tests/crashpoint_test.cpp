// Named crash points: the list of names, arming by text, and that an armed
// point ends the process at exactly the armed pass, armed by the API in a
// forked child or by the environment in a freshly started one.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ZOZ/Platform/KxCrashPoint.h"
#include "ZOZ/Platform/KxProcess.h"
#include "support/VmStoreFixture.h"

using rpstest::ChildProcess;

namespace {

// Checks the lookup between point ids and names, the parsing of arming texts and the hit count
// that decides which pass ends a process. Arming shows in the process-wide s_Armed, which Pass
// compares before it hands over to Reached. Reaching the armed hit ends the process with
// EXIT_CODE, so those passes run in children and the parent judges their exit codes. Tests that
// arm a point skip themselves when crash points are not compiled in.
const KxCrashPointId kPoint = KXCP_JOURNAL_FLUSH_FILE_BEFORE_SYNC;

// What KX_CRASH_POINT does in the library, whose build defines the macro's
// switch (this test's build does not).
void Pass(KxCrashPointId id)
{
    // s_Armed holds the id plus one, so that zero can mean nothing is armed even though ids start
    // at zero. A pass of another point stops at this comparison and never gets to Reached.
    if (CKxCrashPoint::s_Armed.load(std::memory_order_relaxed) == static_cast<int>(id) + 1)
        CKxCrashPoint::Reached(id);
}

}  // namespace

TEST(CrashPoint, EveryPointHasItsOwnNameAndIsFoundByIt)
{
    std::vector<std::string> names = CKxCrashPoint::Names();
    ASSERT_EQ(static_cast<size_t>(KXCP_COUNT), names.size());
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(names.size(), distinct.size());
    for (int i = 0; i < KXCP_COUNT; ++i) {
        KxCrashPointId id = static_cast<KxCrashPointId>(i);
        EXPECT_EQ(names[i], CKxCrashPoint::Name(id));
        EXPECT_NE(std::string::npos, names[i].find('.')) << names[i];
        // KXCP_COUNT is no point's id, so a Find that returned true without setting the result
        // would fail the comparison below.
        KxCrashPointId found = KXCP_COUNT;
        ASSERT_TRUE(CKxCrashPoint::Find(names[i], &found)) << names[i];
        EXPECT_EQ(id, found);
    }
    KxCrashPointId found = KXCP_COUNT;
    EXPECT_FALSE(CKxCrashPoint::Find("journal.roll", &found));
    EXPECT_FALSE(CKxCrashPoint::Find("", &found));
}

TEST(CrashPoint, ArmingByTextTakesANameAndAnOptionalPositiveHit)
{
    if (!CKxCrashPoint::Compiled())
        GTEST_SKIP() << "built without crash points";
    const std::string name = CKxCrashPoint::Name(kPoint);
    struct Case {
        std::string Setting;
        bool Armed;
    };
    // The text after the colon has to be a whole positive number: "3x" fails on its tail and
    // 99999999999 does not fit in 32 bits. ":2" has a good hit but no name.
    const Case cases[] = {
        {name, true},           {name + ":1", true},  {name + ":25", true},  {name + ":0", false},
        {name + ":", false},    {name + ":x", false}, {name + ":3x", false}, {name + ":-1", false},
        {name + ":99999999999", false}, {"no.such-point", false}, {"", false}, {":2", false},
    };
    for (const Case& c : cases) {
        // Without this, a refused text would leave the previous case's point in s_Armed and the
        // check for 0 would fail.
        CKxCrashPoint::Disarm();
        EXPECT_EQ(c.Armed, CKxCrashPoint::Arm(c.Setting)) << c.Setting;
        EXPECT_EQ(c.Armed ? static_cast<int>(kPoint) + 1 : 0, CKxCrashPoint::s_Armed.load()) << c.Setting;
    }
    CKxCrashPoint::Disarm();
    EXPECT_FALSE(CKxCrashPoint::Arm(kPoint, 0));
    EXPECT_EQ(0, CKxCrashPoint::s_Armed.load());
}

TEST(CrashPoint, AnArmedPointEndsTheProcessAtItsHitAndOnlyThere)
{
    if (!CKxCrashPoint::Compiled())
        GTEST_SKIP() << "built without crash points";
    // Each child reports every pass that returned; other points never
    // count, and a disarmed point never ends anything.
    struct Case {
        uint32_t Hit;
        bool Disarm;
        int ExitCode;
        // One digit for each pass that returned; the pass that ends the process is never
        // acknowledged, so hit 3 leaves "12".
        std::string Passes;
    };
    const Case cases[] = {
        {1, false, CKxCrashPoint::EXIT_CODE, ""},
        {3, false, CKxCrashPoint::EXIT_CODE, "12"},
        {5, false, 0, "1234"},
        {1, true, 0, "1234"},
    };
    for (const Case& c : cases) {
        ChildProcess child([&](ChildProcess& self) {
            // Arming happens inside the child, so the parent's s_Armed stays clear. The 2 keeps a
            // refused arming from looking like a run that finished with 0.
            if (!CKxCrashPoint::Arm(kPoint, c.Hit))
                return 2;
            if (c.Disarm)
                CKxCrashPoint::Disarm();
            for (char pass = '1'; pass <= '4'; ++pass) {
                // If this other point counted too, hit 3 would fall at the start of the second
                // round and only "1" would arrive.
                Pass(KXCP_JOURNAL_ROLL_AFTER_END_MARKER);
                Pass(kPoint);
                self.Ack(pass);
            }
            return 0;
        });
        std::string passes;
        char c0 = 0;
        while (child.WaitAck(&c0))
            passes.push_back(c0);
        EXPECT_EQ(c.ExitCode, ChildProcess::ExitCode(child.Wait())) << "hit " << c.Hit;
        EXPECT_EQ(c.Passes, passes) << "hit " << c.Hit;
    }
}

TEST(CrashPoint, TheEnvironmentArmsAPointWhenTheLibraryIsLoaded)
{
    // The test starts its own executable, and this variable tells the two roles apart. It has to
    // be checked first, or the child would start children itself.
    if (KxProcess::GetEnv("RPSTORE_CRASH_POINT_TEST_CHILD") == "1") {
        // The started child: passes the point three times.
        for (int i = 0; i < 3; ++i)
            Pass(kPoint);
        return;
    }
    if (!CKxCrashPoint::Compiled())
        GTEST_SKIP() << "built without crash points";
    std::string self = KxProcess::GetSelfPath();
    ASSERT_FALSE(self.empty());
    const std::string name = CKxCrashPoint::Name(kPoint);
    struct Case {
        std::string Setting;
        int ExitCode;
    };
    const Case cases[] = {{name + ":2", CKxCrashPoint::EXIT_CODE}, {name + ":4", 0}, {name, CKxCrashPoint::EXIT_CODE}};
    ASSERT_TRUE(KxProcess::SetEnv("RPSTORE_CRASH_POINT_TEST_CHILD", "1"));
    for (const Case& c : cases) {
        // Has to be set before Spawn: the child inherits it and arms itself while loading, before
        // its test body runs.
        ASSERT_TRUE(KxProcess::SetEnv("RPSTORE_CRASH_POINT", c.Setting));
        int64_t pid = 0;
        // The filter repeats this test's name. If only one of them were renamed, the child would
        // match no test and never pass the point.
        ASSERT_FALSE(
            KxProcess::Spawn({self, "--gtest_filter=CrashPoint.TheEnvironmentArmsAPointWhenTheLibraryIsLoaded"}, &pid)
                .IsError());
        int exitCode = -1;
        ASSERT_FALSE(KxProcess::Wait(pid, &exitCode).IsError());
        EXPECT_EQ(c.ExitCode, exitCode) << c.Setting;
    }
    // Clears both variables so that processes started by later tests do not inherit the child role
    // or an armed point.
    ASSERT_TRUE(KxProcess::SetEnv("RPSTORE_CRASH_POINT", ""));
    ASSERT_TRUE(KxProcess::SetEnv("RPSTORE_CRASH_POINT_TEST_CHILD", ""));
}
