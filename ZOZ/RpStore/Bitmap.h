// CBitmap: a growable array of bits (a dynamic bitset of 64-bit words) with
// the two byte forms in which bitmaps are stored and handed out.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/dynamic_bitset.hpp>

class CBitmap : public boost::dynamic_bitset<uint64_t> {
public:
    typedef boost::dynamic_bitset<uint64_t> Bitset;

    CBitmap() = default;
    explicit CBitmap(size_t bits) : Bitset(bits) {}
    CBitmap(const Bitset& other) : Bitset(other) {}
    CBitmap& operator=(const Bitset& other)
    {
        Bitset::operator=(other);
        return *this;
    }

    // Most significant bit first: bit i is mask 0x80 >> (i % 8) of byte i / 8.
    // This is the form stored in the database (column BlockBitmap) and in
    // cluster entries. Writes size() / 8 bytes; writes nothing when `length`
    // is smaller than that.
    void ToVector(uint8_t* bytes, size_t length) const;
    // The same into a vector resized to size() / 8 bytes.
    void ToVector(std::vector<uint8_t>* bytes) const;
    // Least significant bit first: bit i is mask 0x01 << (i % 8) of byte
    // i / 8 (change bitmaps handed to callers).
    void ToVector2(uint8_t* bytes, size_t length) const;
    void ToVector2(std::vector<uint8_t>* bytes) const;
    // Replaces the bitmap by count * 8 bits read in the ToVector form.
    void FromVector(const uint8_t* bytes, size_t count);
};
