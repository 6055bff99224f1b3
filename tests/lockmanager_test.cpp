/*
 * Checks a process-wide manager that hands out locks by name and type, counts their users and
 * keeps released objects for reuse. The fixture creates and destroys the single instance around
 * its tests, so entry and free-list counts start from zero. Named locks need a GetLock and Release
 * pair for each user, while CCSLock locks an address for as long as the guard lives. The last test
 * runs outside the fixture because it destroys the manager while a lock is held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZOZ/RpStore/LockManager.h"
#include "support/TestSupport.h"

class LockManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CLockManager::Initialize().Ok()); }
    void TearDown() override { CLockManager::UnInitialize(); }
};

TEST_F(LockManagerTest, InitializeTwiceKeepsTheInstance)
{
    CLockManager* first = CLockManager::Get();
    ASSERT_TRUE(CLockManager::Initialize().Ok());
    EXPECT_EQ(first, CLockManager::Get());
}

TEST_F(LockManagerTest, SharedByNameAndReturnedToTheFreeList)
{
    CLockManager* lm = CLockManager::Get();
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_NE(nullptr, lm->GetLock("journal", CLockManager::LOCKTYPE_CS, &a));
    ASSERT_EQ(a, lm->GetLock("journal", CLockManager::LOCKTYPE_CS, &b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(1u, lm->GetEntryCount());
    // Two references exist, so this release only ends the first: a stays set and nothing reaches
    // the free list. The pointer is cleared only by the last release.
    lm->Release("journal", &a);
    EXPECT_EQ(b, a);  // still referenced
    EXPECT_EQ(0u, lm->GetFreeCount(CLockManager::LOCKTYPE_CS));
    lm->Release("journal", &b);
    EXPECT_EQ(nullptr, b);
    EXPECT_EQ(0u, lm->GetEntryCount());
    EXPECT_EQ(1u, lm->GetFreeCount(CLockManager::LOCKTYPE_CS));
    // The next lock of that type reuses the freed object.
    void* c = nullptr;
    // a still holds the old address because its own release was not the last, so it can be
    // compared here.
    EXPECT_EQ(a, lm->GetLock("other", CLockManager::LOCKTYPE_CS, &c));
    lm->Release("other", &c);
    lm->Release("never-held", &c);  // ignored
}

TEST_F(LockManagerTest, TypeClashGivesNull)
{
    CLockManager* lm = CLockManager::Get();
    void* monitor = nullptr;
    ASSERT_NE(nullptr, lm->GetLock("name", CLockManager::LOCKTYPE_MONITOR, &monitor));
    // A marker that is never dereferenced; it shows that a failed GetLock leaves the caller's
    // pointer alone.
    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(nullptr, lm->GetLock("name", CLockManager::LOCKTYPE_RW, &untouched));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), untouched);
    lm->Release("name", &monitor);
}

TEST_F(LockManagerTest, FreeListKeeps128ObjectsPerType)
{
    CLockManager* lm = CLockManager::Get();
    // One more than the limit. All 129 are held before the first release, since releasing inside
    // the loop would reuse one object over and over.
    std::vector<void*> locks(129, nullptr);
    for (size_t i = 0; i < locks.size(); ++i)
        ASSERT_NE(nullptr, lm->GetLock("rw" + std::to_string(i), CLockManager::LOCKTYPE_RW, &locks[i]));
    for (size_t i = 0; i < locks.size(); ++i)
        lm->Release("rw" + std::to_string(i), &locks[i]);
    EXPECT_EQ(128u, lm->GetFreeCount(CLockManager::LOCKTYPE_RW));
    EXPECT_EQ(0u, lm->GetFreeCount(CLockManager::LOCKTYPE_MONITOR));
}

TEST_F(LockManagerTest, HashOfNames)
{
    EXPECT_EQ(0u, CLockManager::GetHash(""));
    // Each step multiplies by 101 and adds the next character: 97 * 101 + 98 = 9895.
    EXPECT_EQ(static_cast<uint32_t>('a') * 101u + 'b', CLockManager::GetHash("ab"));
    // Bytes count as signed characters.
    EXPECT_EQ(static_cast<uint32_t>(-1), CLockManager::GetHash("\xff"));
}

TEST_F(LockManagerTest, AddressLocksExcludeEachOther)
{
    int object = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                CLockManager::CCSLock lock(&object);
                // The increment returns a count that includes this thread, so anything above 1
                // means two threads hold the lock together.
                if (++inside > 1)
                    ++overlap;
                ++object;
                --inside;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, overlap.load());
    // object is a plain int, so 4 * 200 increments add up to 800 only if the lock prevents lost
    // updates.
    EXPECT_EQ(800, object);
    EXPECT_EQ(0u, CLockManager::Get()->GetEntryCount());
}

TEST(LockManagerLifecycle, DestructorReportsHeldEntries)
{
    ASSERT_TRUE(CLockManager::Initialize().Ok());
    void* held = nullptr;
    CLockManager::Get()->GetLock("", CLockManager::LOCKTYPE_CS, &held);  // map 0
    rpstest::LogCapture capture;
    CLockManager::UnInitialize();
    EXPECT_TRUE(capture.Contains("Lock map index [0] has [1] elements still in it."));
    EXPECT_EQ(nullptr, CLockManager::Get());
    // The manager reports a held entry but does not free its object. The cast gives delete the
    // real type, which a void pointer lacks.
    delete static_cast<KxCriticalSection*>(held);
}
