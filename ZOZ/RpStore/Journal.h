// The journal: append-only, checksummed files of one recovery point level.
//
// A journal keeps numbered files "Journal.<id>" spread over the level's
// directories. Entries are appended to the newest file (the current file);
// when it has reached its size limit it is ended with a JE_FILE_END entry,
// flushed in the background on the process-wide flush pool, and a new file
// with the next id takes over. Any entry can be read back by its position.
// The byte layout of the files is described in docs/FORMAT.md.
//
// Lock order: a journal's m_Monitor before a journal file's per-file lock
// (the critical section the lock manager keeps for the file object's
// address). The open-file table chooses a file to close under m_Monitor and
// closes it only after leaving the monitor, under the file's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/Counters.h"
#include "ZOZ/RpStore/JournalSource.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/RegKey.h"
#include "ZOZ/RpStore/Status.h"

// The address of one journal entry: journal file id, then byte offset of the
// entry's header within the file. Journal order is position order. Logged as
// "[%llu - %x]" (id in decimal, offset in hexadecimal).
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

// Entry kinds. Kind 0 is never written; walkers step over kinds they do not
// handle.
enum JournalEntryType : uint32_t {
    JE_FILE_END = 1,        // no payload: the last entry of a rolled or cleanly closed file
    JE_BEGIN_RP = 2,        // CJournal::BeginRp
    JE_END_RP = 3,          // CJournal::EndRp
    JE_CLUSTER_HEADER = 4,  // cluster header with its sector bitmaps
    JE_CLUSTER_DATA = 5,    // sector data of a cluster
};

// Where an entry of the open-file table goes when its last pin is removed.
enum LruLocation {
    LRU_LEAST_RECENT = 0,  // head of the recency list: the first to be dropped
    LRU_MOST_RECENT = 1,   // tail: the last to be dropped
};

// A bounded table of values by key with pin counts and recency. Unpinned
// entries sit in a recency list (head: least recently used); pinned ones are
// never dropped by the table. Not thread-safe: the owner guards it (the
// journal with its m_Monitor).
template <typename Key, typename Value>
class CLruCache {
public:
    struct LruNode {
        Key key;
        Value value;
        uint32_t PinCount = 0;
        LruNode* pPrev = nullptr;
        LruNode* pNext = nullptr;
    };

    CLruCache() = default;
    ~CLruCache() { DeInitialize(); }
    CLruCache(const CLruCache&) = delete;
    CLruCache& operator=(const CLruCache&) = delete;

    // Sets the capacity and empties the table.
    CStatus Initialize(uint32_t capacity)
    {
        RemoveAll();
        m_Capacity = capacity;
        return CStatus();
    }
    // Drops every entry.
    CStatus DeInitialize() { return RemoveAll(); }
    // With eviction on, Put makes room itself when the table holds more
    // entries than its capacity.
    void SetEvict(bool evict) { m_bEvict = evict; }

