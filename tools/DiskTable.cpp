/*
 * Joins a VM's stored disk properties with the disks the library reports into one list in memory.
 * The constructor loads the properties first, lays the library's disks over them, and last marks
 * the entries where the two disagree or the id is malformed. Lookups by name or id share one
 * search. NameOrAdd, SetSize and MarkStored change an entry in memory and write the change to the
 * VM's properties in the same call. References and pointers handed out point into the m_Disks
 * vector, so adding a disk can invalidate them.
 */
#include "tools/DiskTable.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <sstream>

#include "ZOZ/RpStore/Status.h"
#include "tools/Format.h"
#include "tools/ToolError.h"

namespace rpstool {

namespace {

const char* const kIndexProperty = "Disks";

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A text property, or empty when the VM does not have it.
std::string GetText(CVmRpStore* vm, const std::string& name)
{
    std::string value;
    CLmError result = vm->getProperty(name, &value);
    if (result.IsError()) {
        if (ErrorCode(result) == RPS_NOT_FOUND)
            return std::string();
        Check(result, "reading property " + name);
    }
    return value;
}

// A missing number reads as 0, the same as a stored 0. The constructor relies on this: a table
// without the ".Stored" mark loads with Stored false.
int64_t GetNumber(CVmRpStore* vm, const std::string& name)
{
    int64_t value = 0;
    CLmError result = vm->getProperty(name, &value);
    if (result.IsError()) {
        if (ErrorCode(result) == RPS_NOT_FOUND)
            return 0;
        Check(result, "reading property " + name);
    }
    return value;
}

// Empty parts are dropped, so "a,,b" gives a and b, and an empty text gives no parts at all.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

}  // namespace

std::string NewGuid()
{
    std::random_device device;
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device());
    uint8_t bytes[16];
    for (int i = 0; i < 16; i += 8) {
        // One 64-bit draw fills eight bytes, lowest byte first, so two draws fill the array.
        uint64_t word = generator();
        for (int j = 0; j < 8; ++j)
            bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    // Keeps the low four bits and forces the high four to 4: 0xAB becomes 0x4B.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 dashes and the terminating zero. The %02X format gives upper case, which
    // IsGuidText and the id search both require.
    char text[37];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

bool IsGuidText(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// Takes the last size recorded at or before seqNum, so Sizes must be ascending. With 3:100 and
// 7:200, RP 5 gives 100, RP 9 gives 200, and RP 2 falls back to the oldest, 100. With no history
// the answer is Size.
uint64_t SDiskEntry::SizeAt(uint64_t seqNum) const
{
    uint64_t size = 0;
    for (const auto& entry : Sizes) {
        if (entry.first > seqNum)
            break;
        size = entry.second;
    }
    // An RP older than the first recorded size (made before the command named
    // the disk) takes the oldest size known.
    if (size == 0 && !Sizes.empty())
        size = Sizes.front().second;
    return size == 0 ? Size : size;
}

CDiskTable::CDiskTable(CVmRpStore* vm) : m_pVm(vm)
{
    for (const std::string& id : Split(GetText(vm, kIndexProperty), ',')) {
        SDiskEntry entry;
        entry.Id = id;
        entry.Name = GetText(vm, "Disk." + id + ".Name");
        entry.Size = static_cast<uint64_t>(GetNumber(vm, "Disk." + id + ".Size"));
        entry.Stored = GetNumber(vm, "Disk." + id + ".Stored") != 0;
        for (const std::string& pair : Split(GetText(vm, "Disk." + id + ".Sizes"), ',')) {
            size_t colon = pair.find(':');
            uint64_t seqNum = 0;
            uint64_t size = 0;
            // "7:200" becomes the pair (7, 200). A pair without a colon, or with a side
            // ParseUnsigned rejects, is skipped; the rest keep their order in the text.
            if (colon != std::string::npos && ParseUnsigned(pair.substr(0, colon), &seqNum) &&
                ParseUnsigned(pair.substr(colon + 1), &size))
                entry.Sizes.emplace_back(seqNum, size);
        }
        m_Disks.push_back(entry);
    }
    for (CDisk* disk : vm->GetDisks()) {
        SDiskEntry* entry = FindMutable(disk->GetId());
        if (!entry) {
            // FindMutable's pointer is null here, so it is taken anew after push_back, which may
            // move the entries.
            m_Disks.push_back(SDiskEntry());
            entry = &m_Disks.back();
            entry->Id = disk->GetId();
        }
        entry->InLibrary = true;
        entry->SectorSize = disk->GetSectorSize();
        entry->ClusterSize = disk->GetClusterSize();
    }
    // The library's disks the table does not name, for the message of a
    // named disk it lacks: one of them may be that disk under a damaged id.
    std::string unnamed;
    for (const SDiskEntry& entry : m_Disks)
        if (entry.InLibrary && entry.Name.empty() && entry.Sizes.empty())
            unnamed += (unnamed.empty() ? "" : ", ") + entry.Id;
    // Runs after both sources are merged, since the checks need the final InLibrary of an entry
    // and the complete unnamed list.
    for (SDiskEntry& entry : m_Disks) {
        if (!IsGuidText(entry.Id))
            entry.Damage = "its id '" + entry.Id + "' is no GUID text (" +
                           (entry.InLibrary ? std::string("the store's disk record") : std::string("property Disks")) +
                           " is damaged)";
        else if (entry.Stored && !entry.InLibrary)
            entry.Damage = "the VM's disk table says the store holds its data, but the store has no disk with id " +
                           entry.Id + " (its disk records or property Disks are damaged" +
                           (unnamed.empty() ? std::string(")") : "; the store has disks the table does not name: " +
                                                                     unnamed + ")");
    }
}

// Ids are searched through the whole list before names, so a disk named like another disk's id
// cannot hide that disk. Only the id comparison uses the upper-cased text; a name must match
// exactly.
SDiskEntry* CDiskTable::FindMutable(const std::string& nameOrId)
{
    const std::string id = Upper(nameOrId);
    for (SDiskEntry& entry : m_Disks)
        if (entry.Id == id)
            return &entry;
    for (SDiskEntry& entry : m_Disks)
        if (!entry.Name.empty() && entry.Name == nameOrId)
            return &entry;
    return nullptr;
}

const SDiskEntry* CDiskTable::Find(const std::string& nameOrId) const
{
    // The cast is harmless to a const table, as FindMutable changes nothing and the result is
    // const again.
    return const_cast<CDiskTable*>(this)->FindMutable(nameOrId);
}

const SDiskEntry& CDiskTable::Get(const std::string& nameOrId, const std::string& option) const
{
    const SDiskEntry* entry = Find(nameOrId);
    if (!entry) {
        // What the VM has, by the names the user gave them.
        std::string disks;
        for (const SDiskEntry& disk : m_Disks)
            disks += (disks.empty() ? "" : ", ") + (disk.Name.empty() ? disk.Id : disk.Name + " (" + disk.Id + ")");
        ThrowFailure(option + ": no disk '" + nameOrId + "' in VM '" + m_pVm->GetId() + "'" +
                     (disks.empty() ? std::string("; it has no disks") : "; its disks: " + disks));
    }
    if (!entry->Damage.empty())
        ThrowDamaged(*entry, option);
    return *entry;
}

void CDiskTable::ThrowDamaged(const SDiskEntry& entry, const std::string& option) const
{
    ThrowFailure(option + ": disk " + entry.Label() + " of VM '" + m_pVm->GetId() + "' is damaged: " + entry.Damage);
}

// Matches by exact name, not by id. A new entry starts with size 0 and no history until SetSize is
// called.
const SDiskEntry& CDiskTable::NameOrAdd(const std::string& name)
{
    for (const SDiskEntry& entry : m_Disks) {
        if (entry.Name != name)
            continue;
        // Nothing is written to a disk whose entry is damaged: it would go
        // to another disk than the one the history holds.
        if (!entry.Damage.empty())
            ThrowDamaged(entry, "IMAGE");
        return entry;
    }
    SDiskEntry entry;
    entry.Id = NewGuid();
    entry.Name = name;
    m_Disks.push_back(entry);
    // The entry goes out before the index, so the index does not list an id whose properties
    // failed to save.
    SaveEntry(m_Disks.back());
    SaveIndex();
    return m_Disks.back();
}

void CDiskTable::SetSize(const std::string& id, uint64_t seqNum, uint64_t size)
{
    SDiskEntry* entry = FindMutable(id);
    if (!entry)
        ThrowFailure("no disk with id " + id);
    // The history test lets a first size through even when it equals Size, as with size 0 on a new
    // disk.
    if (entry->Size == size && !entry->Sizes.empty())
        return;
    entry->Size = size;
    // Appended without sorting, so callers must pass rising RP numbers or SizeAt stops too early.
    // After 3:100, a call with RP 5 and 100 adds nothing, while RP 7 and 200 gives 3:100,7:200.
    entry->Sizes.emplace_back(seqNum, size);
    SaveEntry(*entry);
}

// The one place that writes the ".Stored" property; SaveEntry leaves it alone. Entries the library
// does not hold yet stay unmarked, and a later call can mark them.
void CDiskTable::MarkStored()
{
    std::vector<CDisk*> disks = m_pVm->GetDisks();
    for (SDiskEntry& entry : m_Disks) {
        if (entry.Stored || (entry.Name.empty() && entry.Sizes.empty()))
            continue;  // marked already, or not the command's disk
        bool held = false;
        for (CDisk* disk : disks)
            held = held || disk->GetId() == entry.Id;
        if (!held)
            continue;
        entry.InLibrary = true;
        entry.Stored = true;
        Check(m_pVm->setProperty("Disk." + entry.Id + ".Stored", static_cast<int64_t>(1)), "saving the disk's mark");
    }
}

// Rebuilds the whole index from memory, in list order, which is the order the constructor reads
// back.
void CDiskTable::SaveIndex()
{
    std::string index;
    for (const SDiskEntry& entry : m_Disks) {
        if (entry.Name.empty() && entry.Sizes.empty())
            continue;  // a disk the command never named stays out of the index
        if (!index.empty())
            index += ',';
        index += entry.Id;
    }
    Check(m_pVm->setProperty(kIndexProperty, index), "saving property Disks");
}

// Writes the size history in the form the constructor parses, such as "3:100,7:200". Size is
// stored as a signed number and cast back on loading.
void CDiskTable::SaveEntry(const SDiskEntry& entry)
{
    std::string sizes;
    for (const auto& pair : entry.Sizes) {
        if (!sizes.empty())
            sizes += ',';
        sizes += std::to_string(pair.first) + ":" + std::to_string(pair.second);
    }
    Check(m_pVm->setProperty("Disk." + entry.Id + ".Name", entry.Name), "saving the disk's name");
    Check(m_pVm->setProperty("Disk." + entry.Id + ".Size", static_cast<int64_t>(entry.Size)), "saving the disk's size");
    Check(m_pVm->setProperty("Disk." + entry.Id + ".Sizes", sizes), "saving the disk's sizes");
}

}  // namespace rpstool
