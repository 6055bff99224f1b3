// The byte forms of CBitmap, which the database and the change reader store
// and hand out.
#include <gtest/gtest.h>

#include <vector>

#include "ZOZ/RpStore/Bitmap.h"

TEST(Bitmap, ByteFormsOfBitsZeroAndNine)
{
    // Bit 9 is the second bit of byte 1: counted from the top bit that is 0x40, counted from the
    // bottom bit 0x02.
    CBitmap bitmap(16);
    bitmap.set(0);
    bitmap.set(9);
    std::vector<uint8_t> msbFirst;
    bitmap.ToVector(&msbFirst);
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x40}), msbFirst);
    std::vector<uint8_t> lsbFirst;
    bitmap.ToVector2(&lsbFirst);
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02}), lsbFirst);

    CBitmap back;
    back.FromVector(msbFirst.data(), msbFirst.size());
    EXPECT_EQ(16u, back.size());
    EXPECT_EQ(bitmap, back);
}

TEST(Bitmap, TooSmallBufferIsLeftAlone)
{
    CBitmap bitmap(1024);
    bitmap.set(1023);
    // 1024 bits need 128 bytes, so 64 are refused whole instead of being filled partway.
    std::vector<uint8_t> bytes(64, 0xAA);
    bitmap.ToVector(bytes.data(), bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(64, 0xAA), bytes);
    bytes.assign(128, 0xAA);
    bitmap.ToVector(bytes.data(), bytes.size());
    EXPECT_EQ(0x01, bytes[127]);
    EXPECT_EQ(0x00, bytes[0]);
}

TEST(Bitmap, FromVectorReplacesEverything)
{
    CBitmap bitmap(64);
    bitmap.set();
    // Top bit first, 0x01 in byte 0 is bit 7 and 0x80 in byte 1 is bit 8; three bytes give 24
    // bits.
    const uint8_t bytes[] = {0x01, 0x80, 0x00};
    bitmap.FromVector(bytes, sizeof(bytes));
    EXPECT_EQ(24u, bitmap.size());
    EXPECT_EQ(2u, bitmap.count());
    EXPECT_TRUE(bitmap.test(7));
    EXPECT_TRUE(bitmap.test(8));
}

// A record's bitmap is compared with a version's bytes in place at every
// load: every bit and the length count, over sizes that fill a block partly,
// wholly and beyond the 4096 bits compared without building a bitmap.
TEST(Bitmap, EqualsVectorComparesEveryBitAndTheLength)
{
    for (size_t bytes : {1u, 13u, 128u, 464u, 600u}) {
        SCOPED_TRACE(bytes);
        std::vector<uint8_t> form(bytes);
        for (size_t i = 0; i < bytes; ++i)
            form[i] = static_cast<uint8_t>(i * 37 + 11);
        CBitmap bitmap;
        bitmap.FromVector(form.data(), form.size());
        EXPECT_TRUE(bitmap.EqualsVector(form.data(), form.size()));
        for (size_t bit : {size_t(0), bytes * 8 / 2, bytes * 8 - 1}) {
            std::vector<uint8_t> other = form;
            other[bit / 8] = static_cast<uint8_t>(other[bit / 8] ^ (0x80 >> (bit % 8)));
            EXPECT_FALSE(bitmap.EqualsVector(other.data(), other.size())) << "bit " << bit;
        }
        EXPECT_FALSE(bitmap.EqualsVector(form.data(), form.size() - 1));
    }
    CBitmap empty;
    EXPECT_TRUE(empty.EqualsVector(nullptr, 0));
}