    // The value of the key; RPS_NOT_FOUND when absent. With pin the pin count
    // goes up by one (the entry leaves the recency list); without, an
    // unpinned entry becomes the most recently used.
    CStatus Get(const Key& key, Value* value, bool pin)
    {
        auto it = m_Map.find(key);
        if (it == m_Map.end())
            return CStatus(RPS_NOT_FOUND);
        LruNode& node = it->second;
        if (node.PinCount == 0)
            Unlink(&node);
        if (pin)
            ++node.PinCount;
        else if (node.PinCount == 0)
            LinkTail(&node);
        *value = node.value;
        return CStatus();
    }
    // The value of the key without changing pins or recency; RPS_NOT_FOUND
    // when absent.
    CStatus Peek(const Key& key, Value* value) const
    {
        auto it = m_Map.find(key);
        if (it == m_Map.end())
            return CStatus(RPS_NOT_FOUND);
        *value = it->second.value;
        return CStatus();
    }
    // Adds an entry pinned once (pin) or as the most recently used; a key
    // already present changes nothing.
    CStatus Put(const Key& key, const Value& value, bool pin)
    {
        if (m_Map.find(key) != m_Map.end())
            return CStatus();
        if (m_bEvict && m_Map.size() > m_Capacity && m_pHead != nullptr) {
            LruNode* victim = m_pHead;
            Unlink(victim);
            m_Map.erase(victim->key);
        }
        LruNode& node = m_Map[key];
        node.key = key;
        node.value = value;
        node.PinCount = pin ? 1 : 0;
        if (!pin)
            LinkTail(&node);
        return CStatus();
    }
    // Drops the entry whatever its pin count; RPS_NOT_FOUND when absent.
    CStatus Remove(const Key& key)
    {
        auto it = m_Map.find(key);
        if (it == m_Map.end())
            return CStatus(RPS_NOT_FOUND);
        if (it->second.PinCount == 0)
            Unlink(&it->second);
        m_Map.erase(it);
        return CStatus();
    }
    CStatus RemoveAll()
    {
        m_Map.clear();
        m_pHead = m_pTail = nullptr;
        return CStatus();
    }
    // Takes the least recently used unpinned entry out and returns its
    // value; RPS_NOT_FOUND when every entry is pinned.
    CStatus RemoveLru(Value* value)
    {
        if (m_pHead == nullptr)
            return CStatus(RPS_NOT_FOUND);
        LruNode* victim = m_pHead;
        Unlink(victim);
        *value = victim->value;
        m_Map.erase(victim->key);
        return CStatus();
    }
    // Removes one pin; at 0 the entry goes to the given end of the recency
    // list. RPS_NOT_FOUND when absent, RPS_INVALID_STATE when not pinned.
    CStatus RemovePin(const Key& key, LruLocation location)
    {
        auto it = m_Map.find(key);
        if (it == m_Map.end())
            return CStatus(RPS_NOT_FOUND);
        LruNode& node = it->second;
        if (node.PinCount == 0)
            return CStatus(RPS_INVALID_STATE);
        if (--node.PinCount == 0) {
            if (location == LRU_LEAST_RECENT)
                LinkHead(&node);
            else
                LinkTail(&node);
        }
        return CStatus();
    }
    // True when the table holds at least its capacity.
    bool IsFull() const { return m_Map.size() >= m_Capacity; }

    size_t GetCount() const { return m_Map.size(); }
    uint32_t GetCapacity() const { return m_Capacity; }
    // Pin count of the key, or -1 when absent (tests and statistics).
    int64_t GetPinCount(const Key& key) const
    {
        auto it = m_Map.find(key);
        return it == m_Map.end() ? -1 : static_cast<int64_t>(it->second.PinCount);
    }
    // Keys of the unpinned entries, least recently used first.
    std::vector<Key> GetRecencyOrder() const
    {
        std::vector<Key> keys;
        for (const LruNode* node = m_pHead; node != nullptr; node = node->pNext)
            keys.push_back(node->key);
        return keys;
    }

private:
    void Unlink(LruNode* node)
    {
        if (node->pPrev)
            node->pPrev->pNext = node->pNext;
        else
            m_pHead = node->pNext;
        if (node->pNext)
            node->pNext->pPrev = node->pPrev;
        else
            m_pTail = node->pPrev;
        node->pPrev = node->pNext = nullptr;
    }
    void LinkTail(LruNode* node)
    {
        node->pNext = nullptr;
        node->pPrev = m_pTail;
        if (m_pTail)
            m_pTail->pNext = node;
        else
            m_pHead = node;
        m_pTail = node;
    }
    void LinkHead(LruNode* node)
    {
        node->pPrev = nullptr;
        node->pNext = m_pHead;
        if (m_pHead)
            m_pHead->pPrev = node;
        else
            m_pTail = node;
        m_pHead = node;
    }

    // std::map nodes never move, so the list links stay valid.
    std::map<Key, LruNode> m_Map;
    LruNode* m_pHead = nullptr;  // least recently used unpinned entry
    LruNode* m_pTail = nullptr;  // most recently used unpinned entry
    uint32_t m_Capacity = 5;
    bool m_bEvict = true;
};

class CJournal {
public:
    // ---- On-disk structures (big-endian on disk; docs/FORMAT.md) ----------
    // HostToNetwork converts every integer field in place, reserved words
    // included; the same call converts back after reading.

