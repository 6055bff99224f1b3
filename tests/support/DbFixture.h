// A metadata database in a temporary VM directory, with counters enabled,
// for the database suites.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/Platform/SQLite3.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"
#include "support/TestSupport.h"

// The expression is evaluated once, and the do-while makes the macro a single statement, usable in
// an unbraced if.
#define EXPECT_STATUS(expectedCode, expression)                                        \
    do {                                                                               \
        CStatus status_ = (expression);                                                \
        EXPECT_EQ(static_cast<uint32_t>(expectedCode), status_.GetCode()) << status_.ToStr(); \
    } while (0)
// ASSERT_TRUE returns from the enclosing function on failure, so this fits only functions
// returning void.
#define ASSERT_STATUS_OK(expression)                                                   \
    do {                                                                               \
        CStatus status_ = (expression);                                                \
        ASSERT_TRUE(status_.Ok()) << #expression << ": " << status_.ToStr();           \
    } while (0)

namespace rpstest {

class DbFixture : public ::testing::Test {
public:
    DbFixture() { counters.Enable(true); }
    ~DbFixture() override
    {
        // The destructor body runs before the members are destroyed, so db goes away with no fault
        // armed.
        CSQLite3FaultInjector::DisarmAll();
        CLmFaultInjector::DisarmAll();
    }

    // Arguments for a database in dir; tests change the timing.
    CVmRpStoreDb::InitArgs Args()
    {
        CVmRpStoreDb::InitArgs args;
        args.Dir = dir.Path();
        // The arguments point at fixture members, so they must not outlive the fixture.
        args.pCounters = &counters;
        args.pRegKeys = &regKeys;
        args.RpStoreId = 7;
        args.VmId = "VM1";
        return args;
    }
    void CreateDb(const CVmRpStoreDb::InitArgs& args)
    {
        // A failure here leaves only CreateDb; the calling test continues unless it checks for it.
        ASSERT_STATUS_OK(db.Initialize(args));
        ASSERT_STATUS_OK(db.Create());
    }
    void CreateDb() { CreateDb(Args()); }
    // Closes and opens the database again on the same object.
    void Reopen()
    {
        // Initialize is not repeated, so the database keeps the arguments it was first given.
        ASSERT_STATUS_OK(db.Close());
        ASSERT_STATUS_OK(db.Open());
    }
    uint64_t Samples(CCounters::CounterId id) { return counters.Get(id).Samples; }

    TempDir dir;
    CCounters counters;
    CRegKeyLookup regKeys{"VM1"};
    // Declared last and so destroyed first, while the directory, counters and registry keys it was
    // given still exist.
    CVmRpStoreDb db;
};

}  // namespace rpstest
