/*
 * Checks how a CStatus keeps a code, an OS code and a formatted message, and how it converts to
 * and from a CLmError. A status stays a bare code until an OS code or a message needs storage.
 * Copying and assigning hand the contents over and leave the source Ok, whereas Clone and Copy
 * leave it as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "ZOZ/RpStore/Status.h"

TEST(Status, BareCodeAndDetails)
{
    CStatus bare;
    bare.Set(RPS_INVALID_STATE, 0, nullptr);
    EXPECT_FALSE(bare.IsPtr());
    EXPECT_EQ(RPS_INVALID_STATE, bare.GetCode());
    EXPECT_EQ("Error [6], OS Error [0], Msg []", bare.ToStr());

    CStatus detailed;
    // An OS code alone is enough to need the detailed form; the message then reads as empty, not
    // null.
    detailed.Set(RPS_INVALID_STATE, 5, nullptr);
    EXPECT_TRUE(detailed.IsPtr());
    EXPECT_EQ(5u, detailed.GetOsCode());
    EXPECT_EQ("", detailed.GetMsg());

    CStatus zeroWithMessage;
    zeroWithMessage.Set(0, 0, "all %s", "fine");
    // The code decides: with code 0 the status is Ok, and ToStr ignores the message.
    EXPECT_TRUE(zeroWithMessage.Ok());
    EXPECT_EQ("No Error", zeroWithMessage.ToStr());
}

TEST(Status, CopyMovesCloneDuplicates)
{
    CStatus source;
    source.Set(RPS_NOT_FOUND, 2, "missing %d", 7);
    CStatus target = source;  // copying moves
    EXPECT_TRUE(source.Ok());
    EXPECT_FALSE(source.IsPtr());
    EXPECT_EQ(RPS_NOT_FOUND, target.GetCode());
    EXPECT_EQ("missing 7", target.GetMsg());

    CStatus assigned;
    assigned.Set(RPS_BUSY);
    assigned = target;
    EXPECT_TRUE(target.Ok());
    EXPECT_EQ(RPS_NOT_FOUND, assigned.GetCode());

    CStatus clone = assigned.Clone();
    EXPECT_EQ(RPS_NOT_FOUND, assigned.GetCode());
    EXPECT_EQ(assigned.ToStr(), clone.ToStr());

    CStatus copy;
    copy.Copy(nullptr);
    EXPECT_TRUE(copy.Ok());
    copy.Copy(&clone);
    EXPECT_EQ("missing 7", copy.GetMsg());
    EXPECT_EQ("missing 7", clone.GetMsg());
}

TEST(Status, MessageIsCutAt510Characters)
{
    std::string longText(800, 'x');
    CStatus status;
    status.Set(RPS_FAILED, 1, "%s", longText.c_str());
    EXPECT_EQ(std::string(510, 'x'), status.GetMsg());
}

TEST(Status, OsCodeOfNegativePlatformErrorPrintsUnsigned)
{
    CLmError error(-5, "read [f] failed");
    CStatus status;
    status.SetError(RPS_OS_ERROR, error);
    // The OS code is kept as 32 unsigned bits, so -5 prints as 2^32 - 5 = 4294967291.
    EXPECT_EQ("Error [1], OS Error [4294967291], Msg [read [f] failed]", status.ToStr());
}

TEST(Status, ConvertToLmErrorCarriesOnlyTheCode)
{
    EXPECT_FALSE(ConvertToLmError(CStatus()).IsError());
    CStatus status;
    status.Set(RPS_BUSY, 3, "busy");
    CLmError error = ConvertToLmError(status);
    EXPECT_TRUE(error.IsError());
    // The error holds the negated status code, and StatusCodeFromLmError undoes that.
    EXPECT_EQ(-static_cast<int32_t>(RPS_BUSY), error.GetErrorCode());
    EXPECT_EQ(RPS_BUSY, StatusCodeFromLmError(error));
}