    // At offset 0 of every journal file.
    struct FileHeader {
        uint8_t Magic[8];  // "REPJRNL" and a zero byte
        uint32_t Version;  // 1
        uint32_t Reserved1;
        uint64_t FileId;  // equal to the number in the file name
        uint64_t Reserved2[8];
        uint32_t Checksum;  // of bytes 0 to 87 as stored
        uint32_t Padding;
        void HostToNetwork();
    };

    // In front of every entry's payload.
    struct EntryHeader {
        uint32_t Type;     // JournalEntryType
        uint32_t DataLen;  // payload bytes; may be 0
        uint64_t Reserved1;
        uint32_t Reserved2;
        uint32_t DataChecksum;    // of the payload; 0 for an empty one
        uint32_t HeaderChecksum;  // of bytes 0 to 23 as stored
        uint32_t Padding;         // written as 0, ignored on read
        void HostToNetwork();
    };

    // Payload of JE_BEGIN_RP.
    struct BeginRp {
        uint64_t RpId;
        uint64_t Reserved[4];
        void HostToNetwork();
    };

    // Payload of JE_END_RP, written at every recovery point commit and
    // checkpoint.
    struct EndRp {
        uint64_t RpId;
        uint64_t PrevSeqNum;
        uint64_t SeqNum;
        uint64_t Time;
        uint64_t Interval;
        uint32_t IsCheckPt;  // 1 for a checkpoint, 0 for a final commit
        uint32_t Reserved1;
        uint64_t Reserved2[4];
        void HostToNetwork();
    };

    static constexpr uint32_t FILE_HEADER_SIZE = 96;
    static constexpr uint32_t ENTRY_HEADER_SIZE = 32;
    static constexpr uint32_t FILE_VERSION = 1;
    // The smallest newest file that can end cleanly: a file header and one
    // entry header.
    static constexpr uint32_t MIN_CLEAN_FILE_SIZE = FILE_HEADER_SIZE + ENTRY_HEADER_SIZE;
    // GetFirstFileId and GetLastFileId of a journal without files.
    static constexpr uint64_t NO_FILE_ID = 4294967295ull;

    // ---- Arguments and entries ---------------------------------------------

    // One byte range of a payload.
    struct IoVec {
        void* pBuf;
        uint32_t Len;
    };

    // One entry of a multi-entry append; moved, not copied, into its vector.
    struct Entry {
        Entry(uint32_t type, uint32_t reserveRanges) : Type(type) { IoVecs.reserve(reserveRanges); }
        Entry(Entry&&) = default;
        Entry& operator=(Entry&&) = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        uint32_t Type;
        std::vector<IoVec> IoVecs;   // payload ranges in order
        CJournalPosition JrnlPos;   // receives the entry's position
    };

    // How long collecting finished background flushes may wait.
    enum PPFWaitType { PPF_NO_WAIT = 0, PPF_WAIT_ONE = 1, PPF_WAIT_ALL = 2 };

    struct InitArgs {
        CCounters* pCounters = nullptr;            // the owner's counters; recorded into, never owned
        std::vector<std::string> Dirs;              // the level's directories, already created
        const CRegKeyLookup* pRegKeys = nullptr;    // configuration lookups only; may be null (defaults)
        // Read-only: Open recovers nothing and keeps every file open for
        // reading from the open on, so that a file another process removes
        // afterwards can still be read; every change is refused
        // (RPS_READ_ONLY).
        bool ReadOnly = false;
        // Read-only only: the files come from this source instead of the
        // folders' files (not owned; outlives the journal). Null: local files.
        CJournalFileSource* pSource = nullptr;
        // The end marker of the newest RP (or checkpoint) that the owner
        // knows was committed, if any: everything up to it was durable
        // before the commit, so damage in front of it is no torn tail. Open
        // then never cuts or removes anything at or in front of it, and
        // makes sure that every entry header of its file up to it (and
        // every marker's payload) reads, since appends go behind it:
        // RPS_CORRUPT otherwise, with every file left as it was. Unset
        // ((0, 0)): Open knows nothing committed and cuts behind the last
        // complete EndRp entry it can read.
        CJournalPosition CommittedEnd;
    };

