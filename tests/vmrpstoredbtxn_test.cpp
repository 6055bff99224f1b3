// The batched transactions of the metadata database, driven by real threads:
// participants joining and leaving the standing transaction, aborts, nesting,
// the commit thread's idle commits, the join rule for old transactions,
// failures of BEGIN and COMMIT, vacuum, clear and close.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/DbFixture.h"
#include "support/LogTail.h"

using rpstest::LogTail;
using rpstest::WaitFor;

namespace {

// A thread of its own that runs what it is given, in order. Participation in
// a transaction belongs to a thread, so each caller of a scenario is one.
class Caller {
public:
    // The thread starts inside the constructor, so Loop() can be running before the constructor
    // returns. This works because m_Thread is declared last: the mutex, the condition, the queue
    // and the flag are all built before it.
    Caller() : m_Thread([this] { Loop(); }) {}
    // Work still queued is run before the thread ends, and a blocked call has to return first. A
    // scenario must therefore end the transaction that a posted Commit() or Begin() waits for
    // before its callers go out of scope, or the join hangs.
    ~Caller()
    {
        {
            // The flag changes under the mutex so that the change cannot slip in between the
            // predicate check in Loop() and the moment it goes to sleep, which would lose the
            // wakeup.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bStop = true;
        }
        m_Cond.notify_all();
        m_Thread.join();
    }

