// CBitmap: a growable array of bits (a dynamic bitset of 64-bit words) with
// the two byte forms in which bitmaps are stored and handed out, and its two
// iterators (set bits, runs of set bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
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
    // Whether the bitmap is the count * 8 bits of the ToVector form, as
    // FromVector would make them; allocates nothing for up to 4096 bits.
    bool EqualsVector(const uint8_t* bytes, size_t count) const;

    // The first set bit at or after `first`, or npos.
    size_t FindFrom(size_t first) const
    {
        if (first == 0)
            return find_first();
        if (first < size() && test(first))
            return first;
        return find_next(first);
    }

    // The set bits in increasing order, optionally only up to a last index.
    // Used by one thread; the bitmap must not change during the walk.
    class CIterator {
    public:
        // Every set bit.
        explicit CIterator(const CBitmap& bitmap) : m_Bitmap(bitmap), m_Current(bitmap.find_first()), m_Last(npos) {}
        // The set bits from `first` up to and including `last`.
        CIterator(const CBitmap& bitmap, uint32_t first, uint32_t last)
            : m_Bitmap(bitmap), m_Current(bitmap.FindFrom(first)), m_Last(last)
        {
        }

        bool HasNext() const { return m_Current != npos && (m_Last == npos || m_Current <= m_Last); }
        // The current index; moves to the next set bit. Only after HasNext().
        uint32_t GetNext()
        {
            const size_t index = m_Current;
            m_Current = m_Bitmap.find_next(index);
            return static_cast<uint32_t>(index);
        }

    private:
        const CBitmap& m_Bitmap;
        size_t m_Current;  // npos: none
        size_t m_Last;     // npos: no limit
    };

    // Runs of consecutive set bits in increasing order, as (first bit,
    // number of bits). Used by one thread; the bitmap must not change.
    class CRangeIterator {
    public:
        // Runs starting at or after bit `first`.
        explicit CRangeIterator(const CBitmap& bitmap, uint32_t first = 0)
            : m_Bitmap(bitmap), m_Current(bitmap.FindFrom(first))
        {
        }

        bool HasNext() const { return m_Current != npos; }
        // The next run; valid until the next call. Only after HasNext().
        const std::pair<uint32_t, uint32_t>& GetNext()
        {
            size_t end = m_Current + 1;
            while (end < m_Bitmap.size() && m_Bitmap.test(end))
                ++end;
            m_Range.first = static_cast<uint32_t>(m_Current);
            m_Range.second = static_cast<uint32_t>(end - m_Current);
            m_Current = end < m_Bitmap.size() ? m_Bitmap.find_next(end) : npos;
            return m_Range;
        }

    private:
        const CBitmap& m_Bitmap;
        size_t m_Current;  // npos: none
        std::pair<uint32_t, uint32_t> m_Range;
    };
};