    // One journal file. The open-file table holds raw pointers; shared ones
    // are given back through shared_from_this.
    class JournalFile : public boost::enable_shared_from_this<JournalFile> {
    public:
        JournalFile() = default;
        // Gives up a handle and lock reference still held (a journal destroyed
        // without Close).
        ~JournalFile();
        JournalFile(const JournalFile&) = delete;
        JournalFile& operator=(const JournalFile&) = delete;

        std::string Path;                  // directory joined with "Journal.<id>"
        uint64_t Id = 0;
        CLmFile* pFp = nullptr;            // guarded by the per-file lock; null while closed
        // The logical end: where the next entry goes; entries beyond it do
        // not exist for the journal. Changed under the per-file lock, read
        // lock-free by position queries.
        std::atomic<uint32_t> Size{0};
        uint32_t FilePos = 0;              // guarded by the per-file lock: where the handle's pointer stands
        // Reads using the handle outside the per-file lock (started under it
        // while the file is open and not closing); CloseFile waits for 0.
        std::atomic<uint32_t> ReadsInFlight{0};
        bool bClosing = false;             // guarded by the per-file lock: CloseFile is waiting for the reads
        std::atomic<bool> bCloseRequested{false};  // set when the table chose it for closing
        std::atomic<bool> bOpen{false};    // the handle is open and the header was found valid
        KxCriticalSection* pCs = nullptr;  // guarded by the per-file lock: our reference to it while open
        bool bRemoved = false;             // guarded by the per-file lock: deleted by a truncation
        // Where the device write of appended data was last started; changed
        // by the append-token holder (and by truncations).
        uint32_t WritebackStart = 0;
        bool bFlushPending = false;        // guarded by the journal's m_Monitor
        CStatus FlushStatus;               // guarded by the journal's m_Monitor
        CJournal* pJournal = nullptr;
    };
    typedef boost::shared_ptr<JournalFile> JournalFilePtr;

    CJournal();
    // Leaves the process-wide flush pool (the last journal destroys it).
    // Closes no file: Close must have run.
    ~CJournal();
    CJournal(const CJournal&) = delete;
    CJournal& operator=(const CJournal&) = delete;

    // ---- Lifecycle ----------------------------------------------------------

    // Reads the configuration and joins the process-wide flush pool (the
    // first journal of the process creates it). Always succeeds.
    CStatus Initialize(InitArgs& args);
    // Creates file 1 as the current file of an empty journal.
    CStatus Create();
    // Finds the journal's files in its directories, recovers a dirty journal
    // (cutting it behind its last complete EndRp entry) and makes the newest
    // file current. RPS_NOT_FOUND, unlogged, when no journal file exists. On
    // failure the journal is left without files. Runs before the journal is
    // shared. With InitArgs::CommittedEnd, RPS_CORRUPT (nothing cut) for a
    // journal whose readable entries end in front of it.
    CStatus Open();
    bool IsReadOnly() const { return m_bReadOnly; }
    // Ends the current file with a JE_FILE_END entry, flushes and closes every
    // file. Waits for reads and the append token. RPS_COMPLETED_WITH_ERRORS
    // when a step failed.
    CStatus Close();
    // Gives back every file handle without writing anything: the files stay
    // as they are on disk (a journal that was dirty stays dirty, and the
    // next open recovers it again). For a journal nobody appends to or reads;
    // it is closed afterwards.
    void Abandon() { AbandonFiles(); }
    // Removes every file except the current one and empties the current file
    // back to its header. RPS_COMPLETED_WITH_ERRORS when a step failed.
    CStatus Clear();
    // Removes every file; the directories stay. RPS_COMPLETED_WITH_ERRORS
    // when a step failed.
    CStatus Delete();

    // ---- Appends, reads, flushes --------------------------------------------

