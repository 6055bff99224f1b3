#include "ZOZ/RpStore/Bitmap.h"

#include <cstring>

namespace {

void Pack(const CBitmap& bitmap, uint8_t* bytes, size_t length, bool mostSignificantFirst)
{
    size_t count = bitmap.size() / 8;
    if (length < count)
        return;
    std::memset(bytes, 0, length);
    for (size_t bit = bitmap.find_first(); bit != CBitmap::npos && bit < count * 8; bit = bitmap.find_next(bit)) {
        uint8_t mask = mostSignificantFirst ? static_cast<uint8_t>(0x80u >> (bit % 8)) : static_cast<uint8_t>(0x01u << (bit % 8));
        bytes[bit / 8] |= mask;
    }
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
    clear();
    resize(count * 8, false);
    for (size_t index = 0; index < count; ++index) {
        uint8_t byte = bytes[index];
        for (unsigned bit = 0; byte != 0 && bit < 8; ++bit) {
            if (byte & (0x80u >> bit))
                set(index * 8 + bit);
        }
    }
}
