// The journal: append-only, checksummed files of one recovery point level.
#pragma once

#include <cstdint>

// The address of one journal entry: journal file id, then byte offset of the
// entry's header within the file. Journal order is position order.
class CJournalPosition {
public:
    CJournalPosition() = default;
    CJournalPosition(uint64_t id, uint32_t offset) : Offset(offset), Id(id) {}

    // An unset position has id 0 and offset 0; every real entry lies at
    // offset 96 or later of a file whose id is at least 1.
    bool IsValid() const { return Id != 0 && Offset != 0; }
    void Reset()
    {
        Id = 0;
        Offset = 0;
    }

    uint32_t Offset = 0;
    uint64_t Id = 0;
};

inline bool operator==(const CJournalPosition& a, const CJournalPosition& b) { return a.Id == b.Id && a.Offset == b.Offset; }
inline bool operator!=(const CJournalPosition& a, const CJournalPosition& b) { return !(a == b); }
inline bool operator<(const CJournalPosition& a, const CJournalPosition& b)
{
    return a.Id < b.Id || (a.Id == b.Id && a.Offset < b.Offset);
}
inline bool operator>(const CJournalPosition& a, const CJournalPosition& b) { return b < a; }