    // Appends the entries in order, all into the current file (rolling first
    // when it is full); each entry's position is stored in it. Takes the
    // append token; the caller holds no journal lock. A failed entry is cut
    // off again; entries before it stay.
    CStatus Write(Entry* entries, uint32_t count);
    // Appends one entry; its position goes to *pPos when pPos is not null.
    CStatus Write(uint32_t type, IoVec* ranges, uint32_t count, CJournalPosition* pPos);
    // Reads the entry at the position: its kind into *pType (required), its
    // payload length into *pLen (may be null), and the payload into the
    // buffers in order. RPS_BUFFER_TOO_SMALL (kind and length still given)
    // when the buffers hold less than the payload; RPS_NO_MORE at the end of
    // written data; RPS_CORRUPT on a checksum mismatch. Any number of readers
    // may run beside one appender.
    CStatus Read(const CJournalPosition& pos, uint32_t* pType, uint32_t* pLen, IoVec* buffers, uint32_t count);
    // The same in one read of the header and as many bytes as the buffers
    // hold (one system call where Read makes two), for a caller whose
    // buffers are its own beyond the payload: those bytes are written with
    // what follows the entry in the file.
    CStatus ReadAtOnce(const CJournalPosition& pos, uint32_t* pType, uint32_t* pLen, IoVec* buffers,
                       uint32_t count);
    // The process-wide pool on which gathered reads of the VM stores read
    // side by side ("GatherPool"): it lives while some journal exists, and
    // its threads end after a few idle seconds.
    KxThreadPool* GetReadPool() const { return m_pReadPool; }
    // Most threads of that pool.
    static const uint32_t READ_POOL_THREADS = 32;
    // Makes everything appended so far durable: the current file and every
    // rolled file still awaiting its background flush. Takes the append
    // token.
    CStatus Flush();
    // The position of the entry after the one at pos with the given payload
    // length; moves to the next file at the end of an older file.
    CJournalPosition IncJrnlPos(const CJournalPosition& pos, uint32_t dataLen);
    // Where the next entry will go: (current file id, its size). An unset
    // position when the journal has no current file.
    CJournalPosition GetCurPos();

    // ---- Truncation ---------------------------------------------------------

    // Removes the entry at the position and everything after it; afterwards
    // GetCurPos() is the position. Holds the append token throughout. Callers
    // must not read the range they cut at the same time.
    CStatus TruncateRight(const CJournalPosition& JrnlPos);
    // Removes every file before the position's file; a position at or past
    // the end replaces the current file by a new, empty one with the next id.
    // Callers must not read the range they cut at the same time.
    CStatus TruncateLeft(const CJournalPosition& JrnlPos);
    // True when the position's file exists and an entry header fits at its
    // offset.
    bool IsValid(const CJournalPosition& JrnlPos);

    // ---- Queries ------------------------------------------------------------

    // The sum of the sizes of all files (after a clean open the newest file's
    // old end marker is not counted).
    uint64_t GetSize();
    // Lowest and highest file id, or NO_FILE_ID when there are none.
    uint64_t GetFirstFileId();
    uint64_t GetLastFileId();
    // The last end marker found by recovery and its position (unset when the
    // last open found none or the journal was clean).
    EndRp GetLastEndRp();
    CJournalPosition GetLastEndRpPos();

    uint32_t GetMaxFileSize() const { return m_MaxFileSize; }
    uint32_t GetMaxPendingFlush() const { return m_MaxPendingFlush; }
    uint32_t GetMaxOpenFiles();
    const std::vector<std::string>& GetDirs() const { return m_Dirs; }
    // Path of a file of the journal, or empty when it has no such file.
    std::string GetFilePath(uint64_t id);
    // Ids of the files that hold an open handle, ascending (statistics and
    // tests).
    std::vector<uint64_t> GetOpenFileIds();
    // Number of rolled files whose background flush has not been collected.
    size_t GetPendingFlushCount();
    // The process-wide flush pool, or null when no journal is initialized.
    static KxThreadPool* GetFlushPool();
    // Journal file handles open in the process (every journal, read-only
    // ones included), and the bound "RpStoreMaxOpenFiles" that the first
    // journal of the process read (0: none). Above the bound, journals close
    // their least recently used files that nothing uses; files in use (the
    // current file of each journal, reads and flushes in flight, every file
    // of a read-only journal) stay open, so the count may stay above it.
    static uint64_t GetProcessOpenFileCount();
    static uint64_t GetProcessMaxOpenFiles();

    // ---- Checksum and format helpers (used by the journal and its tests) ---

