// The disks of a VM as the rpstore command knows them. The library names a
// disk only by its id (GUID text) and keeps no size; the command keeps, as
// VM properties, the name it was given, its id and its size, with the size
// history so that an RP exports at the size the disk had then:
//   "Disks"            text: the ids, comma-separated, in the order added
//   "Disk.<ID>.Name"   text: the disk's name (the image's file name)
//   "Disk.<ID>.Size"   number: bytes, as of the newest RP
//   "Disk.<ID>.Sizes"  text: "SEQ:BYTES,..." the size from RP SEQ on
//   "Disk.<ID>.Stored" number: 1 once the library holds the disk (it has
//                      data); absent before, and in tables written before
//                      the mark existed
// Disks that a VM's writer made without the command appear with an empty
// name and an unknown size (0).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ZOZ/RpStore/VmRpStore.h"

namespace rpstool {

struct SDiskEntry {
    std::string Id;
    std::string Name;   // empty when the command did not name the disk
    uint64_t Size = 0;  // bytes as of the newest RP; 0 when unknown
    uint32_t SectorSize = 512;
    uint32_t ClusterSize = 0;                          // 0 until the library has the disk (first data written)
    bool InLibrary = false;                            // the library has a disk with this id
    bool Stored = false;                               // the table says the library holds it
    std::vector<std::pair<uint64_t, uint64_t>> Sizes;  // (SeqNum, bytes) ascending
    // What is damaged about the disk, empty when nothing is: an id that is
    // no GUID text (every disk the library writes has one), or a disk the
    // table says the library holds that the library does not have.
    std::string Damage;

    // The name if there is one, else the id.
    const std::string& Label() const { return Name.empty() ? Id : Name; }
    // The size in force at RP seqNum (0 when unknown).
    uint64_t SizeAt(uint64_t seqNum) const;
};

class CDiskTable {
public:
    // Reads the table from the VM's properties and adds the library's disks
    // that it does not name.
    explicit CDiskTable(CVmRpStore* vm);

    const std::vector<SDiskEntry>& Disks() const { return m_Disks; }
    // The disk named or with this id (either case), or null.
    const SDiskEntry* Find(const std::string& nameOrId) const;
    // As Find; a failure naming `option` when there is none, and a failure
    // naming the damage when the disk's entry is damaged.
    const SDiskEntry& Get(const std::string& nameOrId, const std::string& option) const;
    // The failure for a damaged entry: its damage, the VM and where it was
    // found.
    [[noreturn]] void ThrowDamaged(const SDiskEntry& entry, const std::string& option) const;
    // The disk with this name, made (with a new GUID) when it is not there;
    // the new entry is saved at once.
    const SDiskEntry& NameOrAdd(const std::string& name);
    // Records the size of a disk from RP seqNum on (saved at once when it
    // changed).
    void SetSize(const std::string& id, uint64_t seqNum, uint64_t size);
    // Marks (and saves) every named disk the library now holds as stored:
    // from then on the library not having it is damage, not a disk that
    // never held data.
    void MarkStored();

private:
    SDiskEntry* FindMutable(const std::string& nameOrId);
    void SaveIndex();
    void SaveEntry(const SDiskEntry& entry);

    CVmRpStore* m_pVm;
    std::vector<SDiskEntry> m_Disks;
};

// A new random GUID in upper-case text (version 4).
std::string NewGuid();
// Whether the text is GUID text in upper case (8-4-4-4-12 hex digits), the
// form every disk id of the library and of the table takes.
bool IsGuidText(const std::string& text);

}  // namespace rpstool