    // Queues the work and returns at once, which is what a call that is expected to block needs.
    // An exception thrown by the work is kept in the future and comes out of get().
    std::future<CStatus> Post(std::function<CStatus()> work)
    {
        std::packaged_task<CStatus()> task(std::move(work));
        // The future has to be taken before the task is moved into the queue, because a moved-from
        // task has no shared state left.
        std::future<CStatus> result = task.get_future();
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Tasks.push_back(std::move(task));
        }
        m_Cond.notify_all();
        return result;
    }
    // Also waits for whatever was posted to this caller earlier. Using it while a posted Commit()
    // still waits for other participants would block the scenario's own thread, which is the one
    // that should let them finish.
    CStatus Run(std::function<CStatus()> work) { return Post(std::move(work)).get(); }

private:
    void Loop()
    {
        for (;;) {
            // Declared outside the locked block so that the task outlives the lock and runs
            // without the mutex. Otherwise a Post() during a blocking database call would block as
            // well.
            std::packaged_task<CStatus()> task;
            {
                std::unique_lock<std::mutex> lock(m_Mutex);
                m_Cond.wait(lock, [this] { return m_bStop || !m_Tasks.empty(); });
                // The wait ends on a stop or on new work, so an empty queue here means stop.
                // Testing the queue and not m_bStop lets the remaining tasks run first.
                if (m_Tasks.empty())
                    return;
                task = std::move(m_Tasks.front());
                m_Tasks.pop_front();
            }
            task();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    std::deque<std::packaged_task<CStatus()>> m_Tasks;  // guarded by m_Mutex
    bool m_bStop = false;                                // guarded by m_Mutex
    std::thread m_Thread;
};

// A zero timeout makes this a poll. It does not consume the result, so get() can still be called
// on the same future afterwards.
bool IsReady(std::future<CStatus>& result)
{
    return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

// The two types need each other: Body takes a TxnTest&, and TxnTest derives from a template over
// Scenario. A reference needs no more than this declaration.
class TxnTest;
struct Scenario {
    const char* Name;
    std::function<void(CVmRpStoreDb::InitArgs&)> Tweak;  // timing of the database
    // Runs on the test's own thread, which is one more thread beside the callers and has its own
    // nesting.
    std::function<void(TxnTest&)> Body;
};

// Scenarios print as their names.
void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.Name;
}

class TxnTest : public rpstest::DbFixture, public ::testing::WithParamInterface<Scenario> {
public:
    void SetUp() override
    {
        CVmRpStoreDb::InitArgs args = Args();
        // Idle commits stay out of the way unless a scenario asks for them.
        args.CommitIntervalS = 3600;
        // An empty Tweak keeps the defaults. It runs after the assignment above so that a
        // scenario's own CommitIntervalS wins, and before CreateDb(), which takes the finished
        // arguments.
        if (GetParam().Tweak)
            GetParam().Tweak(args);
        CreateDb(args);
    }

    CStatus Begin(Caller& caller) { return caller.Run([this] { return db.Begin(); }); }
    CStatus Commit(Caller& caller) { return caller.Run([this] { return db.Commit(); }); }
    CStatus Abort(Caller& caller) { return caller.Run([this] { return db.Abort(); }); }
    // Works inside a bracket and outside one. Without a preceding Begin() on the same caller the
    // row is a single write into the standing transaction.
    CStatus InsertRp(Caller& caller, uint64_t id)
    {
        return caller.Run([this, id] {
            CRecoveryPointRecord record;
            record.Id = id;
            return db.Insert(&record);
        });
    }
    // The transaction state as the caller's thread sees it.
    CVmRpStoreDb::TxnInfo Info(Caller& caller)
    {
        CVmRpStoreDb::TxnInfo info;
        // NestingOfCaller depends on the asking thread, so the query has to run there. Capturing
        // the local by reference is fine because Run() does not return before the work is done.
        caller.Run([this, &info] {
            info = db.GetTxnInfo();
            return CStatus();
        });
        return info;
    }
    // Asks from the test's own thread. Good for Serial, Participants, Hold and Open, but
    // NestingOfCaller says nothing about a Caller here.
    CVmRpStoreDb::TxnInfo Info() { return db.GetTxnInfo(); }
    // Waits until `count` callers wait for the end of the current transaction.
    void WaitForWaiters(int count)
    {
        // Waiters counts committers waiting for the others to leave as well as newcomers held back
        // in Begin(). Polling for the exact number makes sure the posted call has really reached
        // its wait before the scenario takes the next step.
        ASSERT_TRUE(WaitFor([this, count] { return db.GetTxnInfo().Waiters == count; }));
    }
    // Before a reopen this can see rows of the transaction that is still open. Scenarios that must
    // prove a row was really committed call Reopen() first.
    bool RpExists(uint64_t id)
    {
        CRecoveryPointRecord record;
        record.Id = id;
        return db.Get(&record).Ok();
    }
};

TEST_P(TxnTest, Scenario)
{
    GetParam().Body(*this);
}

void SetIdleCommits(CVmRpStoreDb::InitArgs& args)
{
    // With an interval of 0 a transaction is old enough at once, so the commit thread acts on it
    // after about 10 ms of idling. Serial can then move at any time while no caller is inside.
    args.CommitIdleTimeoutMs = 10;
    args.CommitIntervalS = 0;
}

const Scenario s_Scenarios[] = {
    {"OneCaller", nullptr,
     [](TxnTest& t) {
         Caller a;
         CVmRpStoreDb::TxnInfo standing = t.Info();
         EXPECT_TRUE(standing.Open && standing.Hold);
         // The hold of the commit thread counts as a participant, so a standing transaction nobody
         // has joined shows 1, and one caller inside makes it 2.
         EXPECT_EQ(1, standing.Participants);
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_EQ(2, t.Info().Participants);
         EXPECT_EQ(1u, t.Info(a).NestingOfCaller);
         EXPECT_STATUS(RPS_OK, t.InsertRp(a, 1));
         // The hold alone does not make a committer wait. The caller is the last one inside a
         // bracket, so it carries out the commit itself and opens the next transaction.
         EXPECT_STATUS(RPS_OK, t.Commit(a));
         CVmRpStoreDb::TxnInfo next = t.Info();
         EXPECT_TRUE(next.Open && next.Hold);  // the next standing transaction is open
         EXPECT_EQ(1, next.Participants);
         EXPECT_EQ(standing.Serial + 1, next.Serial);
         EXPECT_EQ(1u, t.Samples(CCounters::DB_COMMIT));
         // One begin for the transaction that was standing at the start and one for its successor
         // after the commit.
         EXPECT_EQ(2u, t.Samples(CCounters::DB_BEGIN));
     }},
    {"TwoOverlappingCallersFirstWaits", nullptr,
     [](TxnTest& t) {
         Caller a, b;
         uint64_t serial = t.Info().Serial;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.Begin(b));
         // The hold plus the two callers.
         EXPECT_EQ(3, t.Info().Participants);
         EXPECT_STATUS(RPS_OK, t.InsertRp(a, 1));
         EXPECT_STATUS(RPS_OK, t.InsertRp(b, 2));
         // Posted, not run: this Commit() cannot return before the other caller has left, and that
         // happens further down on this thread.
         std::future<CStatus> first = a.Post([&t] { return t.db.Commit(); });
         t.WaitForWaiters(1);
         EXPECT_FALSE(IsReady(first));  // waits for the other participant
         EXPECT_STATUS(RPS_OK, t.Commit(b));
         EXPECT_STATUS(RPS_OK, first.get());
         EXPECT_EQ(serial + 1, t.Info().Serial);  // one commit for both
         EXPECT_EQ(1u, t.Samples(CCounters::DB_COMMIT));
         t.Reopen();
         EXPECT_TRUE(t.RpExists(1));
         EXPECT_TRUE(t.RpExists(2));
     }},
    {"OneOfTwoAbortsWhileTheOtherWaits", nullptr,
     [](TxnTest& t) {
         Caller a, b;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.Begin(b));
         EXPECT_STATUS(RPS_OK, t.InsertRp(a, 1));
         std::future<CStatus> first = a.Post([&t] { return t.db.Commit(); });
         t.WaitForWaiters(1);
         // Read before the abort, because the rollback raises the count.
         uint64_t lost = t.db.GetLostTxnCount();
         // The aborting caller gets what it asked for, so its status is RPS_OK. The waiting
         // committer loses its row and is told so by RPS_TXN_ABORTED.
         EXPECT_STATUS(RPS_OK, t.Abort(b));  // the last one out rolls back
         EXPECT_STATUS(RPS_TXN_ABORTED, first.get());
         EXPECT_EQ(lost + 1, t.db.GetLostTxnCount());
         // The database goes on with the next standing transaction.
         EXPECT_EQ(CVmRpStoreDb::DB_STATE_OK, t.db.GetState());
         CVmRpStoreDb::TxnInfo next = t.Info();
         EXPECT_TRUE(next.Open && next.Hold);
         EXPECT_EQ(1, next.Participants);
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.InsertRp(a, 2));
         EXPECT_STATUS(RPS_OK, t.Commit(a));
         t.Reopen();
         EXPECT_FALSE(t.RpExists(1));  // rolled back
         EXPECT_TRUE(t.RpExists(2));
     }},
    {"OneOfTwoAbortsBeforeTheOtherCommits", nullptr,
     [](TxnTest& t) {
         Caller a, b;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.Begin(b));
         EXPECT_STATUS(RPS_OK, t.InsertRp(a, 1));
         // The other caller is still inside, so this Abort() just marks the transaction. The
         // rollback itself comes when the last participant leaves, in the Commit() below.
         EXPECT_STATUS(RPS_OK, t.Abort(b));
         // Refused at once: nothing more lands in a transaction bound to be
         // rolled back.
         EXPECT_STATUS(RPS_TXN_ABORTED, t.InsertRp(a, 2));
         EXPECT_TRUE(t.Info().Open);
         // A newcomer waits for the end and joins the next transaction.
         Caller c;
         std::future<CStatus> joined = c.Post([&t] { return t.db.Begin(); });
         t.WaitForWaiters(1);
         EXPECT_FALSE(IsReady(joined));
         // Taken while the doomed transaction is still open, so that serial + 1 below proves the
         // newcomer landed in its successor and not in the old one.
         uint64_t serial = t.Info().Serial;
         EXPECT_STATUS(RPS_TXN_ABORTED, t.Commit(a));
         EXPECT_STATUS(RPS_OK, joined.get());
         EXPECT_EQ(serial + 1, t.Info(c).Serial);
         EXPECT_STATUS(RPS_OK, t.InsertRp(c, 3));
         EXPECT_STATUS(RPS_OK, t.Commit(c));
         // Having aborted earlier leaves no trace on the thread: its next bracket is an ordinary
         // one.
         EXPECT_STATUS(RPS_OK, t.Begin(b));
         EXPECT_STATUS(RPS_OK, t.Commit(b));
         t.Reopen();
         EXPECT_FALSE(t.RpExists(1));
         EXPECT_FALSE(t.RpExists(2));
         EXPECT_TRUE(t.RpExists(3));
     }},
    {"BothCommittersOfAnAbortedTransactionGetAborted", nullptr,
     [](TxnTest& t) {
         Caller a, b, c;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.Begin(b));
         EXPECT_STATUS(RPS_OK, t.Begin(c));
         EXPECT_STATUS(RPS_OK, t.Abort(c));
         // The outcome is already settled, yet the committer still waits for the last participant,
         // since the rollback cannot run while someone is inside.
         std::future<CStatus> first = a.Post([&t] { return t.db.Commit(); });
         t.WaitForWaiters(1);
         // The last one out performs the rollback. Its own Commit() fails as well, because its
         // bracket was not the one that asked for the abort.
         EXPECT_STATUS(RPS_TXN_ABORTED, t.Commit(b));
         EXPECT_STATUS(RPS_TXN_ABORTED, first.get());
         EXPECT_STATUS(RPS_OK, t.Begin(c));
         EXPECT_STATUS(RPS_OK, t.Commit(c));
     }},
    {"NestingOnOneThread", nullptr,
     [](TxnTest& t) {
         Caller a;
         uint64_t serial = t.Info().Serial;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         // The depth goes 1, 2, 1, 0 over the two Begin() and two Commit() calls. Serial moves
         // when it reaches 0 and not before.
         EXPECT_EQ(2u, t.Info(a).NestingOfCaller);
         EXPECT_EQ(2, t.Info().Participants);  // one thread is one participant
         EXPECT_STATUS(RPS_OK, t.Commit(a));
         EXPECT_EQ(serial, t.Info().Serial);  // the inner commit does not count
         EXPECT_EQ(1u, t.Info(a).NestingOfCaller);
         EXPECT_STATUS(RPS_OK, t.Commit(a));
         EXPECT_EQ(serial + 1, t.Info().Serial);
         EXPECT_EQ(0u, t.Info(a).NestingOfCaller);
     }},
    {"NestedAbortEndsWithTheOuterBracket", nullptr,
     [](TxnTest& t) {
         Caller a, b;
         // Outer Commit after an inner Abort: rolled back.
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         // Takes the depth from 2 to 1 and dooms the transaction, but rolls nothing back yet. The
         // thread still owes one Commit() or Abort().
         EXPECT_STATUS(RPS_OK, t.Abort(a));
         EXPECT_EQ(CVmRpStoreDb::DB_STATE_OK, t.db.GetState());
         EXPECT_EQ(2, t.Info().Participants);  // the outer bracket is still inside
         uint64_t serial = t.Info().Serial;
         EXPECT_STATUS(RPS_TXN_ABORTED, t.Commit(a));
         EXPECT_EQ(serial + 1, t.Info().Serial);  // the next one is open
         EXPECT_EQ(1, t.Info().Participants);
         // Outer Abort after an inner Abort: the rollback's own outcome.
         EXPECT_STATUS(RPS_OK, t.Begin(b));
         EXPECT_STATUS(RPS_OK, t.Begin(b));
         EXPECT_STATUS(RPS_OK, t.Abort(b));
         EXPECT_STATUS(RPS_OK, t.Abort(b));
         // One step for the rollback behind the first caller's Commit() and one for the second
         // caller's outer Abort().
         EXPECT_EQ(serial + 2, t.Info().Serial);
         EXPECT_EQ(0u, t.Info(b).NestingOfCaller);
     }},
    {"IdleCommitLeavesYoungTransactionsAlone",
     [](CVmRpStoreDb::InitArgs& args) {
         args.CommitIdleTimeoutMs = 10;
         args.CommitIntervalS = 3600;
     },
     [](TxnTest& t) {
         uint64_t serial = t.Info().Serial;
         // Five passes prove that the commit thread has woken up and looked at the transaction
         // repeatedly. Without this wait the checks below would hold even if it had never run.
         ASSERT_TRUE(WaitFor([&t] { return t.Info().IdlePasses >= 5; }));
         EXPECT_EQ(serial, t.Info().Serial);
         EXPECT_TRUE(t.Info().Hold);
         EXPECT_EQ(0u, t.Samples(CCounters::DB_COMMIT));
     }},
    {"IdleCommitCommitsOldTransactions", SetIdleCommits,
     [](TxnTest& t) {
         Caller a;
         uint64_t serial = t.Info().Serial;
         EXPECT_STATUS(RPS_OK, t.InsertRp(a, 1));  // a single record write, no bracket
         // One commit would be enough to store the row. Waiting for two shows that the commit
         // thread goes on with the next standing transaction too.
         ASSERT_TRUE(WaitFor([&t, serial] { return t.Info().Serial >= serial + 2; }));
         // At least, not exactly: the commit thread may commit again between the two reads.
         EXPECT_GE(t.Samples(CCounters::DB_COMMIT), 2u);
         EXPECT_TRUE(t.RpExists(1));
     }},
    {"IdleCommitReleasesTheHoldOfABusyTransaction", SetIdleCommits,
     [](TxnTest& t) {
         Caller a, b;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         // The commit thread lets go of its hold; the caller stays inside.
         ASSERT_TRUE(WaitFor([&t, &a] {
             CVmRpStoreDb::TxnInfo info = t.Info(a);
             return info.Open && !info.Hold && info.NestingOfCaller == 1;
         }));
         uint64_t serial = t.Info().Serial;
         // The caller is the one counted here. An idle standing transaction also shows 1, for its
         // hold, so the count alone does not tell whether a bracket is open.
         EXPECT_EQ(1, t.Info().Participants);
         // Nobody but the caller is counted, yet a vacuum must not cut its bracket.
         EXPECT_STATUS(RPS_BUSY, b.Run([&t] { return t.db.Vacuum(); }));
         EXPECT_STATUS(RPS_OK, t.Commit(a));  // the last participant finishes, without waiting
         // Greater and not serial + 1, because the commit thread may have committed the successor
         // as well by now.
         ASSERT_TRUE(WaitFor([&t, serial] { return t.Info().Serial > serial; }));
         EXPECT_TRUE(t.Info().Open);
     }},
    {"LastParticipantAbortingAfterTheHoldWentRollsBack", SetIdleCommits,
     [](TxnTest& t) {
         Caller a;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         ASSERT_TRUE(WaitFor([&t, &a] {
             CVmRpStoreDb::TxnInfo info = t.Info(a);
             return info.Open && !info.Hold && info.NestingOfCaller == 1;
         }));
         uint64_t serial = t.Info().Serial;
         EXPECT_STATUS(RPS_OK, t.Abort(a));
         // Rolled back at once, not left open for ever; the next standing
         // transaction holds.
         CVmRpStoreDb::TxnInfo next = t.Info();
         EXPECT_TRUE(next.Open && next.Hold);
         EXPECT_EQ(serial + 1, next.Serial);
         EXPECT_EQ(CVmRpStoreDb::DB_STATE_OK, t.db.GetState());
     }},
    {"VacuumRefusedWhileACallerIsInside", nullptr,
     [](TxnTest& t) {
         Caller a;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.InsertRp(a, 1));
         LogTail log;
         // A refusal is an ordinary outcome, so it is not logged as a failed vacuum. The log tail
         // starts before the call to catch such a line.
         EXPECT_STATUS(RPS_BUSY, t.db.Vacuum());
         EXPECT_FALSE(log.Contains("Cannot vacuum"));
         EXPECT_STATUS(RPS_OK, t.Commit(a));
         uint64_t serial = t.Info().Serial;
         // SQLite cannot run VACUUM inside a transaction, so the standing one is committed first
         // and a new one is opened afterwards. That is the step of one in Serial below.
         EXPECT_STATUS(RPS_OK, t.db.Vacuum());
         EXPECT_TRUE(log.Contains("Done vacuuming the database."));
         EXPECT_EQ(1u, t.Samples(CCounters::DB_VACUUM));
         CVmRpStoreDb::TxnInfo info = t.Info();
         EXPECT_TRUE(info.Open && info.Hold);
         EXPECT_EQ(serial + 1, info.Serial);
         EXPECT_TRUE(t.RpExists(1));
         EXPECT_EQ(CVmRpStoreDb::DB_STATE_OK, t.db.GetState());
     }},
    {"NewcomersWaitForAnOldTransactionToEnd",
     [](CVmRpStoreDb::InitArgs& args) { args.MaxJoinAgeS = 1; },
     [](TxnTest& t) {
         Caller a, b;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         uint64_t serial = t.Info().Serial;
         // The limit is 1 s, so 1100 ms is safely past it. CommitIntervalS is still 3600, which
         // keeps the commit thread from ending the transaction meanwhile.
         ASSERT_TRUE(WaitFor([&t] { return t.Info().AgeMs > 1100; }));
         EXPECT_STATUS(RPS_OK, t.Begin(a));  // a participant nests whatever the age
         std::future<CStatus> joined = b.Post([&t] { return t.db.Begin(); });
         t.WaitForWaiters(1);
         EXPECT_FALSE(IsReady(joined));
         EXPECT_STATUS(RPS_OK, t.Commit(a));
         // The first Commit() closes just the inner bracket, depth 2 to 1, so the old transaction
         // is still open and the newcomer still waits.
         EXPECT_FALSE(IsReady(joined));
         EXPECT_STATUS(RPS_OK, t.Commit(a));
         EXPECT_STATUS(RPS_OK, joined.get());
         CVmRpStoreDb::TxnInfo info = t.Info(b);
         EXPECT_EQ(serial + 1, info.Serial);  // the newcomer joined the next one
         EXPECT_EQ(1u, info.NestingOfCaller);
         EXPECT_STATUS(RPS_OK, t.Commit(b));
     }},
    {"CallerThatCreatedTheTransactionCommits", nullptr,
     [](TxnTest& t) {
         Caller a, b;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         // Armed after the caller's Begin(), which joins the standing transaction, so the
         // statement that fails is the one that opens the successor after the commit. The later
         // Begin() succeeds without any disarming.
         CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "BEGIN TRANSACTION");
         LogTail log;
         // The commit succeeds; beginning the next standing transaction does not.
         EXPECT_STATUS(RPS_DB_ERROR, t.Commit(a));
         EXPECT_TRUE(log.Contains("Failed to begin transaction.")) << log.Text();
         EXPECT_FALSE(t.Info().Open);
         EXPECT_EQ(CVmRpStoreDb::DB_STATE_OK, t.db.GetState());
         EXPECT_STATUS(RPS_OK, t.Begin(b));  // creates the standing transaction and joins it
         CVmRpStoreDb::TxnInfo info = t.Info(b);
         EXPECT_TRUE(info.Open && info.Hold);
         // The hold and the caller: creating the transaction from Begin() sets up the same hold as
         // any other standing transaction has.
         EXPECT_EQ(2, info.Participants);
         EXPECT_EQ(1u, info.NestingOfCaller);
         EXPECT_STATUS(RPS_OK, t.InsertRp(b, 1));
         EXPECT_STATUS(RPS_OK, t.Commit(b));
         info = t.Info();
         EXPECT_TRUE(info.Open && info.Hold);
         EXPECT_EQ(1, info.Participants);
         t.Reopen();
         EXPECT_TRUE(t.RpExists(1));
     }},
    {"CallerThatCreatedTheTransactionAborts", nullptr,
     [](TxnTest& t) {
         Caller a;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "BEGIN TRANSACTION");
         EXPECT_STATUS(RPS_DB_ERROR, t.Commit(a));
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.InsertRp(a, 1));
         // Beside the creator there is just the hold, so this rolls back at once and the next
         // standing transaction is opened, with its hold as the single participant.
         EXPECT_STATUS(RPS_OK, t.Abort(a));
         EXPECT_TRUE(t.Info().Open);
         EXPECT_EQ(1, t.Info().Participants);
         EXPECT_EQ(CVmRpStoreDb::DB_STATE_OK, t.db.GetState());
         t.Reopen();
         EXPECT_FALSE(t.RpExists(1));
     }},
    {"CommitThreadBeginsAfterAFailedBegin",
     [](CVmRpStoreDb::InitArgs& args) { args.CommitIdleTimeoutMs = 10; },
     [](TxnTest& t) {
         Caller a;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "BEGIN TRANSACTION");
         EXPECT_STATUS(RPS_DB_ERROR, t.Commit(a));
         // No caller calls Begin() after the failure, so the short idle timeout is what brings a
         // new transaction. The interval stays at 3600, which keeps idle commits out of the
         // picture.
         ASSERT_TRUE(WaitFor([&t] { return t.Info().Open; }));
         EXPECT_TRUE(t.Info().Hold);
         EXPECT_EQ(1, t.Info().Participants);
     }},
    {"FailedCommitReachesEveryWaiter", nullptr,
     [](TxnTest& t) {
         Caller a, b;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.Begin(b));
         std::future<CStatus> first = a.Post([&t] { return t.db.Commit(); });
         t.WaitForWaiters(1);
         EXPECT_STATUS(RPS_OK, t.InsertRp(b, 1));
         // Armed once the first caller waits, so the COMMIT that fails is the one the second
         // caller runs as the last participant. Its status has to reach both.
         CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "COMMIT TRANSACTION");
         LogTail log;
         uint64_t lost = t.db.GetLostTxnCount();
         EXPECT_STATUS(RPS_DB_ERROR, t.Commit(b));
         EXPECT_STATUS(RPS_DB_ERROR, first.get());
         EXPECT_TRUE(log.Contains("Failed to commit transaction. Line [")) << log.Text();
         // Rolled back and counted; the database goes on.
         EXPECT_EQ(lost + 1, t.db.GetLostTxnCount());
         EXPECT_EQ(CVmRpStoreDb::DB_STATE_OK, t.db.GetState());
         EXPECT_TRUE(t.Info().Open);
         EXPECT_FALSE(t.RpExists(1));
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.InsertRp(a, 2));
         EXPECT_STATUS(RPS_OK, t.Commit(a));
         t.Reopen();
         EXPECT_FALSE(t.RpExists(1));
         EXPECT_TRUE(t.RpExists(2));
     }},
    {"FailedVacuumLeavesTheDatabaseUsable", nullptr,
     [](TxnTest& t) {
         Caller a;
         EXPECT_STATUS(RPS_OK, t.InsertRp(a, 1));
         CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "VACUUM");
         LogTail log;
         EXPECT_STATUS(RPS_DB_ERROR, t.db.Vacuum());
         // The failure comes after the standing transaction was ended, so the checks below make
         // sure that a new one with its hold is opened on this path too.
         EXPECT_TRUE(log.Contains("Cannot vacuum the database. Line [")) << log.Text();
         EXPECT_EQ(CVmRpStoreDb::DB_STATE_OK, t.db.GetState());
         EXPECT_TRUE(t.Info().Open && t.Info().Hold);
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.InsertRp(a, 2));
         EXPECT_STATUS(RPS_OK, t.Commit(a));
         EXPECT_STATUS(RPS_OK, t.db.Vacuum());
         t.Reopen();
         EXPECT_TRUE(t.RpExists(1));  // the standing transaction was committed before the VACUUM
         EXPECT_TRUE(t.RpExists(2));
     }},
    {"FailedRollbackReachesTheWaiter", nullptr,
     [](TxnTest& t) {
         Caller a, b;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.Begin(b));
         std::future<CStatus> first = a.Post([&t] { return t.db.Commit(); });
         t.WaitForWaiters(1);
         CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "ROLLBACK TRANSACTION");
         EXPECT_STATUS(RPS_DB_ERROR, t.Abort(b));
         EXPECT_STATUS(RPS_DB_ERROR, first.get());
         EXPECT_FALSE(t.Info().Open);
         // Unlike a failed BEGIN, COMMIT or VACUUM, a failed ROLLBACK puts the database into the
         // failed state and no new transaction is opened.
         EXPECT_EQ(CVmRpStoreDb::DB_STATE_FAILED, t.db.GetState());
     }},
    {"CommitAndAbortOutsideATransaction", nullptr,
     [](TxnTest& t) {
         Caller a;
         LogTail log;
         EXPECT_STATUS(RPS_FAILED, t.Commit(a));  // the caller is not inside the standing transaction
         EXPECT_TRUE(log.Contains("Failed to commit transaction.")) << log.Text();
         EXPECT_STATUS(RPS_NO_TRANSACTION, t.Abort(a));
         EXPECT_EQ(CVmRpStoreDb::DB_STATE_OK, t.db.GetState());
         // Still the hold: a stray Commit() or Abort() must not take a participant off that it
         // never added.
         EXPECT_EQ(1, t.Info().Participants);
         // With no transaction at all.
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.Abort(a));
         EXPECT_STATUS(RPS_FAILED, t.Commit(a));
         EXPECT_STATUS(RPS_NO_TRANSACTION, t.Abort(a));
     }},
    {"CloseReleasesWaitersOfAnUnfinishedBracket", nullptr,
     [](TxnTest& t) {
         Caller a, b;
         EXPECT_STATUS(RPS_OK, t.Begin(a));
         EXPECT_STATUS(RPS_OK, t.Begin(b));
         EXPECT_STATUS(RPS_OK, t.InsertRp(b, 1));
         std::future<CStatus> first = a.Post([&t] { return t.db.Commit(); });
         t.WaitForWaiters(1);
         LogTail log;
         // Reports the open bracket but closes all the same: the waiter is released with
         // RPS_INVALID_STATE, and the Open() below succeeds. The one caller named in the log is
         // the second; the first is already waiting in Commit().
         EXPECT_STATUS(RPS_BUSY, t.db.Close());  // half a bracket is not committed
         EXPECT_STATUS(RPS_INVALID_STATE, first.get());
         EXPECT_TRUE(log.Contains("Cannot commit the transaction at close: [1] callers are still inside it."))
             << log.Text();
         // The close ended the bracket, so the thread has nothing left to commit.
         EXPECT_STATUS(RPS_FAILED, t.Commit(b));
         ASSERT_STATUS_OK(t.db.Open());
         EXPECT_FALSE(t.RpExists(1));
     }},
    {"ClearKeepsPropertiesAndConfigurations", nullptr,
     [](TxnTest& t) {
         CRecoveryPointRecord rp;
         rp.Id = 1;
         CDiskRecord disk;
         disk.Id = "D";
         CClusterRecord cluster;
         // Refers to the recovery point and the disk above.
         cluster.RpId = 1;
         cluster.SetDiskId("D");
         CPropertyRecord property;
         property.Name = "AppId";
         CVMConfigRecord config;
         config.SeqNum = 1;
         config.Data = {'c'};
         config.Size = 1;
         ASSERT_STATUS_OK(t.db.Insert(&rp));
         ASSERT_STATUS_OK(t.db.Insert(&disk));
         ASSERT_STATUS_OK(t.db.Insert(&cluster));
         ASSERT_STATUS_OK(t.db.Insert(&property));
         ASSERT_STATUS_OK(t.db.Insert(&config));
         EXPECT_STATUS(RPS_OK, t.db.Clear());
         EXPECT_STATUS(RPS_NOT_FOUND, t.db.Get(&rp));
         EXPECT_STATUS(RPS_NOT_FOUND, t.db.Get(&disk));
         EXPECT_STATUS(RPS_NOT_FOUND, t.db.Get(&cluster));
         EXPECT_STATUS(RPS_OK, t.db.Get(&property));
         EXPECT_STATUS(RPS_OK, t.db.Get(&config));

         // A failed deletion is reported; the others are committed.
         ASSERT_STATUS_OK(t.db.Insert(&rp));
         ASSERT_STATUS_OK(t.db.Insert(&disk));
         // Just the deletion of the disks fails. Clear() carries on with the other tables, so
         // below the recovery point is gone and the disk is still there.
         CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "DELETE FROM Disks");
         LogTail log;
         EXPECT_STATUS(RPS_COMPLETED_WITH_ERRORS, t.db.Clear());
         EXPECT_TRUE(log.Contains("Failed to delete the disks. Status [")) << log.Text();
         EXPECT_STATUS(RPS_NOT_FOUND, t.db.Get(&rp));
         EXPECT_STATUS(RPS_OK, t.db.Get(&disk));
     }},
    {"ManyThreadsWithIdleCommits", SetIdleCommits,
     [](TxnTest& t) {
         const int threads = 4;
         const int brackets = 40;
         std::atomic<int> failures{0};
         std::vector<std::thread> workers;
         for (int w = 0; w < threads; ++w) {
             workers.emplace_back([&t, w, &failures] {
                 std::string disk = "DISK-" + std::to_string(w);
                 for (int i = 0; i < brackets; ++i) {
                     // True for i = 0, 3, ..., 39, which is 14 of the 40 brackets of each worker.
                     bool nested = (i % 3) == 0;
                     if (!t.db.Begin().Ok() || (nested && !t.db.Begin().Ok()))
                         ++failures;
                     for (uint64_t c = 0; c < 3; ++c) {
                         CClusterRecord record;
                         record.RpId = static_cast<uint64_t>(i);
                         // Each worker has a disk of its own, so workers that use the same RpId
                         // and Id do not write the same key.
                         record.SetDiskId(disk);
                         record.Id = c;
                         if (!t.db.Insert(&record).Ok())
                             ++failures;
                     }
                     // A nested round needs two commits: the first closes the inner bracket, the
                     // second leaves the transaction and may wait for other workers.
                     if ((nested && !t.db.Commit().Ok()) || !t.db.Commit().Ok())
                         ++failures;
                 }
             });
         }
         // Single record writes outside any bracket, meanwhile.
         workers.emplace_back([&t, &failures] {
             for (uint64_t id = 1; id <= 200; ++id) {
                 CRecoveryPointRecord record;
                 record.Id = id;
                 if (!t.db.Insert(&record).Ok())
                     ++failures;
             }
         });
         // All workers must be done before Reopen(), since they use the same database object.
         for (std::thread& worker : workers)
             worker.join();
         EXPECT_EQ(0, failures.load());
         t.Reopen();
         size_t rows = 0;
         for (int i = 0; i < brackets; ++i) {
             CVmRpStoreDb::CStatement statement;
             CClusterRecord record;
             // The loop ends on any status that is not OK, an error as well as the end of the
             // rows. An error would leave the total short and show up in the check below.
             for (CStatus status = t.db.GetFirst(statement, static_cast<uint64_t>(i), &record); status.Ok();
                  status = t.db.GetNext(statement, &record))
                 ++rows;
         }
         // 4 workers x 40 brackets x 3 clusters = 480 rows, 12 for each RpId.
         EXPECT_EQ(static_cast<size_t>(threads * brackets * 3), rows);
         EXPECT_TRUE(t.RpExists(200));
     }},
};

// The scenario names become part of the test names, so they have to be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transactions, TxnTest, ::testing::ValuesIn(s_Scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.Name); });

}  // namespace
