/*
 * Checks the platform layer by running it: locks, events and thread pools across real threads,
 * checksums against fixed values and a slow reference, and file, directory and configuration calls
 * against a temporary directory. The tests share no fixture; they build their objects locally and
 * release threads in a fixed order, so that a broken primitive shows as a failed expectation or a
 * hang. The file tests also drive a fault injector and a crash simulator through static calls.
 * That state, like the environment variables and the space usage hook, belongs to the whole
 * process, so arming or enabling must come before the operation under test and resetting after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/KxConfig.h"
#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/Platform/LmAdler32.h"
#include "ZOZ/Platform/LmCrc64.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/Platform/ZozUUID.h"
#include "support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

using rpstest::TempDir;

TEST(Monitor, WaitReleasesEveryLevelOfOwnership)
{
    KxMonitor monitor;
    std::atomic<bool> waiting{false};
    // A plain bool is enough because both threads touch it only while they hold the monitor; the
    // atomic above is needed because the main thread polls it without the lock.
    bool otherGotIn = false;  // guarded by monitor

    std::thread owner([&] {
        monitor.enter();
        monitor.enter();  // re-entered: depth 2
        EXPECT_EQ(2u, monitor.depth());
        // Set while both levels are still held, so the main thread may see it before the wait has
        // begun. That is harmless: the main thread can't enter the monitor until the wait gives it
        // up.
        waiting = true;
        // The loop checks the condition again after every wake-up, so a wake-up without the flag
        // set just waits again.
        while (!otherGotIn)
            monitor.wait();
        // The wait gave back both levels.
        EXPECT_TRUE(monitor.locked());
        EXPECT_EQ(2u, monitor.depth());
        monitor.leave();
        monitor.leave();
    });
    rpstest::WaitFor([&] { return waiting.load(); });
    {
        KxMonitorLock lock(monitor);  // gets in only if the waiter released all levels
        otherGotIn = true;
        // The waiter can't return from its wait until this scope ends and the lock is released, by
        // which time the flag is already true.
        monitor.broadcast();
    }
    owner.join();
    EXPECT_FALSE(monitor.locked());
}

TEST(Monitor, TimedWaitReportsTimeOut)
{
    KxMonitor monitor;
    KxMonitorLock lock(monitor);
    // Nobody signals, so the 10 runs out and the wait returns false. The monitor must be held
    // again even then, since the lock object will leave it at the end of the scope.
    EXPECT_FALSE(monitor.wait(10));
    EXPECT_TRUE(monitor.locked());
}

TEST(CriticalSection, ReentrantAndLockedOnlyForOwner)
{
    KxCriticalSection cs;
    cs.enter(true);
    cs.enter(true);
    EXPECT_TRUE(cs.locked());
    // Ownership is judged per calling thread: while the main thread holds two levels, this one
    // sees the section as not locked, and enter(false) returns false at once where enter(true)
    // would block. The thread is joined before the first leave, so the section is surely held
    // during both checks.
    std::thread([&] {
        EXPECT_FALSE(cs.locked());
        EXPECT_FALSE(cs.enter(false));
    }).join();
    cs.leave();
    // Two enters need two leaves; after the first, the section still belongs to this thread.
    EXPECT_TRUE(cs.locked());
    cs.leave();
    EXPECT_FALSE(cs.locked());
    KxCriticalSectionLock none(static_cast<KxCriticalSection*>(nullptr));  // a lock given no section does nothing
}

TEST(Semaphore, CountsAndTimesOut)
{
    // The count runs 1, then 0 after the first wait, so the wait of 5 times out. The release adds
    // 2, which the next two waits use up, and the last finds 0 again. A wait of 0 only tries and
    // never blocks.
    KxSemaphore semaphore(1);
    EXPECT_TRUE(semaphore.wait(0));
    EXPECT_FALSE(semaphore.wait(5));
    semaphore.release(2);
    EXPECT_TRUE(semaphore.wait(KX_INFINITE));
    EXPECT_TRUE(semaphore.wait(0));
    EXPECT_FALSE(semaphore.wait(0));
}

TEST(Event, OneSetReleasesOneWaiter)
{
    // Built with true, the event resets itself when a waiter gets through, so one set lets exactly
    // one thread pass. The pool test below builds its gate with false and gets the opposite
    // behaviour.
    KxEvent event(true);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (event.wait(KX_INFINITE))
                ++released;
        });
    event.set();
    // The second set must wait until the first has been consumed. An event holds no count, so two
    // sets in a row could merge into one and leave a thread blocked forever in the join.
    EXPECT_TRUE(rpstest::WaitFor([&] { return released.load() == 1; }));
    event.set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(2, released.load());
    // Both signals were used up by the two waiters, so nothing is left for a third wait.
    EXPECT_FALSE(event.wait(1));
}

TEST(ReaderWriterLock, WriterExcludesReaders)
{
    KxRW rw;
    EXPECT_EQ(0u, rw.readers());
    EXPECT_EQ(0u, rw.writers());
    rw.readLock();
    rw.readLock();
    EXPECT_EQ(2u, rw.readers());
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        rw.writeLock();
        writing = true;
        rw.writeUnlock();
    });
    // One of the two read locks remains, so the writer can't have got in, whether its thread is
    // already blocked in writeLock or has not yet started. The check below therefore can't fail by
    // timing alone.
    rw.readUnlock();
    EXPECT_FALSE(writing.load());
    rw.readUnlock();
    writer.join();
    EXPECT_TRUE(writing.load());
}

TEST(ThreadPool, RunsFifoWithinTheLimitAndDrains)
{
    KxThreadPool pool;
    // The 3 is the limit on items running at once, which the peak below must reach and not pass. A
    // second init of the same pool is refused.
    ASSERT_TRUE(pool.initThreadPool("TestPool", 30, 1, 3, 1));
    EXPECT_FALSE(pool.initThreadPool("TestPool", 30, 1, 3, 1));
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::mutex orderMutex;
    std::vector<int> started;
    // Holds every started item inside the pool until it is set, so the running count can build up
    // to the limit and stay there to be observed.
    KxEvent gate(false);
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(pool.doWork([&, i] {
            {
                std::lock_guard<std::mutex> lock(orderMutex);
                started.push_back(i);
            }
            int now = ++running;
            int seen = peak.load();
            // Raises peak to now without losing a higher value stored by another thread. A failed
            // exchange reloads seen, so with now 2 and a peak meanwhile raised to 3 the loop ends
            // and leaves the 3.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            gate.wait(KX_INFINITE);
            --running;
        }));
    }
    EXPECT_TRUE(rpstest::WaitFor([&] { return running.load() == 3; }));
    // Three items are held at the gate and nine are queued, so the wait must give up after 20 and
    // return false. The timeout must not discard the queue: all twelve are expected to have
    // started in the end.
    EXPECT_FALSE(pool.waitForAllThreads(true, true, true, 20));
    gate.set();  // manual reset: every item may pass
    EXPECT_TRUE(pool.waitForAllThreads(true, true, true, -1));
    EXPECT_EQ(3, peak.load());
    // The vector is read without its mutex from here on, which is sound only because the pool has
    // drained. The first three are compared as a set, since three threads race to append their
    // numbers.
    ASSERT_EQ(12u, started.size());
    // The three that ran first were the three submitted first.
    EXPECT_EQ((std::set<int>{0, 1, 2}), std::set<int>(started.begin(), started.begin() + 3));

    // With one thread the order is exactly first in, first out.
    KxThreadPool single;
    ASSERT_TRUE(single.initThreadPool("Single", 30, 1, 1, 1));
    // Needs no mutex: a single worker does all the appending, and this thread reads only after the
    // wait has returned.
    std::vector<int> order;
    for (int i = 0; i < 20; ++i)
        single.doWork([&order, i] { order.push_back(i); });
    EXPECT_TRUE(single.waitForAllThreads(true, true, true, -1));
    ASSERT_EQ(20u, order.size());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(i, order[i]);
}

TEST(ThreadPool, PlainFunctionWork)
{
    static std::atomic<int> calls{0};
    // The counter is static and keeps its value if the test is repeated in one process, so it is
    // cleared on each run.
    calls = 0;
    KxThreadPool pool;
    pool.useAlternateDestructor(true);
    ASSERT_TRUE(pool.initThreadPool("Plain", 1, 0, 2, 1));
    // The lambda captures nothing and so converts to a plain function pointer; the counter reaches
    // it through the void pointer argument.
    for (int i = 0; i < 5; ++i)
        pool.doWork([](void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &calls);
    EXPECT_TRUE(pool.waitForAllThreads(true, true, true, -1));
    EXPECT_EQ(5, calls.load());
}

TEST(Thread, CreateJoinAndIds)
{
    KxThread thread;
    // Static so that the lambda can write it without a capture, which would stop it from
    // converting to a plain function pointer. The join below orders that write before the reads.
    static KxThreadId seenId = 0;
    ASSERT_EQ(0, thread.createThread([](void*) -> int {
        seenId = KxThread::getCurrentThreadID();
        return 7;
    }, nullptr));
    int result = 0;
    ASSERT_EQ(0, thread.joinThread(&result));
    EXPECT_EQ(7, result);
    EXPECT_EQ(thread.getThreadID(), seenId);
    EXPECT_NE(KxThread::getCurrentThreadID(), seenId);
    // A thread can be joined once; the second join must return a negative value instead of
    // blocking.
    EXPECT_LT(thread.joinThread(&result), 0);
}

TEST(Crc64, CheckValueAndIncrementalUpdate)
{
    CLmCRC64 crc;
    crc.UpdateCRC64("123456789", 9);
    EXPECT_EQ(0x995DC9BBDF1939FAull, crc.GetCRC64());
    // Feeding the same nine bytes as 4 and then 5 must give the same result, so the object has to
    // carry its running state from call to call.
    CLmCRC64 pieces;
    pieces.UpdateCRC64("1234", 4);
    pieces.UpdateCRC64("56789", 5);
    EXPECT_EQ(crc.GetCRC64(), pieces.GetCRC64());
    crc.Reset();
    EXPECT_EQ(0ull, crc.GetCRC64());  // the complement of the untouched all-ones start
}

// The checksum by its definition, one byte at a time, started from 0.
uint32_t DefinitionAdler32(uint32_t running, const uint8_t* bytes, size_t length)
{
    // The running value packs two sums: a in the low 16 bits and b in the high 16.
    uint32_t a = running & 0xFFFF;
    uint32_t b = running >> 16;
    for (size_t i = 0; i < length; ++i) {
        // Reducing by 65521 at every byte keeps both sums below 65536, so they fit their halves
        // when packed. b adds the a just updated, so the order of these two lines is part of the
        // result.
        a = (a + bytes[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

TEST(Adler32, MatchesTheDefinitionAcrossLengthsAlignmentsAndSplits)
{
    // From 0, the bytes 97, 98 and 99 take a through 97, 195, 294 and b through 97, 292, 586. 586
    // is 0x024A and 294 is 0x0126.
    EXPECT_EQ(0x024A0126u, LmAdler32(0, "abc", 3));
    EXPECT_EQ(0u, LmAdler32(0, "", 0));
    // With length 0 the running value comes back unchanged and the null pointer is not an error.
    EXPECT_EQ(0x1234u, LmAdler32(0x1234, nullptr, 0));

    // The extra 64 bytes leave room for the largest length plus the largest offset, 31.
    std::vector<uint8_t> random(3 * 65536 + 64);
    uint32_t seed = 12345;
    for (uint8_t& byte : random) {
        // A fixed seed and wrapping 32-bit arithmetic give the same bytes on every run, so a
        // failure can be reproduced.
        seed = seed * 1103515245 + 12345;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    // All 0xFF bytes drive every partial sum to its largest value.
    const std::vector<uint8_t> ones(random.size(), 0xFF);
    // Around the block sizes of the wide form and the longest run summed
    // before a reduction.
    const size_t lengths[] = {1, 31, 32, 33, 127, 128, 129, 4096, 5535, 5536, 5537, 65536, 3 * 65536};
    for (const std::vector<uint8_t>* pData : std::vector<const std::vector<uint8_t>*>{&random, &ones}) {
        for (size_t length : lengths) {
            for (size_t offset : {size_t(0), size_t(1), size_t(7), size_t(31)}) {
                const uint8_t* p = pData->data() + offset;
                const uint32_t expected = DefinitionAdler32(0, p, length);
                EXPECT_EQ(expected, LmAdler32(0, p, length)) << "length " << length << ", offset " << offset;
                // Carried over a split, the checksum is that of the whole.
                const size_t split = length / 3;
                EXPECT_EQ(expected, LmAdler32(LmAdler32(0, p, split), p + split, length - split))
                    << "length " << length << ", split " << split;
            }
        }
    }
}

TEST(ZozUUID, TextRoundTripIsUpperCase)
{
    ZozUUID id("0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3");
    ASSERT_TRUE(id.isValid());
    EXPECT_EQ("0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3", id.toString());
    // Bytes are stored in the order of the text: the first hex pair is byte 0 and the last is byte
    // 15.
    EXPECT_EQ(0x0A, id.data()[0]);
    EXPECT_EQ(0xF3, id.data()[15]);
    EXPECT_EQ(id, ZozUUID(id.toString()));
    // Besides text of quite another form, the rejected forms are one digit short, a non-hex last
    // character, a digit in place of the first dash, and one digit too many. Parsing must
    // therefore check the length, the dashes and every digit.
    for (const char* bad : {"", "DISK1", "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f", "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2fg",
                            "0a1b2c3d04e5f-6a7b-8c9d-aebfc0d1e2f3", "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f33"}) {
        EXPECT_FALSE(ZozUUID(bad).isValid()) << bad;
    }
    EXPECT_TRUE(ZozUUID::generate().isValid());
}

TEST(Buffer, ResizeKeepsContent)
{
    KxBuffer buffer(4);
    std::memcpy(buffer.getData(), "abcd", 4);
    buffer.resize(8);
    EXPECT_EQ(8u, buffer.getSize());
    // Growing from 4 to 8 keeps the old bytes and fills the new ones with zeros; shrinking below
    // keeps the front.
    EXPECT_EQ(0, std::memcmp(buffer.getData(), "abcd\0\0\0\0", 8));
    buffer.resize(2);
    EXPECT_EQ(0, std::memcmp(buffer.getData(), "ab", 2));
    EXPECT_EQ(0x01020304u, kxhtonl(0x04030201u));
    EXPECT_EQ(0x0102030405060708ull, kxhtonll(0x0807060504030201ull));
}

TEST(Assertion, ReportsAndReturnsFalse)
{
    rpstest::LogCapture capture;
    const char* saved = std::getenv("RPSTORE_ASSERT_ABORT");
    // The value is copied because the pointer from getenv may no longer be valid once the
    // environment is changed.
    std::string savedValue = saved ? saved : "";
    ::unsetenv("RPSTORE_ASSERT_ABORT");
    int x = 1;
    // With the variable unset, a failed assertion logs and evaluates to false, so the process goes
    // on. The passing assertion further down must log nothing, which is why exactly one line is
    // expected.
    bool held = KXASSERT(x == 2);
    if (saved)
        ::setenv("RPSTORE_ASSERT_ABORT", savedValue.c_str(), 1);
    EXPECT_FALSE(held);
    EXPECT_TRUE(KXASSERT(x == 1));
    auto lines = capture.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("Assertion failed: [x == 2]"));
    EXPECT_NE(std::string::npos, lines[0].find("platform_test.cpp"));
}

TEST(AssertionDeathTest, AbortsWhenAsked)
{
    ::setenv("RPSTORE_ASSERT_ABORT", "1", 1);
    // The statement runs in a child process, so the abort doesn't end the test run. The empty
    // pattern accepts whatever the child prints.
    EXPECT_DEATH(KXASSERT(1 == 2), "");
}

TEST(File, WriteReadFlushTruncateAndErrors)
{
    TempDir dir;
    std::string path = dir / "data";
    CLmFile file;
    ASSERT_FALSE(file.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0777).IsError());
    uint32_t done = 0;
    ASSERT_FALSE(file.Write("hello world", 11, &done).IsError());
    EXPECT_EQ(11u, done);
    ASSERT_FALSE(file.Flush().IsError());
    // iovec has only a non-const base pointer, hence the casts; a write only reads from these
    // ranges.
    struct iovec ranges[2] = {{const_cast<char*>("AB"), 2}, {const_cast<char*>("CDE"), 3}};
    uint64_t total = 0;
    // Overwrites bytes 2 to 6 of "hello world" with the two ranges joined, leaving "he", "ABCDE"
    // and "orld".
    ASSERT_FALSE(file.WriteVAt(2, ranges, 2, &total).IsError());
    EXPECT_EQ(5u, total);
    // Reading starts at the file position, which the first write moved to 11, so without this seek
    // there would be nothing to read.
    ASSERT_FALSE(file.Seek(0, SEEK_SET, nullptr).IsError());
    char buffer[32] = {0};
    // Asks for 32 bytes and gets 11: reaching the end of the file is reported through the count,
    // not as an error.
    ASSERT_FALSE(file.Read(buffer, sizeof(buffer), &done).IsError());
    EXPECT_EQ(11u, done);
    EXPECT_EQ("heABCDEorld", std::string(buffer, done));
    ASSERT_FALSE(file.Truncate(4).IsError());
    ASSERT_FALSE(file.ReadAt(0, buffer, sizeof(buffer), &done).IsError());
    EXPECT_EQ(4u, done);
    ASSERT_FALSE(file.Close().IsError());

    struct stat info;
    ASSERT_FALSE(CLmFile::Stat(path, info).IsError());
    EXPECT_EQ(4, info.st_size);
    ASSERT_FALSE(CLmFile::Delete(path).IsError());
    CLmError missing = CLmFile::Stat(path, info);
    EXPECT_TRUE(missing.IsError());
    // Error codes are negated errno values, and the text names the path.
    EXPECT_EQ(-ENOENT, missing.GetErrorCode());
    EXPECT_NE(std::string::npos, missing.AsString().find(path));
    EXPECT_TRUE(CLmFile::Delete(path).IsError());
    // With true as second argument, deleting a file that is already gone counts as success.
    EXPECT_FALSE(CLmFile::Delete(path, true).IsError());
}

// A FIFO or a device under a file's name blocked the open, or every read
// after it, until some writer came; a directory opened read-only. Only
// regular files open, at once, whatever the flags.
TEST(File, OnlyRegularFilesOpen)
{
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    const std::string device = dir / "device";
    // A link to an existing device stands in for a device file, which would need privileges to
    // create. Opening follows the link, so the check must apply to its target.
    ASSERT_EQ(0, ::symlink("/dev/null", device.c_str()));
    const std::string directory = dir / "directory";
    ASSERT_FALSE(CLmDirectory::Create(directory, false).IsError());
    for (const std::string& path : {fifo, device, directory}) {
        for (int flags : {CLmFile::OPEN_READ_ONLY, CLmFile::OPEN_READ_WRITE, CLmFile::OPEN_READ_WRITE | CLmFile::OPEN_CREATE}) {
            SCOPED_TRACE(path + " flags " + std::to_string(flags));
            CLmFile file;
            CLmError error = file.Open(path, flags, 0644);
            ASSERT_TRUE(error.IsError());
            // Opening a directory for writing is already refused by the system with its own error,
            // so only failure is required there. The other combinations must give EINVAL and the
            // message.
            if (path != directory || (flags & CLmFile::OPEN_READ_WRITE) == 0) {
                EXPECT_EQ(-EINVAL, error.GetErrorCode());
                EXPECT_NE(std::string::npos, error.AsString().find("not a regular file")) << error.AsString();
            }
            EXPECT_FALSE(file.IsOpen());
        }
    }
    // A regular file behind a link is a regular file.
    const std::string regular = dir / "regular";
    rpstest::WriteFile(regular, "data");
    const std::string link = dir / "link";
    ASSERT_EQ(0, ::symlink(regular.c_str(), link.c_str()));
    CLmFile file;
    ASSERT_FALSE(file.Open(link, CLmFile::OPEN_READ_WRITE).IsError());
    char buffer[8] = {0};
    uint32_t done = 0;
    ASSERT_FALSE(file.ReadAt(0, buffer, sizeof(buffer), &done).IsError());
    EXPECT_EQ("data", std::string(buffer, done));
}

TEST(File, InjectedFaults)
{
    TempDir dir;
    std::string path = dir / "faulty";
    struct Case {
        LmFileOp Op;
        int Err;
    };
    const Case cases[] = {{LMFOP_OPEN, EACCES}, {LMFOP_WRITE, ENOSPC}, {LMFOP_READ, EIO},      {LMFOP_SEEK, EINVAL},
                          {LMFOP_TRUNCATE, EIO}, {LMFOP_FLUSH, EIO},   {LMFOP_CLOSE, EIO},     {LMFOP_DELETE, EPERM},
                          {LMFOP_STAT, EIO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Op);
        // Starts every case with nothing armed, so that a fault from the case before can't fire in
        // this one.
        CLmFaultInjector::DisarmAll();
        CLmFile file;
        // The file is opened before the fault is armed, so the setup itself can't use it up. The
        // open case skips this because there the open is the operation under test.
        if (c.Op != LMFOP_OPEN) {
            ASSERT_FALSE(file.Open(path, O_RDWR | O_CREAT, 0777).IsError());
        }
        CLmFaultInjector::Arm(c.Op, c.Err, 1, 1, "faulty");
        uint32_t done = 0;
        char byte = 'x';
        struct stat info;
        CLmError error;
        switch (c.Op) {
        case LMFOP_OPEN: error = file.Open(path, O_RDWR | O_CREAT, 0777); break;
        case LMFOP_WRITE: error = file.Write(&byte, 1, &done); break;
        case LMFOP_READ: error = file.Read(&byte, 1, &done); break;
        case LMFOP_SEEK: error = file.Seek(0, SEEK_SET, nullptr); break;
        case LMFOP_TRUNCATE: error = file.Truncate(0); break;
        case LMFOP_FLUSH: error = file.Flush(); break;
        case LMFOP_CLOSE: error = file.Close(); break;
        case LMFOP_DELETE: error = CLmFile::Delete(path); break;
        case LMFOP_STAT: error = CLmFile::Stat(path, info); break;
        default: break;
        }
        EXPECT_TRUE(error.IsError());
        // The injected errno comes back negated, just as a real failure would, so callers can't
        // tell the two apart.
        EXPECT_EQ(-c.Err, error.GetErrorCode());
        EXPECT_EQ(1u, CLmFaultInjector::Fired(c.Op));
        // Only the armed occurrence fails.
        if (c.Op == LMFOP_WRITE) {
            EXPECT_FALSE(file.Write(&byte, 1, &done).IsError());
        }
    }
    // The injector is shared by the whole process; a fault left armed could hit a later test.
    CLmFaultInjector::DisarmAll();
}

TEST(File, ShortWriteAndLaterOccurrence)
{
    TempDir dir;
    CLmFile file;
    ASSERT_FALSE(file.Open(dir / "short", O_RDWR | O_CREAT, 0777).IsError());
    // The 2 picks the second write, so the first goes through whole.
    CLmFaultInjector::Arm(LMFOP_SHORT_WRITE, EIO, 2);
    uint32_t done = 0;
    ASSERT_FALSE(file.Write("abcdefgh", 8, &done).IsError());
    EXPECT_EQ(8u, done);
    // The short write stores 4 of 8 bytes and still reports success; only the count shows it.
    // Callers must compare the count with what they asked for. The file ends up with 8 + 4 = 12
    // bytes.
    ASSERT_FALSE(file.Write("abcdefgh", 8, &done).IsError());
    EXPECT_EQ(4u, done);
    CLmFaultInjector::DisarmAll();
    EXPECT_EQ(12u, rpstest::FileSize(dir / "short"));
}

TEST(Directory, CreateListRemoveAndSpace)
{
    TempDir dir;
    std::string nested = dir / "a/b/c";
    ASSERT_FALSE(CLmDirectory::Create(nested, true).IsError());
    ASSERT_FALSE(CLmDirectory::Create(nested, true).IsError());  // existing is fine
    for (const char* name : {"Journal.1", "Journal.22", "Other", "Journal.x"})
        rpstest::WriteFile(nested + "/" + name, "x");
    // A directory whose name fits the pattern; it is missing from the expected names, so the
    // listing must leave out directories.
    ASSERT_FALSE(CLmDirectory::Create(nested + "/Journal.dir", false).IsError());
    CLmDirectory listing;
    ASSERT_FALSE(listing.Open(nested, "Journal.*").IsError());
    std::set<std::string> names;
    for (;;) {
        CLmString entry;
        bool end = false;
        // The end of the listing comes through the flag, not as an error, so the flag must be
        // checked before the entry is used. The names go into a set because directory order is not
        // fixed.
        ASSERT_FALSE(listing.GetEntry(&entry, &end).IsError());
        if (end)
            break;
        names.insert(entry);
    }
    listing.Close();
    EXPECT_EQ((std::set<std::string>{"Journal.1", "Journal.22", "Journal.x"}), names);

    uint64_t total = 0, free = 0;
    ASSERT_FALSE(CLmDirectory::GetSpaceUsage(dir.Path(), &total, &free).IsError());
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    // Replaces the real space query for the whole process, which lets a test pretend that a disk
    // is nearly full. It has to be cleared again below, or later queries would still get these
    // numbers.
    CLmDirectory::SetSpaceUsageHook([](const CLmString&, uint64_t* t, uint64_t* f) {
        *t = 100;
        *f = 10;
        return CLmError::Success();
    });
    ASSERT_FALSE(CLmDirectory::GetSpaceUsage(dir.Path(), &total, &free).IsError());
    EXPECT_EQ(100u, total);
    EXPECT_EQ(10u, free);
    CLmDirectory::SetSpaceUsageHook(nullptr);

    ASSERT_FALSE(CLmDirectory::Remove(dir / "a", true).IsError());
    EXPECT_FALSE(CLmPath::Exists(dir / "a"));
    // Starts as true so that the check proves the call wrote false. This form reports a missing
    // path as a successful answer, apart from a failure to find out.
    bool exists = true;
    EXPECT_FALSE(CLmPath::Exists(dir / "a", &exists).IsError());
    EXPECT_FALSE(exists);
}

TEST(Path, AppendJoinsWithOneSeparator)
{
    EXPECT_EQ("/x/y", CLmPath::Append("/x", "y"));
    // Separators at the end of the first part and the start of the second collapse into one.
    EXPECT_EQ("/x/y", CLmPath::Append("/x/", "/y"));
    EXPECT_EQ("/y", CLmPath::Append("/", "y"));
    EXPECT_EQ("/x", CLmPath::Parent("/x/y"));
    EXPECT_EQ("/", CLmPath::Parent("/x"));
    // A bare name has the current directory as its parent, while the parent of a top-level path is
    // the root itself.
    EXPECT_EQ(".", CLmPath::Parent("x"));
}

TEST(Clock, StopWatchAddsSpans)
{
    CStopWatch watch;
    watch.Start();
    watch.Stop();
    double first = watch.GetTime();
    EXPECT_GE(first, 0.0);
    watch.Start();
    // The sleep makes the second span clearly longer than zero, so the strict comparison holds if
    // the watch adds it to the first span.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    watch.Stop();
    EXPECT_GT(watch.GetTime(), first);
    CTimeStamp a = CTimeStamp::Now();
    CTimeStamp b = CTimeStamp::Now();
    // Two readings in a row may be equal, so only a step backwards is an error.
    EXPECT_GE((b - a).GetTicks(), 0);
    EXPECT_EQ(CTimeInterval(25000).AsMilliseconds(), 2);
}

TEST(Config, ReaderParsesAndRereads)
{
    // Covers both comment signs, spaces around keys and values, hex (0x1F is 31), text after a
    // value, and a second section with the same key, which must give 20 and not 10.
    rpstest::ScopedConfig config(
        "# comment\n; another\n[ZOZ]\n  Alpha = 10  \nHex=0x1F\nBad = ten\nNeg = -1\n[ZOZ/VM-1]\nAlpha = 20 # trailing\n");
    uint64_t value = 99;
    EXPECT_TRUE(KxConfig::getNumber("ZOZ", "Alpha", &value));
    EXPECT_EQ(10u, value);
    EXPECT_TRUE(KxConfig::getNumber("ZOZ", "Hex", &value));
    EXPECT_EQ(31u, value);
    // Set to a known value again, so the check after the failed lookup shows that the output is
    // left alone.
    value = 99;
    rpstest::LogCapture capture;
    EXPECT_FALSE(KxConfig::getNumber("ZOZ", "Bad", &value));
    EXPECT_EQ(99u, value);
    EXPECT_TRUE(capture.Contains("[Bad]"));
    EXPECT_TRUE(capture.Contains("[ZOZ]"));
    // Numbers are unsigned, so -1 is refused rather than wrapped to a huge value.
    EXPECT_FALSE(KxConfig::getNumber("ZOZ", "Neg", &value));
    EXPECT_FALSE(KxConfig::getNumber("ZOZ", "Missing", &value));
    EXPECT_TRUE(KxConfig::getNumber("ZOZ/VM-1", "Alpha", &value));
    EXPECT_EQ(20u, value);

    // A change to the file is seen by the next lookup (size differs here).
    rpstest::WriteFile(config.Path(), "[ZOZ]\nAlpha = 12345\n");
    EXPECT_TRUE(KxConfig::getNumber("ZOZ", "Alpha", &value));
    EXPECT_EQ(12345u, value);
    // Rereading replaces the old content entirely: a key no longer in the file is absent.
    EXPECT_FALSE(KxConfig::getNumber("ZOZ", "Hex", &value));
}

TEST(Config, NoFileMeansEveryKeyAbsent)
{
    ::unsetenv("RPSTORE_CONFIG");
    // Drops what an earlier lookup may have cached, so this lookup starts from the changed
    // environment.
    KxConfig::invalidate();
    uint64_t value = 5;
    EXPECT_FALSE(KxConfig::getNumber("ZOZ", "Alpha", &value));
    EXPECT_EQ(5u, value);
    ::setenv("RPSTORE_CONFIG", "/nonexistent/rpstore.ini", 1);
    EXPECT_FALSE(KxConfig::getNumber("ZOZ", "Alpha", &value));
    ::unsetenv("RPSTORE_CONFIG");
}

TEST(Instance, NameFromEnvironmentElseHost)
{
    ::setenv("RPSTORE_INSTANCE", "node-7", 1);
    EXPECT_EQ("node-7", getFocus());
    ::unsetenv("RPSTORE_INSTANCE");
    // The fallback depends on the machine, so only a non-empty name can be required.
    EXPECT_FALSE(getFocus().empty());
    CLoggedOnUser user;
    EXPECT_FALSE(user.GetUserName().empty());
}

TEST(File, SimulatedCrashKeepsOnlyWhatWasSynced)
{
    TempDir dir;
    rpstest::WriteFile(dir / "old", "0123456789");  // existed before: durable as it is
    CLmCrashSimulator::Enable();
    {
        CLmFile synced;
        ASSERT_FALSE(synced.Open(dir / "synced", O_RDWR | O_CREAT | O_TRUNC, 0777).IsError());
        uint32_t done = 0;
        ASSERT_FALSE(synced.Write("durable", 7, &done).IsError());
        ASSERT_FALSE(synced.Flush().IsError());
        // Written after the flush, so it must be lost: the file holds 12 bytes before the crash
        // and 7 after. The scope then closes all three files, which shows that closing is not the
        // same as syncing.
        ASSERT_FALSE(synced.Write("-lost", 5, &done).IsError());

        CLmFile neverSynced;
        ASSERT_FALSE(neverSynced.Open(dir / "unsynced", O_RDWR | O_CREAT | O_TRUNC, 0777).IsError());
        ASSERT_FALSE(neverSynced.Write("gone", 4, &done).IsError());

        CLmFile old;
        ASSERT_FALSE(old.Open(dir / "old", O_RDWR, 0777).IsError());
        ASSERT_FALSE(old.WriteAt(10, "tail", 4, &done).IsError());
    }
    CLmCrashSimulator::SimulateCrash();
    EXPECT_EQ("durable", rpstest::ReadFile(dir / "synced"));
    EXPECT_FALSE(CLmPath::Exists(dir / "unsynced"));
    EXPECT_EQ("0123456789", rpstest::ReadFile(dir / "old"));
}

// What the simulated power loss undoes beyond appends: an overwrite of
// synced bytes, a truncation, a removal whose directory was never synced; a
// directory sync makes a new name durable. Seeded, each 512-byte sector of an
// unsynced write holds either its old or its new bytes, and over a few seeds
// both outcomes (and a torn mix) occur.
TEST(File, SimulatedPowerLossUndoesOverwritesRemovalsAndTearsBySector)
{
    TempDir dir;
    const std::string old(2048, 'o');
    rpstest::WriteFile(dir / "overwritten", old);
    rpstest::WriteFile(dir / "cut", old);
    rpstest::WriteFile(dir / "removed", "keep me");
    CLmCrashSimulator::Enable();
    {
        CLmFile file;
        ASSERT_FALSE(file.Open(dir / "overwritten", O_RDWR, 0777).IsError());
        uint32_t done = 0;
        // Covers bytes 512 to 1535, whole sectors in the middle of the file. The temporary string
        // lives until the end of the full expression, so its data stays valid during the call.
        ASSERT_FALSE(file.WriteAt(512, std::string(1024, 'n').data(), 1024, &done).IsError());
        CLmFile cut;
        ASSERT_FALSE(cut.Open(dir / "cut", O_RDWR, 0777).IsError());
        ASSERT_FALSE(cut.Truncate(100).IsError());
        CLmFile created;
        ASSERT_FALSE(created.Open(dir / "created", O_RDWR | O_CREAT, 0777).IsError());
    }
    // The new name becomes durable with its directory.
    ASSERT_FALSE(CLmFile::SyncDirectory(dir.Path()).IsError());
    CLmCrashSimulator::SimulateCrash();
    EXPECT_EQ(old, rpstest::ReadFile(dir / "overwritten"));
    EXPECT_EQ(old, rpstest::ReadFile(dir / "cut"));
    EXPECT_TRUE(CLmPath::Exists(dir / "created"));  // its name was synced with the directory

    // A removal through the layer whose directory sync is lost comes back:
    // the strict loss keeps nothing unsynced, the removal included.
    CLmCrashSimulator::Enable();
    // The callback does the actual removal and returns 0 or an errno value, so the simulator is
    // told of the deletion and can bring the file back.
    ASSERT_EQ(0, CLmCrashSimulator::TrackDelete(dir / "removed", false,
                                                [&] { return ::unlink((dir / "removed").c_str()) != 0 ? errno : 0; }));
    EXPECT_FALSE(CLmPath::Exists(dir / "removed"));
    CLmCrashSimulator::SimulateCrash();
    EXPECT_EQ("keep me", rpstest::ReadFile(dir / "removed"));

    bool sawOld = false, sawNew = false, sawTorn = false;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        // Refilled before the simulator is enabled, so that the old bytes count as durable and
        // every seed starts from the same state.
        rpstest::WriteFile(dir / "torn", std::string(4096, 'o'));
        CLmCrashSimulator::Enable();
        {
            CLmFile file;
            ASSERT_FALSE(file.Open(dir / "torn", O_RDWR, 0777).IsError());
            uint32_t done = 0;
            ASSERT_FALSE(file.WriteAt(0, std::string(4096, 'n').data(), 4096, &done).IsError());
        }
        // With a seed the crash chooses sector by sector; the calls above without one drop
        // everything unsynced.
        CLmCrashSimulator::SimulateCrash(seed);
        std::string after = rpstest::ReadFile(dir / "torn");
        ASSERT_EQ(4096u, after.size());
        size_t fresh = 0;
        for (size_t sector = 0; sector < 8; ++sector) {
            std::string bytes = after.substr(sector * 512, 512);
            ASSERT_TRUE(bytes == std::string(512, 'o') || bytes == std::string(512, 'n')) << "seed " << seed;
            // The sector was just shown to be all old or all new, so its first byte decides; the
            // comparison adds 1 for a new sector.
            fresh += bytes[0] == 'n';
        }
        sawOld = sawOld || fresh == 0;
        sawNew = sawNew || fresh == 8;
        // Of 8 sectors, 0 new means the write was lost, 8 means it survived, and say 3 means it
        // was torn. One seed gives one outcome, so the three flags are gathered over all 40 before
        // they are checked.
        sawTorn = sawTorn || (fresh > 0 && fresh < 8);
    }
    EXPECT_TRUE(sawOld && sawNew && sawTorn);
}