    // Continues the journal checksum over the bytes.
    static uint32_t Checksum(uint32_t running, const void* bytes, size_t length);
    // Fills a file header for the id in network order, checksum included.
    static void BuildFileHeader(uint64_t id, FileHeader* header);
    // Checks `bytesRead` bytes of a header read from the file with the id:
    // RPS_NO_MORE when short, RPS_CORRUPT on a checksum mismatch, RPS_INVALID
    // for a newer version or another id. Converts the header to host order.
    static CStatus CheckFileHeader(FileHeader* header, uint32_t bytesRead, uint64_t expectedId);
    // Fills an entry header in network order, header checksum included.
    static void BuildEntryHeader(uint32_t type, uint32_t dataLen, uint32_t dataChecksum, EntryHeader* header);
    // "Journal.<id>".
    static std::string GetFileName(uint64_t id);

    // Reads `length` raw bytes of the file with the id at offset, below the
    // size the journal knows (RPS_NO_MORE past it): the copy of a read-only
    // journal's files, which holds them open. RPS_NOT_FOUND for a file the
    // journal does not have.
    CStatus ReadBytes(uint64_t id, uint32_t offset, void* buffer, uint32_t length);
    // Ids and sizes of the journal's files, ascending.
    std::map<uint64_t, uint32_t> GetFileSizes();

private:
    // Files and the open-file table.
    std::string GetNextDir();
    // Creates the file with its header, current and pinned in the tables.
    // With `durable` the header and the file's name are flushed before the
    // file is used: for a file that is the journal's only one (a new journal,
    // or one that replaces every other file), which a crash must not take
    // away, or the next open would find no journal at all.
    CStatus CreateFile(uint64_t id, JournalFilePtr& file, bool durable = false);
    CStatus OpenFile(uint64_t id, JournalFilePtr& file);
    CStatus CloseFile(const JournalFilePtr& file);
    CStatus RemoveFile(const JournalFilePtr& file);
    CStatus GetFile(uint64_t id, JournalFilePtr& file);  // caller holds m_Monitor
    JournalFilePtr InsertOpenFileLocked(const JournalFilePtr& file);  // caller holds m_Monitor; returns the victim
    // Drops a pin; with endRead also the read in flight that BeginRead
    // counted.
    void ReleaseOpenFile(const JournalFilePtr& file, LruLocation location, bool endRead = false);
    void RemoveOpenFile(const JournalFilePtr& file);
    void RemoveOpenFileLocked(const JournalFilePtr& file);  // caller holds m_Monitor
    JournalFilePtr PickVictimLocked();                     // caller holds m_Monitor
    // The process-wide bound: journals open for writing are registered;
    // TrimOpenFiles closes idle files of any of them, least recently used
    // first per journal and the journals in turn, while the process holds
    // more than the bound. The caller holds no journal lock.
    void RegisterForTrim();
    void UnregisterForTrim();
    void TrimOpenFiles();
    void TrimOpenFilesLocked(uint64_t bound);  // caller holds s_csJournals, not m_Monitor
    // Closes up to `count` of this journal's open files that nothing uses,
    // least recently used first; the number closed. Takes m_Monitor.
    size_t CloseIdleFiles(size_t count);
    void CloseVictim(const JournalFilePtr& victim);        // caller holds no per-file lock

    // File-level transfers, each under the file's per-file lock.
    // Appends the ranges back to back at offset, which must be the file's
    // size (the journal only appends), with one positional write.
    CStatus WriteFile(const JournalFilePtr& file, uint32_t offset, const IoVec* ranges, uint32_t count);
    CStatus WriteRanges(const JournalFilePtr& file, uint32_t offset, const IoVec* ranges, uint32_t count);
    // Entry reads: BeginRead (under the per-file lock) counts a read in
    // flight and hands out the handle and the file's size; ReadFile then
    // reads `length` bytes at offset into the buffers positionally, without
    // the lock (RPS_NO_MORE when short of the size); ReleaseOpenFile with
    // endRead ends the read.
    CStatus BeginRead(const JournalFilePtr& file, CLmFile** ppHandle, uint32_t* pSize);
    // Read and ReadAtOnce.
    CStatus ReadEntry(const CJournalPosition& pos, uint32_t* pType, uint32_t* pLen, IoVec* buffers, uint32_t count,
                      bool atOnce);
    CStatus ReadFile(const JournalFilePtr& file, CLmFile* pHandle, uint32_t size, uint32_t offset, const IoVec* buffers,
                     uint32_t count, uint32_t length, bool counted = true);
    CStatus TruncateFile(const JournalFilePtr& file, uint32_t size);

