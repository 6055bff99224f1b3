// Extent bitmaps: the changed extents of one disk, handed to change readers
// in the CBitmap::ToVector2 byte form.
#pragma once

#include <cstdint>

#include "ZOZ/RpStore/Bitmap.h"

class CDisk;

// The changed extents of one disk: bit e set means bytes e * extent size up
// to (e + 1) * extent size - 1 changed. Its length in bits is always a
// multiple of 8, and it only grows.
class CExtentBitmap : public CBitmap {
public:
    // The extent size is at least the disk's sector size.
    CExtentBitmap(CDisk* disk, uint32_t extentSize);

    CDisk* GetDisk() const { return m_pDisk; }
    uint32_t GetExtentSize() const { return m_ExtentSize; }
    // A bitmap never grows past this many bits: the most a change bitmap
    // handed to callers can count (its length is 32-bit), in whole bytes.
    static const uint64_t MAX_EXTENTS = 0xFFFFFFF8ull;

    // Marks every extent that the byte range touches, growing the bitmap to
    // the next multiple of 8 bits past the last one. Length is not 0. False,
    // with nothing marked or grown, when the range ends beyond MAX_EXTENTS
    // extents: the bitmap's memory is never sized from an offset alone.
    bool AddOffset(uint64_t offset, uint32_t length);

    // The changed extents in increasing order.
    class CIterator : public CBitmap::CIterator {
    public:
        explicit CIterator(const CExtentBitmap& bitmap) : CBitmap::CIterator(bitmap) {}
    };

private:
    CDisk* m_pDisk;
    uint32_t m_ExtentSize;
};
