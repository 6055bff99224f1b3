#include "ZOZ/RpStore/Bitmap.h"

#include <cstring>
#include <iterator>

namespace {

// Bit i of a byte moved to bit 7 - i.
struct SReversedBytes {
    uint8_t Table[256];
    SReversedBytes()
    {
        for (unsigned value = 0; value < 256; ++value) {
            unsigned reversed = 0;
            for (unsigned bit = 0; bit < 8; ++bit) {
                // For 0x06, bits 1 and 2 set 0x40 and 0x20, giving 0x60.
                if (value & (1u << bit))
                    reversed |= 0x80u >> bit;
            }
            Table[value] = static_cast<uint8_t>(reversed);
        }
    }
};
const SReversedBytes s_Reversed;

// Receives the bitset's 64-bit blocks, lowest first, and writes their bytes:
// bit i of the bitmap is bit i % 8 of block byte i / 8, which both byte forms
// keep, the first reversing each byte.
struct SByteWriter {
    typedef std::output_iterator_tag iterator_category;
    typedef void value_type;
    typedef std::ptrdiff_t difference_type;
    typedef void pointer;
    typedef void reference;

    SByteWriter& operator*() { return *this; }
    SByteWriter& operator++() { return *this; }
    SByteWriter operator++(int) { return *this; }
    SByteWriter& operator=(uint64_t block)
    {
        // Remaining ends the output inside the last block: a 72-bit bitmap has two blocks but only
        // 9 bytes.
        for (unsigned byte = 0; byte < 8 && Remaining > 0; ++byte, --Remaining) {
            uint8_t value = static_cast<uint8_t>(block >> (8 * byte));
            *Bytes++ = MostSignificantFirst ? s_Reversed.Table[value] : value;
        }
        return *this;
    }

    uint8_t* Bytes;
    size_t Remaining;
    bool MostSignificantFirst;
};

void Pack(const CBitmap& bitmap, uint8_t* bytes, size_t length, bool mostSignificantFirst)
{
    // Whole bytes only: 20 bits give 2 bytes, and the last 4 bits are not written.
    size_t count = bitmap.size() / 8;
    if (length < count)
        return;
    // Clears the part of a larger buffer that lies behind the bitmap's bytes.
    std::memset(bytes, 0, length);
    boost::to_block_range(bitmap, SByteWriter{bytes, count, mostSignificantFirst});
}

}  // namespace

void CBitmap::ToVector(uint8_t* bytes, size_t length) const
{
    Pack(*this, bytes, length, true);
}

void CBitmap::ToVector(std::vector<uint8_t>* bytes) const
{
    bytes->resize(size() / 8);
    if (!bytes->empty())
        Pack(*this, bytes->data(), bytes->size(), true);
}

void CBitmap::ToVector2(uint8_t* bytes, size_t length) const
{
    Pack(*this, bytes, length, false);
}

void CBitmap::ToVector2(std::vector<uint8_t>* bytes) const
{
    bytes->resize(size() / 8);
    if (!bytes->empty())
        Pack(*this, bytes->data(), bytes->size(), false);
}

void CBitmap::FromVector(const uint8_t* bytes, size_t count)
{
    // Rounds up to whole blocks, so 9 bytes take 2.
    std::vector<uint64_t> blocks((count + 7) / 8, 0);
    // Byte 9 goes to block 1, shifted left by 8.
    for (size_t index = 0; index < count; ++index)
        blocks[index / 8] |= static_cast<uint64_t>(s_Reversed.Table[bytes[index]]) << (8 * (index % 8));
    clear();
    // Must come before the copy, since from_block_range fills existing blocks and does not grow
    // the bitset.
    resize(count * 8, false);
    boost::from_block_range(blocks.begin(), blocks.end(), *this);
}

bool CBitmap::EqualsVector(const uint8_t* bytes, size_t count) const
{
    if (size() != count * 8)
        return false;
    // Block by block as FromVector builds them, without building a bitmap:
    // a cluster's bitmap is compared at every load of its newest version.
    const size_t blocks = num_blocks();
    uint64_t mine[64];
    if (blocks > sizeof(mine) / sizeof(mine[0])) {
        CBitmap other;
        other.FromVector(bytes, count);
        return other == *this;
    }
    boost::to_block_range(*this, mine);
    for (size_t block = 0; block < blocks; ++block) {
        uint64_t value = 0;
        for (size_t index = block * 8; index < count && index < block * 8 + 8; ++index)
            value |= static_cast<uint64_t>(s_Reversed.Table[bytes[index]]) << (8 * (index % 8));
        if (value != mine[block])
            return false;
    }
    return true;
}