    // An entry whose header (checksums included) is built and that waits to
    // be appended; its position goes to *pPos when pPos is not null.
    struct PreparedEntry {
        EntryHeader Header;
        const IoVec* pRanges = nullptr;
        uint32_t Count = 0;
        uint32_t DataLen = 0;
        uint32_t Type = 0;
        CJournalPosition* pPos = nullptr;
    };
    // Entries and ranges of one append that need no heap allocation.
    static constexpr uint32_t MAX_LOCAL_ENTRIES = 32;
    static constexpr uint32_t MAX_LOCAL_RANGES = 128;
    // The device write of appended data is started once this much is
    // appended to the current file since the last start.
    static constexpr uint32_t WRITEBACK_BYTES = 8u << 20;
    // Builds the header over the payload ranges. Needs no lock: it runs
    // before the append token is taken. RPS_INVALID for a payload that no
    // journal file can hold.
    CStatus PrepareEntry(uint32_t type, const IoVec* ranges, uint32_t count, CJournalPosition* pPos,
                         PreparedEntry* pEntry);

    // Appends and flushes; the caller holds the append token.
    CStatus CommitAndCreateNewFile();
    CStatus WriteInternal(uint32_t type, const IoVec* ranges, uint32_t count, CJournalPosition* pPos);
    // Appends the prepared entries back to back to the current file with one
    // write, storing each entry's position; a failure cuts them all again.
    CStatus AppendPrepared(PreparedEntry* entries, uint32_t count);
    // Starts the device write of the current file's appended data once
    // WRITEBACK_BYTES have gathered since the last start.
    void StartWriteback(const JournalFilePtr& file);
    CStatus FlushInternal();
    void StartFlush(const JournalFilePtr& file);
    CStatus ProcessPendingFlushes(PPFWaitType waitType);
    static void FlushThreadStatic(void* file);
    void FlushThread(JournalFile* file);
    void AcquireAppendToken();
    void ReleaseAppendToken();
    // Waits on m_Monitor (held) until the file's background flush ended.
    void WaitForFlushLocked(const JournalFilePtr& file);
    // Takes the file off the pending list (token held, m_Monitor held).
    bool RemovePendingLocked(const JournalFilePtr& file);

    // Opening and recovery.
    CStatus GatherFiles();
    // Open of a read-only journal: the files found, each opened for reading
    // and pinned for the journal's life; a file whose header does not check
    // is left out (the tail a writer is making, or one it lost).
    CStatus OpenReadOnly();
    // The same through m_pSource: the files it lists, their headers read and
    // checked through it.
    CStatus OpenFromSource();
    // The refusal of a change of a read-only journal, logged.
    CStatus RefuseReadOnly(const char* function) const;
    CStatus IsDirty(bool* dirty);
    CStatus Recover();
    // Writes a new header over the journal's only file, whose header is torn
    // (the file is cut to nothing first), and flushes it: the file keeps its
    // name and id, so that no instant leaves the journal without a file.
    CStatus RewriteTornFile(const JournalFilePtr& file);
    // Scans the file's entries from the first; *pFound when it holds an
    // EndRp, the last of which becomes m_LastEndRp. The scan's status: a
    // torn read (RPS_CORRUPT, RPS_NO_MORE) where the entries end.
    CStatus ScanForEndRp(uint64_t id, bool* pFound);
    // Removes the files past a missing one when none of them holds an EndRp
    // (a power loss took the name of a file never flushed); RPS_FAILED, with
    // nothing removed past that point, when one does.
    CStatus DropFilesPastHole(uint64_t missing);
    CStatus CheckEndMarker(uint64_t id);
    // The refusal of a recovery that would cut or remove entries at or in
    // front of m_CommittedEnd, logged: RPS_CORRUPT with the reason.
    CStatus RefuseCommittedCut(const char* reason, uint64_t id, uint32_t offset);
    // Walks the entries of m_CommittedEnd's file from the first up to it:
    // every header must read, and the payload of every marker entry (what
    // recovery reads); RPS_CORRUPT naming the first that does not. Reads the
    // file in order, CHECK_PIECE_SIZE bytes at a time.
    CStatus CheckCommittedEntries();
    static constexpr uint32_t CHECK_PIECE_SIZE = 1u << 20;
    void AbandonFiles();

    uint64_t LookupNumber(const char* name, uint64_t defaultValue) const;
    void CounterStart(CCounter& counter)
    {
        if (m_pCounters)
            m_pCounters->Start(counter);
    }
    void CounterStop(CCounters::CounterId id, CCounter& counter, uint64_t bytes = 0)
    {
        if (m_pCounters)
            m_pCounters->Stop(id, counter, bytes);
    }

    JournalFilePtr m_pCurJf;  // changed by the append-token holder under m_Monitor
    CLogger* m_pLogger;
    uint32_t m_MaxPendingFlush = 32;
    uint32_t m_MaxFileSize = 64u * 1048576u;
    std::vector<std::string> m_Dirs;
    uint32_t m_NextDir = 0;  // guarded by m_Monitor
    KxMonitor m_Monitor;
    uint32_t m_Appenders = 0;  // guarded by m_Monitor; 0 or 1: the append token
    uint32_t m_Readers = 0;    // guarded by m_Monitor
    EndRp m_LastEndRp;                // set by Open (before the journal is shared)
    CJournalPosition m_LastEndRpPos;  // set by Open
    std::map<uint64_t, JournalFilePtr> m_Files;      // guarded by m_Monitor
    CLruCache<uint64_t, JournalFile*> m_OpenFiles;   // guarded by m_Monitor
    // Rolled files whose background flush was started and not yet collected,
    // oldest first; touched only by the append-token holder (under m_Monitor
    // where the flush threads' hand-over is involved).
    std::list<JournalFilePtr> m_lstPendingFlushFiles;
    KxThreadPool* m_pFlushPool = nullptr;
    KxThreadPool* m_pReadPool = nullptr;  // s_pReadPool while this journal counts in s_FlushPoolRefCnt
    CCounters* m_pCounters = nullptr;
    const CRegKeyLookup* m_pRegKeys = nullptr;
    bool m_bReadOnly = false;  // set by Initialize
    CJournalFileSource* m_pSource = nullptr;  // set by Initialize; null: the files are local
    CJournalPosition m_CommittedEnd;  // set by Initialize; (0, 0) when unknown

    bool m_bRegisteredForTrim = false;  // set by Initialize

    static std::atomic<int64_t> s_OpenHandles;    // journal file handles open in the process
    static std::atomic<uint64_t> s_MaxOpenFiles;  // "RpStoreMaxOpenFiles"; 0: no bound
    static std::atomic<uint64_t> s_Unpins;        // files given back by their users so far
    static uint64_t s_UnpinsAtFutileTrim;         // guarded by s_csJournals
    static size_t s_TrimCursor;                   // guarded by s_csJournals
    static std::vector<CJournal*> s_Journals;     // guarded by s_csJournals
    static KxCriticalSection s_csJournals;
    static KxThreadPool* s_pFlushPool;       // guarded by s_csFlushPool
    static KxThreadPool* s_pReadPool;        // guarded by s_csFlushPool; made and destroyed with s_pFlushPool
    static int32_t s_FlushPoolRefCnt;        // guarded by s_csFlushPool
    static KxCriticalSection s_csFlushPool;
};

static_assert(sizeof(CJournal::FileHeader) == 96, "journal file header is 96 bytes");
static_assert(sizeof(CJournal::EntryHeader) == 32, "journal entry header is 32 bytes");
static_assert(sizeof(CJournal::BeginRp) == 40, "BeginRp payload is 40 bytes");
static_assert(sizeof(CJournal::EndRp) == 80, "EndRp payload is 80 bytes");
