/*
 * Wraps Linux file calls for reading, writing, syncing, locking and deleting files, and for
 * directories, disk space and paths, turning a failed call into a CLmError that names the
 * operation and the path. CLmFile asks the fault injector before most system calls, then runs a
 * change either directly or, while tracking is on, through the crash simulator, which records how
 * to undo it until a sync makes it durable. File data, file names and removals become durable
 * separately, so Flush and Delete also sync the parent directory. Injector, simulator and space
 * reserves each keep process-wide state under a mutex of their own.
 */
#include "ZOZ/Platform/LmFile.h"

#include "ZOZ/Platform/KxConfig.h"
#include "ZOZ/Platform/KxDebugLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <ftw.h>
#include <climits>
#include <mutex>
#include <random>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Fault injection

namespace {

// One armed rule of the injector. Skip is used up before Remaining starts to count, so a rule
// first lets calls through and then fails them.
struct ArmedFault {
    LmFileOp Op;
    int Err;
    uint32_t Skip;       // matching calls still to let through
    uint32_t Remaining;  // failures still to give; 0 = unlimited
    bool Unlimited;
    // Matched as a plain substring of the path; an empty filter matches every path.
    std::string PathFilter;
    // Must equal the databaseFile argument of Check, so a rule for one kind of file does not touch
    // the other.
    bool DatabaseFiles;
};

// Guards the rules and both counter arrays together, so that a call is counted and matched in one
// step.
std::mutex g_FaultMutex;
std::vector<ArmedFault> g_Faults;  // guarded by g_FaultMutex
uint64_t g_Fired[LMFOP_COUNT];     // guarded by g_FaultMutex
uint64_t g_Calls[LMFOP_COUNT];     // guarded by g_FaultMutex

// The operation doubles as the function name of the code location, and the line is 0, because the
// helper does not know its caller's line.
CLmError FileError(int err, const char* operation, const std::string& path)
{
    return TzErrorUtil::ErrorErrno(TzCodeLocation(__FILE__, operation, 0), err, operation, path);
}

}  // namespace

// Read outside the mutex by LM_INJECT, so that a process without armed faults takes no lock on
// file calls.
std::atomic<bool> CLmFaultInjector::s_Armed{false};

// The occurrence counts from 1, and 0 means the same as 1. With occurrence 3 and count 2, Skip
// starts at 2 and Remaining at 2: matching calls 1 and 2 pass, 3 and 4 fail, and the rule is then
// gone. A count of 0 fails each matching call from the occurrence on, until DisarmAll.
void CLmFaultInjector::Arm(LmFileOp op, int err, uint32_t occurrence, uint32_t count, const std::string& pathFilter,
                           bool databaseFiles)
{
    std::lock_guard<std::mutex> lock(g_FaultMutex);
    g_Faults.push_back(
        ArmedFault{op, err, occurrence == 0 ? 0 : occurrence - 1, count, count == 0, pathFilter, databaseFiles});
    // Set after the rule is in the list. It stays set when the last rule is used up, so calls go
    // on being counted until DisarmAll.
    s_Armed.store(true);
}

// Also zeroes both counters, so read Fired and Calls before disarming.
void CLmFaultInjector::DisarmAll()
{
    std::lock_guard<std::mutex> lock(g_FaultMutex);
    g_Faults.clear();
    for (int i = 0; i < LMFOP_COUNT; ++i) {
        g_Fired[i] = 0;
        g_Calls[i] = 0;
    }
    s_Armed.store(false);
}

uint64_t CLmFaultInjector::Fired(LmFileOp op)
{
    std::lock_guard<std::mutex> lock(g_FaultMutex);
    return g_Fired[op];
}

// Counts what reached Check with databaseFile false, which CLmFile's calls do only while the
// injector is armed.
uint64_t CLmFaultInjector::Calls(LmFileOp op)
{
    std::lock_guard<std::mutex> lock(g_FaultMutex);
    return g_Calls[op];
}

// Returns the errno to fail with, or 0 to go ahead. The first matching rule with no skips left
// decides; rules after it in the list are not looked at and keep their Skip for a later call.
int CLmFaultInjector::Check(LmFileOp op, const std::string& path, bool databaseFile)
{
    std::lock_guard<std::mutex> lock(g_FaultMutex);
    if (!databaseFile)
        ++g_Calls[op];
    for (auto it = g_Faults.begin(); it != g_Faults.end(); ++it) {
        if (it->Op != op || (!it->PathFilter.empty() && path.find(it->PathFilter) == std::string::npos))
            continue;
        if (it->DatabaseFiles != databaseFile)
            continue;
        // Goes on to the next rule instead of returning, so one call can count down the skips of
        // several rules and still fail by a later one.
        if (it->Skip > 0) {
            --it->Skip;
            continue;
        }
        int err = it->Err;
        ++g_Fired[op];
        // The erase invalidates the iterator and the rule, which is why the errno was copied first
        // and the loop ends here.
        if (!it->Unlimited && --it->Remaining == 0)
            g_Faults.erase(it);
        return err;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Crash simulation

namespace {

// The unit in which a torn write is kept or lost when a crash is simulated.
const uint64_t kSimSector = 512;

// One change of a file since its last sync, with what undoes it.
struct PendingChange {
    // Decides how Offset is read. For a truncation New stays empty, and undoing it means growing
    // the file again and putting Old back.
    bool bTruncate = false;
    uint64_t Offset = 0;      // where the write starts, or the length cut to
    uint64_t SizeBefore = 0;  // the file's size before the change
    // Shorter than New where a write ran past the end: 100 bytes written at 950 of a 1000-byte
    // file give an Old of 50 bytes and a New of 100.
    std::string Old;          // bytes the write replaced, or the truncation cut off
    std::string New;          // bytes written
};

// What is known of one path since tracking began. Pending is in the order the changes were made,
// oldest first; both the undo and the sync bookkeeping depend on that order.
struct TrackedFile {
    uint64_t Serial = 0;       // tells a file from a later one of the same name
    bool bNameDurable = true;  // a file found in place counts as durable
    std::vector<PendingChange> Pending;
};

// A file removed without a directory sync since: the removal may be undone.
struct Ghost {
    // Also the path under which the file is created again if the removal turns out lost.
    std::string Path;
    std::string Content;  // the file's bytes when it was removed
    TrackedFile State;
};

std::mutex g_CrashMutex;
std::map<std::string, TrackedFile> g_Files;  // guarded by g_CrashMutex
std::vector<Ghost> g_Ghosts;                 // guarded by g_CrashMutex
uint64_t g_FileSerial = 0;                   // guarded by g_CrashMutex
// Atomic because SetSeed stores it without taking g_CrashMutex.
std::atomic<uint64_t> g_PowerCutSeed{0};

// Leaves *pSize alone on failure; callers preset it to 0, so a missing file counts as empty.
bool FileSize(const std::string& path, uint64_t* pSize)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return false;
    *pSize = static_cast<uint64_t>(info.st_size);
    return true;
}

// Returns fewer bytes than asked for at the end of the file or after a read error, and an empty
// string if the file cannot be opened. It opens the path itself, so it also works for files whose
// own descriptor is write-only.
std::string ReadRange(const std::string& path, uint64_t offset, uint64_t length)
{
    std::string bytes;
    if (length == 0)
        return bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    bytes.resize(length);
    uint64_t total = 0;
    while (total < length) {
        ssize_t n = ::pread(fd, &bytes[total], length - total, static_cast<off_t>(offset + total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    // Drops the zero bytes that resize put in place of what could not be read.
    bytes.resize(total);
    return bytes;
}

// The simulation's own writes; a failure leaves the file as it is, which
// the test then sees.
void WriteRange(int fd, uint64_t offset, const char* bytes, uint64_t length)
{
    uint64_t total = 0;
    while (total < length) {
        ssize_t n = ::pwrite(fd, bytes + total, length - total, static_cast<off_t>(offset + total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        total += static_cast<uint64_t>(n);
    }
}

// Also grows a file, filling with zeros. ApplyToFile needs this to undo a truncation: the old
// length comes back first, then the old bytes.
void CutTo(int fd, uint64_t length)
{
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        // Left as it is: the test sees the file unchanged.
    }
}

// The caller holds g_CrashMutex and keeps the reference only while it does. An unknown path gets a
// new Serial and counts as durable; TrackOpen clears that mark for a file it saw being created.
TrackedFile& StateOf(const std::string& path)
{
    auto it = g_Files.find(path);
    if (it == g_Files.end()) {
        TrackedFile state;
        state.Serial = ++g_FileSerial;
        it = g_Files.emplace(path, state).first;
    }
    return it->second;
}

// Brings one file to a state a power loss may leave: the changes since its
// last sync undone, newest first, and then (seeded) some of them made again.
void ApplyToFile(const std::string& path, const TrackedFile& state, std::mt19937_64* pRandom)
{
    if (state.Pending.empty())
        return;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    // Each record describes the file as the change before it left it, so only the reverse order
    // fits. Say a 10-byte file gets 4 bytes appended and is then cut to 12: undoing the cut
    // restores length 14 and the 2 bytes at 12, then undoing the append cuts back to 10.
    for (auto it = state.Pending.rbegin(); it != state.Pending.rend(); ++it) {
        // The file's size now is its size right after this change.
        CutTo(fd, it->SizeBefore);
        WriteRange(fd, it->Offset, it->Old.data(), it->Old.size());
    }
    if (pRandom != nullptr) {
        std::mt19937_64& random = *pRandom;
        // Oldest first, so that where two kept writes overlap the later one wins, as it did
        // originally.
        for (const PendingChange& change : state.Pending) {
            if (change.bTruncate) {
                // A truncation has no torn form: it is made again or it is not.
                if (random() % 2 == 0)
                    CutTo(fd, change.Offset);
                continue;
            }
            // Lost whole, kept whole, or torn: each sector on its own.
            uint64_t how = random() % 4;
            // 0 loses the write, 1 keeps it whole, and 2 or 3 draw for each sector, so half of the
            // writes are candidates for tearing.
            if (how == 0)
                continue;
            uint64_t end = change.Offset + change.New.size();
            for (uint64_t from = change.Offset; from < end;) {
                // Pieces end at sector boundaries of the file, not of the write. For a write over
                // 700 to 1100, 700 / 512 is 1, so the first piece ends at 1024 and the second
                // covers 1024 to 1100.
                uint64_t to = std::min(end, (from / kSimSector + 1) * kSimSector);
                if (how == 1 || random() % 2 == 0)
                    WriteRange(fd, from, change.New.data() + (from - change.Offset), to - from);
                from = to;
            }
        }
    }
    ::close(fd);
}

// The simulated power loss; the caller holds g_CrashMutex.
void ApplyLocked(uint64_t seed)
{
    std::mt19937_64 random(seed);
    // Seed 0 means no chance at all: whatever was not synced is lost. Other seeds give a
    // repeatable mix of lost and kept changes.
    std::mt19937_64* pRandom = seed == 0 ? nullptr : &random;
    auto lost = [&]() { return pRandom == nullptr || random() % 2 == 0; };
    // Removals never made durable come back, each with the bytes its file
    // held at its last sync; such a name wins over a newer file of that name,
    // whose own name cannot be durable (a directory sync would have made the
    // removal durable too).
    for (Ghost& ghost : g_Ghosts) {
        if (!lost())
            continue;
        // O_TRUNC matters where a newer file has taken the name: its bytes must not show behind
        // the restored content.
        int fd = ::open(ghost.Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        WriteRange(fd, 0, ghost.Content.data(), ghost.Content.size());
        ::close(fd);
        ghost.State.bNameDurable = true;
        // The restored file holds its bytes as of the removal. Putting its state back lets the
        // loop below also undo what was not synced by then, so this loop has to run first.
        g_Files[ghost.Path] = ghost.State;
    }
    // The map is ordered by path, so the same history and seed draw the same numbers for the same
    // files.
    for (const auto& item : g_Files) {
        if (!CLmPath::Exists(item.first))
            continue;
        // A file created without a directory sync may vanish with its content, synced or not. If
        // its name is kept, the unsynced changes are still dealt with below.
        if (!item.second.bNameDurable && lost()) {
            ::unlink(item.first.c_str());
            continue;
        }
        ApplyToFile(item.first, item.second, pRandom);
    }
    // What is on disk now is the new durable state, so the old records no longer apply.
    g_Files.clear();
    g_Ghosts.clear();
}

}  // namespace

std::atomic<bool> CLmCrashSimulator::s_Tracking{false};

// Starts from empty records: the files as they stand count as durable, and only later changes can
// be lost.
void CLmCrashSimulator::Enable()
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    g_Files.clear();
    g_Ghosts.clear();
    s_Tracking.store(true);
}

void CLmCrashSimulator::Disable()
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    g_Files.clear();
    g_Ghosts.clear();
    s_Tracking.store(false);
}

void CLmCrashSimulator::SimulateCrash() { SimulateCrash(0); }

// Turns tracking off first, so the files can be opened and checked afterwards without being
// recorded. Another round needs Enable again.
void CLmCrashSimulator::SimulateCrash(uint64_t seed)
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    s_Tracking.store(false);
    ApplyLocked(seed);
}

void CLmCrashSimulator::SetSeed(uint64_t seed) { g_PowerCutSeed.store(seed); }

// Uses the seed from SetSeed, or 0 if none was set. Tracking stays on, which is what leads later
// changes into the locked mutex.
void CLmCrashSimulator::PowerCut()
{
    // Never unlocked: every thread that changes a tracked file from here on
    // waits for good, and the process ends with the files as the loss left
    // them.
    g_CrashMutex.lock();
    ApplyLocked(g_PowerCutSeed.load());
}

// Runs the open under the mutex, so that no other tracked change comes between looking at the file
// and opening it. Returns what op returns, 0 for success.
int CLmCrashSimulator::TrackOpen(const std::string& path, bool truncate, const std::function<int()>& op)
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    uint64_t sizeBefore = 0;
    bool existed = FileSize(path, &sizeBefore);
    std::string old;
    // The old bytes must be read before op, since the open itself throws them away.
    if (existed && truncate)
        old = ReadRange(path, 0, sizeBefore);
    int err = op();
    if (err != 0)
        return err;
    if (!existed) {
        g_Files.erase(path);  // a name created now: a new file, whatever was known of the name
        StateOf(path).bNameDurable = false;
    } else {
        // Gives even an unchanged file its entry. Its name counts as durable because it was there
        // before the open.
        TrackedFile& state = StateOf(path);
        // Offset keeps its 0, the length the file was cut to. Truncating an empty file changes
        // nothing and needs no record.
        if (truncate && sizeBefore > 0) {
            PendingChange change;
            change.bTruncate = true;
            change.SizeBefore = sizeBefore;
            change.Old = std::move(old);
            state.Pending.push_back(std::move(change));
        }
    }
    return 0;
}

// Returns op's error, but records whatever op reports as written, since a write that failed
// halfway has still changed the file. A readOld, if given, supplies the replaced bytes in place of
// ReadRange.
int CLmCrashSimulator::TrackWrite(const std::string& path, uint64_t offset, const struct iovec* ranges,
                                  uint32_t count, const std::function<int(uint64_t* pDone)>& op,
                                  const ReadFn& readOld)
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    uint64_t sizeBefore = 0;
    FileSize(path, &sizeBefore);  // a missing file is one of size 0
    uint64_t length = 0;
    for (uint32_t i = 0; i < count; ++i)
        length += ranges[i].iov_len;
    PendingChange change;
    change.Offset = offset;
    change.SizeBefore = sizeBefore;
    // Only the part inside the old file has bytes to save: 200 bytes at offset 900 of a 1000-byte
    // file replace min(200, 100) = 100.
    if (offset < sizeBefore)
        change.Old = readOld ? readOld(offset, std::min(length, sizeBefore - offset))
                             : ReadRange(path, offset, std::min(length, sizeBefore - offset));
    uint64_t done = 0;
    int err = op(&done);
    // Nothing reached the file, so there is nothing to undo.
    if (done == 0)
        return err;
    change.New.reserve(done);
    // Collects just the first done bytes across the ranges: with two ranges of 100 and 150 done,
    // it takes 100 and then 50.
    for (uint32_t i = 0; i < count && change.New.size() < done; ++i) {
        uint64_t take = std::min<uint64_t>(ranges[i].iov_len, done - change.New.size());
        change.New.append(static_cast<const char*>(ranges[i].iov_base), take);
    }
    // After a short write, the bytes beyond done are still the file's own and were not replaced.
    if (change.Old.size() > done)
        change.Old.resize(done);
    StateOf(path).Pending.push_back(std::move(change));
    return err;
}

// Growing a file is recorded too, with an empty Old: the undo then just cuts back to the size
// before.
int CLmCrashSimulator::TrackTruncate(const std::string& path, uint64_t length, const std::function<int()>& op,
                                     const ReadFn& readOld)
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    uint64_t sizeBefore = 0;
    FileSize(path, &sizeBefore);
    PendingChange change;
    change.bTruncate = true;
    change.Offset = length;
    change.SizeBefore = sizeBefore;
    if (sizeBefore > length)
        change.Old = readOld ? readOld(length, sizeBefore - length) : ReadRange(path, length, sizeBefore - length);
    int err = op();
    // A failed truncation is taken to have left the file as it was, so it leaves no record.
    if (err == 0)
        StateOf(path).Pending.push_back(std::move(change));
    return err;
}

// The lock must be free while op runs for one more reason: Flush's op may call SyncDirectory,
// which takes the same non-recursive mutex in OnSyncDirectory and would hang.
int CLmCrashSimulator::TrackSync(const std::string& path, const std::function<int()>& op)
{
    uint64_t serial = 0;
    size_t synced = 0;
    {
        std::lock_guard<std::mutex> lock(g_CrashMutex);
        TrackedFile& state = StateOf(path);
        serial = state.Serial;
        // New changes are appended, so those made before the sync are the first ones in the list
        // and a count is enough to name them.
        synced = state.Pending.size();
    }
    // The sync runs without the lock: what others write meanwhile is not
    // taken as durable, only what was written before it began.
    int err = op();
    // After a failed sync the changes stay pending and can still be lost.
    if (err != 0)
        return err;
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    // Looked up afresh because the entry may have been erased while the lock was free. A file
    // deleted and created again under the name has another Serial, and its changes are not covered
    // by this sync.
    auto it = g_Files.find(path);
    if (it == g_Files.end() || it->second.Serial != serial)
        return 0;  // removed or replaced meanwhile
    std::vector<PendingChange>& pending = it->second.Pending;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(synced, pending.size())));
    return 0;
}

// With durable true the removal counts as final and leaves no ghost. Otherwise it can come undone
// until the parent directory is synced.
int CLmCrashSimulator::TrackDelete(const std::string& path, bool durable, const std::function<int()>& op)
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    std::string content;
    uint64_t size = 0;
    // Read before op, because afterwards no name leads to the bytes.
    if (!durable && FileSize(path, &size))
        content = ReadRange(path, 0, size);
    int err = op();
    if (err != 0)
        return err;
    auto it = g_Files.find(path);
    TrackedFile state;
    // A file not seen before keeps the default state, durable and with nothing pending, so it too
    // can come back.
    if (it != g_Files.end()) {
        state = it->second;
        g_Files.erase(it);
    }
    if (!durable) {
        if (state.bNameDurable) {
            Ghost ghost;
            ghost.Path = path;
            ghost.Content = std::move(content);
            ghost.State = std::move(state);
            g_Ghosts.push_back(std::move(ghost));
        }
        // A name that was never durable goes with the removal either way.
    }
    return 0;
}

// Called after a directory sync succeeded: names created there become durable and removals final.
// Directories are compared as text, so the caller must spell the directory as CLmPath::Parent does
// for its files.
void CLmCrashSimulator::OnSyncDirectory(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    for (auto& item : g_Files) {
        if (CLmPath::Parent(item.first) == directory)
            item.second.bNameDurable = true;
    }
    g_Ghosts.erase(std::remove_if(g_Ghosts.begin(), g_Ghosts.end(),
                                  [&](const Ghost& ghost) { return CLmPath::Parent(ghost.Path) == directory; }),
                   g_Ghosts.end());
}

// One predictable branch on the hot path: the injector is consulted only
// while a test has armed it.
#define LM_INJECT(op, path) (CLmFaultInjector::Armed() ? CLmFaultInjector::Check((op), (path)) : 0)

// ---------------------------------------------------------------------------
// CLmFile

const int CLmFile::OPEN_READ_ONLY = O_RDONLY;
// These are the open(2) flags themselves, so Open can pass them on and test them against O_CREAT
// and the like.
const int CLmFile::OPEN_READ_WRITE = O_RDWR;
const int CLmFile::OPEN_CREATE = O_CREAT;
const int CLmFile::OPEN_TRUNCATE = O_TRUNC;

// Drops the result of the close; a caller that wants to know of a failure calls Close first.
CLmFile::~CLmFile()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

// An object holds one file at a time: a second Open without Close gives EBUSY. The members are set
// only once everything has succeeded, so a failed Open leaves the object closed.
CLmError CLmFile::Open(const CLmString& path, int flags, int mode)
{
    if (m_Fd >= 0)
        return FileError(EBUSY, "open", path);
    // An injected fault returns before the system call, so the file is neither created nor
    // truncated.
    if (int err = LM_INJECT(LMFOP_OPEN, path))
        return FileError(err, "open", path);
    bool created = false;
    bool regular = true;
    int fd = -1;
    auto open = [&]() -> int {
        // Tries an exclusive create first, without O_TRUNC, as a new file is empty anyway. If the
        // file is already there, the second open below takes it without O_CREAT and applies the
        // truncation.
        if (flags & O_CREAT) {
            // Find out whether this call creates the file: only then does its
            // directory entry need a sync.
            fd = ::open(path.c_str(), (flags | O_EXCL | O_CLOEXEC) & ~O_TRUNC, mode);
            if (fd >= 0) {
                created = true;
            } else if (errno != EEXIST || (flags & O_EXCL)) {
                // EEXIST is the answer only if the caller asked for an exclusive create; otherwise
                // it leads on to opening the existing file.
                return errno;
            }
        }
        if (fd < 0) {
            // Without waiting: a FIFO or a device put where a file is expected
            // would block the open (or every read after it) for good. Only
            // regular files are files here; O_NONBLOCK changes nothing for
            // them and is taken off again.
            fd = ::open(path.c_str(), (flags & ~O_CREAT) | O_CLOEXEC | O_NONBLOCK, mode);
            if (fd < 0)
                return errno;
            struct stat info;
            int err = 0;
            if (::fstat(fd, &info) != 0) {
                err = errno;
            } else if (!S_ISREG(info.st_mode)) {
                err = EINVAL;
                regular = false;
            } else {
                // Reads the flags back so that only O_NONBLOCK is cleared and the others stay.
                const int fileFlags = ::fcntl(fd, F_GETFL);
                if (fileFlags < 0 || ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) != 0)
                    err = errno;
            }
            if (err != 0) {
                ::close(fd);
                // Marks the descriptor as gone, so that its number is not kept after the close.
                fd = -1;
                return err;
            }
        }
        return 0;
    };
    int err = CLmCrashSimulator::Tracking() ? CLmCrashSimulator::TrackOpen(path, (flags & O_TRUNC) != 0, open) : open();
    // Checked before the general error, so that the EINVAL made up above comes with a text that
    // explains it.
    if (!regular)
        return FileError(err, "open (not a regular file)", path);
    if (err != 0)
        return FileError(err, "open", path);
    m_Fd = fd;
    m_Path = path;
    m_bCreated = created;
    // Together with m_bCreated this makes the first Flush sync the directory as well.
    m_bDirSynced = false;
    return CLmError::Success();
}

// Reads on until the buffer is full or the file ends, so success with *done below length means the
// end was reached. On an error *done stays 0, even if some bytes had already arrived.
CLmError CLmFile::Read(void* buffer, uint32_t length, uint32_t* done)
{
    if (done)
        *done = 0;
    if (int err = LM_INJECT(LMFOP_READ, m_Path))
        return FileError(err, "read", m_Path);
    uint32_t total = 0;
    while (total < length) {
        ssize_t n = ::read(m_Fd, static_cast<char*>(buffer) + total, length - total);
        if (n < 0) {
            // A signal came in before any byte was read; the same read is simply tried again.
            if (errno == EINTR)
                continue;
            return FileError(errno, "read", m_Path);
        }
        if (n == 0)
            break;
        total += static_cast<uint32_t>(n);
    }
    if (done)
        *done = total;
    return CLmError::Success();
}

// Like Read, but at a given offset and without using or moving the file position.
CLmError CLmFile::ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done)
{
    if (done)
        *done = 0;
    if (int err = LM_INJECT(LMFOP_READ, m_Path))
        return FileError(err, "read", m_Path);
    uint32_t total = 0;
    while (total < length) {
        ssize_t n = ::pread(m_Fd, static_cast<char*>(buffer) + total, length - total, offset + total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return FileError(errno, "read", m_Path);
        }
        if (n == 0)
            break;
        total += static_cast<uint32_t>(n);
    }
    if (done)
        *done = total;
    return CLmError::Success();
}

// Fills the ranges in order from one stretch of the file. Unlike Read, it reports in *done what
// arrived before an error.
CLmError CLmFile::ReadVAt(uint64_t offset, const struct iovec* ranges, uint32_t count, uint64_t* done)
{
    if (done)
        *done = 0;
    if (int err = LM_INJECT(LMFOP_READ, m_Path))
        return FileError(err, "read", m_Path);
    // Copy of the range list that the loop below can advance after a
    // partial read.
    struct iovec local[16];
    // Used only for more than 16 ranges; shorter lists avoid the allocation.
    std::vector<struct iovec> heap;
    struct iovec* pending = local;
    if (count > sizeof(local) / sizeof(local[0])) {
        heap.assign(ranges, ranges + count);
        pending = heap.data();
    } else {
        for (uint32_t i = 0; i < count; ++i)
            local[i] = ranges[i];
    }
    uint32_t first = 0;
    uint64_t total = 0;
    while (first < count) {
        // The system refuses more than IOV_MAX ranges in a call, so longer lists go in several.
        int batch = static_cast<int>(std::min<uint32_t>(count - first, IOV_MAX));
        ssize_t n = ::preadv(m_Fd, pending + first, batch, static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (done)
                *done = total;
            return FileError(errno, "read", m_Path);
        }
        if (n == 0)
            break;  // the end of the file
        total += static_cast<uint64_t>(n);
        size_t advanced = static_cast<size_t>(n);
        // Steps over the ranges that were filled and shortens the one that was cut into. With
        // ranges of 100, 50 and 50 and n = 120, the first is done, and the second continues 20
        // bytes in with 30 left. The >= also passes over empty ranges.
        while (first < count && advanced >= pending[first].iov_len) {
            advanced -= pending[first].iov_len;
            ++first;
        }
        if (first < count && advanced > 0) {
            pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + advanced;
            pending[first].iov_len -= advanced;
        }
    }
    if (done)
        *done = total;
    return CLmError::Success();
}

// Writes at the file position and repeats partial writes until the limit is reached. *done is set
// on failure as well, to what was written before it.
CLmError CLmFile::Write(const void* buffer, uint32_t length, uint32_t* done)
{
    if (done)
        *done = 0;
    uint32_t limit = length;
    if (CLmFaultInjector::Armed()) {
        if (int err = CLmFaultInjector::Check(LMFOP_WRITE, m_Path))
            return FileError(err, "write", m_Path);
        // Writes the first half and still returns success, so only a *done below length shows it.
        // A length of 7 gives a limit of 3.
        if (CLmFaultInjector::Check(LMFOP_SHORT_WRITE, m_Path))
            limit = length / 2;
    }
    uint32_t total = 0;
    // Kept as a function so the simulator can run it between saving the old bytes and recording
    // the new ones. It reports its count through pDone even when it fails.
    auto write = [&](uint64_t* pDone) -> int {
        while (total < limit) {
            ssize_t n = ::write(m_Fd, static_cast<const char*>(buffer) + total, limit - total);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                *pDone = total;
                return errno;
            }
            total += static_cast<uint32_t>(n);
        }
        *pDone = total;
        return 0;
    };
    int err = 0;
    uint64_t written = 0;
    if (CLmCrashSimulator::Tracking()) {
        // The simulator needs an offset, which write() takes from the file position, so it is
        // asked for before the write moves it.
        off_t position = ::lseek(m_Fd, 0, SEEK_CUR);
        struct iovec range = {const_cast<void*>(buffer), limit};
        err = CLmCrashSimulator::TrackWrite(m_Path, position < 0 ? 0 : static_cast<uint64_t>(position), &range, 1,
                                            write);
    } else {
        err = write(&written);
    }
    if (done)
        *done = total;
    if (err != 0)
        return FileError(err, "write", m_Path);
    return CLmError::Success();
}

// The count fits 32 bits because WriteVAt writes no more than the length given.
CLmError CLmFile::WriteAt(uint64_t offset, const void* buffer, uint32_t length, uint32_t* done)
{
    struct iovec range;
    range.iov_base = const_cast<void*>(buffer);
    range.iov_len = length;
    uint64_t total = 0;
    CLmError error = WriteVAt(offset, &range, 1, &total);
    if (done)
        *done = static_cast<uint32_t>(total);
    return error;
}

// Writes the ranges back to back from the offset, leaving the file position alone. Like Write, it
// can succeed with *done below the total under a short-write fault, and gives the partial count on
// failure.
CLmError CLmFile::WriteVAt(uint64_t offset, const struct iovec* ranges, uint32_t count, uint64_t* done)
{
    if (done)
        *done = 0;
    uint64_t want = 0;
    for (uint32_t i = 0; i < count; ++i)
        want += ranges[i].iov_len;
    uint64_t limit = want;
    if (CLmFaultInjector::Armed()) {
        if (int err = CLmFaultInjector::Check(LMFOP_WRITE, m_Path))
            return FileError(err, "write", m_Path);
        if (CLmFaultInjector::Check(LMFOP_SHORT_WRITE, m_Path))
            limit = want / 2;
    }
    // Copy of the range list that the loop below can advance after a
    // partial write.
    std::vector<struct iovec> pending(ranges, ranges + count);
    size_t first = 0;
    uint64_t total = 0;
    auto write = [&](uint64_t* pDone) -> int {
        // With nothing to write the loop does not start, and no system call is made.
        while (total < limit && first < pending.size()) {
            // Cut the list at the limit (only a short-write fault sets one below want).
            std::vector<struct iovec> batch;
            uint64_t room = limit - total;
            // Builds the list anew each round from what is left. With ranges of 100 and 200 and a
            // short-write fault the limit is 150, so the batch is 100 and 50.
            for (size_t i = first; i < pending.size() && room > 0 && batch.size() < IOV_MAX; ++i) {
                struct iovec piece = pending[i];
                if (piece.iov_len > room)
                    piece.iov_len = room;
                room -= piece.iov_len;
                batch.push_back(piece);
            }
            ssize_t n = ::pwritev(m_Fd, batch.data(), static_cast<int>(batch.size()), static_cast<off_t>(offset + total));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                *pDone = total;
                return errno;
            }
            total += static_cast<uint64_t>(n);
            size_t advanced = static_cast<size_t>(n);
            // Advances as in ReadVAt, but on the pending list and not on the batch, whose last
            // piece may have been cut short.
            while (first < pending.size() && advanced >= pending[first].iov_len) {
                advanced -= pending[first].iov_len;
                ++first;
            }
            if (first < pending.size() && advanced > 0) {
                pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + advanced;
                pending[first].iov_len -= advanced;
            }
        }
        *pDone = total;
        return 0;
    };
    uint64_t written = 0;
    // The simulator gets the caller's ranges, not pending: the write moves pending forward, and
    // the record of new bytes is built after it.
    int err = CLmCrashSimulator::Tracking() ? CLmCrashSimulator::TrackWrite(m_Path, offset, ranges, count, write)
                                            : write(&written);
    if (done)
        *done = total;
    if (err != 0)
        return FileError(err, "write", m_Path);
    return CLmError::Success();
}

// *newPosition is set only on success. The whence value goes to lseek as it is.
CLmError CLmFile::Seek(int64_t offset, int whence, int64_t* newPosition)
{
    if (int err = LM_INJECT(LMFOP_SEEK, m_Path))
        return FileError(err, "seek", m_Path);
    off_t position = ::lseek(m_Fd, static_cast<off_t>(offset), whence);
    if (position < 0)
        return FileError(errno, "seek", m_Path);
    if (newPosition)
        *newPosition = position;
    return CLmError::Success();
}

// A length beyond the end grows the file with zeros. The file position does not move.
CLmError CLmFile::Truncate(uint64_t length)
{
    if (int err = LM_INJECT(LMFOP_TRUNCATE, m_Path))
        return FileError(err, "truncate", m_Path);
    auto truncate = [&]() -> int { return ::ftruncate(m_Fd, static_cast<off_t>(length)) != 0 ? errno : 0; };
    int err = CLmCrashSimulator::Tracking() ? CLmCrashSimulator::TrackTruncate(m_Path, length, truncate) : truncate();
    if (err != 0)
        return FileError(err, "truncate", m_Path);
    return CLmError::Success();
}

// Only starts the writing of dirty pages and promises nothing about durability; that takes a
// Flush. A length of 0 means up to the end of the file.
CLmError CLmFile::StartWriteback(uint64_t offset, uint64_t length)
{
    if (m_Fd < 0)
        return FileError(EBADF, "sync_file_range", m_Path);
    if (::sync_file_range(m_Fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE) != 0)
        return FileError(errno, "sync_file_range", m_Path);
    return CLmError::Success();
}

// Makes the data durable first and then, once for a file this object created, its name. An error
// means that neither may be relied on.
CLmError CLmFile::Flush()
{
    if (int err = LM_INJECT(LMFOP_FLUSH, m_Path))
        return FileError(err, "flush", m_Path);
    CLmError dirError;
    auto sync = [&]() -> int {
        if (::fdatasync(m_Fd) != 0)
            return errno;
        if (m_bCreated && !m_bDirSynced) {
            // The file's data is durable; now make its name durable too, so
            // that a file this process created survives a power loss.
            dirError = SyncDirectory(CLmPath::Parent(m_Path));
            // -1 cannot be mistaken for an errno, which is positive, and makes the simulator keep
            // the changes pending. The flag stays unset, so the next Flush tries the directory
            // again.
            if (dirError.IsError())
                return -1;
            m_bDirSynced = true;
        }
        return 0;
    };
    int err = CLmCrashSimulator::Tracking() ? CLmCrashSimulator::TrackSync(m_Path, sync) : sync();
    // Returns the directory's own error, which names the directory and not the file.
    if (err == -1)
        return dirError;
    if (err != 0)
        return FileError(err, "flush", m_Path);
    return CLmError::Success();
}

// Closing a closed file succeeds. An injected fault is only reported after the real close, so it
// does not leak the descriptor.
CLmError CLmFile::Close()
{
    if (m_Fd < 0)
        return CLmError::Success();
    int err = LM_INJECT(LMFOP_CLOSE, m_Path);
    int rc = ::close(m_Fd);
    // Cleared whatever close returned: Linux frees the descriptor even on an error, and a second
    // close could hit a file opened since under the same number.
    m_Fd = -1;
    if (err)
        return FileError(err, "close", m_Path);
    // An interrupted close has released the descriptor all the same, so it counts as success.
    if (rc != 0 && errno != EINTR)
        return FileError(errno, "close", m_Path);
    return CLmError::Success();
}

// Follows symbolic links, so info describes the target.
CLmError CLmFile::Stat(const CLmString& path, struct stat& info)
{
    if (int err = LM_INJECT(LMFOP_STAT, path))
        return FileError(err, "stat", path);
    if (::stat(path.c_str(), &info) != 0)
        return FileError(errno, "stat", path);
    return CLmError::Success();
}

// An error can also come from the directory sync, in which case the file is already gone but its
// removal may not be durable.
CLmError CLmFile::Delete(const CLmString& path, bool ignoreMissing)
{
    if (int err = LM_INJECT(LMFOP_DELETE, path))
        return FileError(err, "delete", path);
    auto unlink = [&]() -> int { return ::unlink(path.c_str()) != 0 ? errno : 0; };
    // Passed as not durable: the simulator keeps a ghost, which the SyncDirectory below drops once
    // it succeeds.
    int err = CLmCrashSimulator::Tracking() ? CLmCrashSimulator::TrackDelete(path, false, unlink) : unlink();
    if (err != 0) {
        // Returns without a directory sync, as this call removed nothing.
        if (err == ENOENT && ignoreMissing)
            return CLmError::Success();
        return FileError(err, "delete", path);
    }
    // The removal is durable once the directory is synced.
    return SyncDirectory(CLmPath::Parent(path));
}

CLmError CLmFile::SyncDirectory(const CLmString& directory)
{
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return FileError(errno, "open directory", directory);
    int rc = ::fsync(fd);
    // Saved at once because the close may change errno.
    int err = errno;
    ::close(fd);
    if (rc != 0)
        return FileError(err, "sync directory", directory);
    // Comes after the fsync has succeeded; a failed one leaves names and removals open to loss.
    if (CLmCrashSimulator::Tracking())
        CLmCrashSimulator::OnSyncDirectory(directory);
    return CLmError::Success();
}

// ---------------------------------------------------------------------------
// CLmFileLock

CLmError CLmFileLock::TryLock(const CLmString& path, bool* pBusy, int64_t* pHolderPid)
{
    *pBusy = false;
    *pHolderPid = 0;
    // Asking again for the path already held succeeds without touching the file. Another path
    // gives up the old lock before the new one is tried, so a failure then leaves no lock held.
    if (m_Fd >= 0) {
        if (m_Path == path)
            return CLmError::Success();
        Unlock();
    }
    // Each round opens the name afresh, since the file may have been replaced. The limit keeps a
    // name that changes all the time from holding the caller here; it ends in EAGAIN with *pBusy
    // false.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, LmDataFileMode());
        if (fd < 0)
            return FileError(errno, "open lock file", path);
        // LOCK_NB makes a held lock fail at once. A flock belongs to the opened file, so a second
        // CLmFileLock in the same process is refused as well.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err == EWOULDBLOCK) {
                *pBusy = true;
                char text[32] = {};
                // Reads one byte less than the zeroed buffer holds, so the text stays terminated.
                // If the holder has not written its id yet, *pHolderPid stays 0.
                ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
                if (n > 0)
                    *pHolderPid = std::strtoll(text, nullptr, 10);
            }
            ::close(fd);
            // A held lock is returned as an error too; *pBusy tells it from a real failure.
            return FileError(err, "lock", path);
        }
        // A holder that removed the file while this call waited to lock it
        // left a lock on a name that is gone: lock the file that is there now.
        struct stat held;
        struct stat named;
        // Both numbers are compared because an inode number is unique only within its device.
        if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        std::string pid = std::to_string(static_cast<long long>(::getpid())) + "\n";
        // Emptied first, so that no digits of a longer id from an earlier holder remain behind the
        // new one.
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            // The lock holds all the same; only the holder's id is not there
            // for others to read.
        }
        m_Fd = fd;
        m_Path = path;
        return CLmError::Success();
    }
    return FileError(EAGAIN, "lock", path);
}

// The name is removed while the lock is still held. The other way round, another process could
// lock the file in between and then lose its name, and a third could lock a new file beside it.
void CLmFileLock::Unlock(bool remove)
{
    if (m_Fd < 0)
        return;
    if (remove)
        ::unlink(m_Path.c_str());  // best effort: a lock file left behind is only taken again
    ::close(m_Fd);  // releases the lock
    m_Fd = -1;
    m_Path.clear();
}

// ---------------------------------------------------------------------------
// Space reserves

namespace {

// Also guards the members of the reserves, since ReleaseFor changes an object that another thread
// may own.
std::mutex g_ReserveMutex;
std::vector<CLmSpaceReserve*> g_Reserves;  // guarded by g_ReserveMutex: every reserve made and not forgotten
uint64_t g_ReserveReleases = 0;            // guarded by g_ReserveMutex

// The caller holds g_ReserveMutex and clears m_bHeld itself; the two must change together, because
// the list holds bare pointers.
void ForgetReserveLocked(CLmSpaceReserve* pReserve)
{
    g_Reserves.erase(std::remove(g_Reserves.begin(), g_Reserves.end(), pReserve), g_Reserves.end());
}

}  // namespace

// Takes the pointer off the list before the object is gone. The file stays on disk and goes on
// holding its blocks.
CLmSpaceReserve::~CLmSpaceReserve()
{
    Forget();
}

// Sets aside disk blocks in a file that can later be deleted to gain room. A reserve already held
// under the same path is left as it is, without a look at bytes.
CLmError CLmSpaceReserve::Make(const CLmString& path, uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(g_ReserveMutex);
    if (m_bHeld && m_Path == path)
        return CLmError::Success();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, LmDataFileMode());
    if (fd < 0)
        return FileError(errno, "open", path);
    // Blocks, not a length: a sparse file would hold nothing back.
    int err = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    struct stat info;
    // posix_fallocate returns its error instead of setting errno, while fstat sets errno; err
    // holds either one from here on.
    if (err == 0 && ::fstat(fd, &info) != 0)
        err = errno;
    ::close(fd);
    if (err != 0) {
        ::unlink(path.c_str());  // result ignored: a partial reserve only gives its blocks back sooner
        return FileError(err, "fallocate", path);
    }
    m_Path = path;
    m_Device = static_cast<uint64_t>(info.st_dev);
    // Listed once per object, so that a chosen reserve is fully off the list after one removal.
    if (!m_bHeld)
        g_Reserves.push_back(this);
    m_bHeld = true;
    return CLmError::Success();
}

bool CLmSpaceReserve::IsHeld() const
{
    std::lock_guard<std::mutex> lock(g_ReserveMutex);
    return m_bHeld;
}

// A file that is already gone counts as released. The reserve is no longer held even if the unlink
// fails.
CLmError CLmSpaceReserve::Release()
{
    std::lock_guard<std::mutex> lock(g_ReserveMutex);
    if (!m_bHeld)
        return CLmError::Success();
    ForgetReserveLocked(this);
    m_bHeld = false;
    if (::unlink(m_Path.c_str()) != 0 && errno != ENOENT)
        return FileError(errno, "unlink", m_Path);
    return CLmError::Success();
}

// Ends the bookkeeping without deleting the file, unlike Release.
void CLmSpaceReserve::Forget()
{
    std::lock_guard<std::mutex> lock(g_ReserveMutex);
    if (m_bHeld)
        ForgetReserveLocked(this);
    m_bHeld = false;
}

// Gives up one reserve to make room for a write to path, and returns true if its file was deleted.
// The parent directory supplies the device, since the path itself may not exist yet.
bool CLmSpaceReserve::ReleaseFor(const CLmString& path)
{
    CLmString directory = CLmPath::Parent(path);
    struct stat info;
    if (::stat(directory.c_str(), &info) != 0)
        return false;
    uint64_t device = static_cast<uint64_t>(info.st_dev);
    std::lock_guard<std::mutex> lock(g_ReserveMutex);
    CLmSpaceReserve* pChosen = nullptr;
    for (CLmSpaceReserve* pReserve : g_Reserves) {
        if (pReserve->m_Device != device)
            continue;
        // The first reserve on the device is the fallback, and one in the same directory replaces
        // it. Deleting a file on another device would free nothing useful.
        if (pChosen == nullptr || CLmPath::Parent(pReserve->m_Path) == directory)
            pChosen = pReserve;
    }
    if (pChosen == nullptr)
        return false;
    // Taken off the list before the unlink, so that the next call moves on to another reserve.
    ForgetReserveLocked(pChosen);
    pChosen->m_bHeld = false;
    // Gone from the directory is enough: the blocks are free once no
    // descriptor holds the file, and none does.
    bool removed = ::unlink(pChosen->m_Path.c_str()) == 0;
    ++g_ReserveReleases;
    return removed;
}

uint64_t CLmSpaceReserve::Releases()
{
    std::lock_guard<std::mutex> lock(g_ReserveMutex);
    return g_ReserveReleases;
}

// ---------------------------------------------------------------------------
// CLmDirectory

namespace {
std::mutex g_SpaceHookMutex;
CLmDirectory::SpaceUsageHook g_SpaceHook;  // guarded by g_SpaceHookMutex
}  // namespace

CLmDirectory::~CLmDirectory()
{
    Close();
}

// With parents, "/a/b/c" makes /a and /a/b in the loop and /a/b/c after it; the search starts at 1
// to pass over the leading slash. Directories already there are fine, including the last.
CLmError CLmDirectory::Create(const CLmString& path, bool parents)
{
    if (path.empty())
        return FileError(EINVAL, "create directory", path);
    if (parents) {
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            std::string prefix = path.substr(0, slash);
            if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
                return FileError(errno, "create directory", prefix);
        }
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        struct stat info;
        // The name may be taken by something else, so EEXIST is a success only for a directory.
        if (err == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return CLmError::Success();
        return FileError(err, "create directory", path);
    }
    // Make the new directory's name durable in its parent.
    CLmFile::SyncDirectory(CLmPath::Parent(path));  // best effort: the directory exists either way
    return CLmError::Success();
}

namespace {
// A nonzero result stops the walk, and nftw hands it back, which is how the errno reaches Remove.
// FTW_DP marks a directory whose entries have been visited already.
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    int rc = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
    return rc == 0 ? 0 : errno;
}
}  // namespace

CLmError CLmDirectory::Remove(const CLmString& path, bool recursive, bool ignoreMissing)
{
    struct stat info;
    // lstat, so that a symbolic link with a missing target still counts as present.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT && ignoreMissing)
            return CLmError::Success();
        return FileError(errno, "remove directory", path);
    }
    if (recursive) {
        // FTW_DEPTH visits the entries before their directory, as rmdir needs it empty. FTW_PHYS
        // keeps the walk from following links out of the tree. 32 limits the directories held open
        // at once.
        int rc = ::nftw(path.c_str(), &RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
        // A positive result is an errno from RemoveEntry; -1 is a failure of nftw itself, which
        // leaves it in errno.
        if (rc != 0)
            return FileError(rc > 0 ? rc : errno, "remove directory", path);
    } else if (::rmdir(path.c_str()) != 0) {
        return FileError(errno, "remove directory", path);
    }
    CLmFile::SyncDirectory(CLmPath::Parent(path));  // best effort: the directory is gone either way
    return CLmError::Success();
}

// Replaces the system's space figures by the hook's; an empty hook brings statvfs back.
void CLmDirectory::SetSpaceUsageHook(SpaceUsageHook hook)
{
    std::lock_guard<std::mutex> lock(g_SpaceHookMutex);
    g_SpaceHook = std::move(hook);
}

// Either result pointer may be null when the figures come from statvfs.
CLmError CLmDirectory::GetSpaceUsage(const CLmString& path, uint64_t* total, uint64_t* free)
{
    {
        std::lock_guard<std::mutex> lock(g_SpaceHookMutex);
        // The hook runs with the mutex held, so it must not call GetSpaceUsage or
        // SetSpaceUsageHook itself.
        if (g_SpaceHook)
            return g_SpaceHook(path, total, free);
    }
    struct statvfs info;
    if (::statvfs(path.c_str(), &info) != 0)
        return FileError(errno, "space query", path);
    if (total)
        *total = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    // f_bavail leaves out the blocks kept for the superuser, so this can be less than the free
    // space on the disk. Counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes.
    if (free)
        *free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return CLmError::Success();
}

// Closes a listing still open and begins a new one. An empty pattern lets all names through;
// GetEntry applies it.
CLmError CLmDirectory::Open(const CLmString& dir, const CLmString& pattern, bool includeDirectories)
{
    Close();
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return FileError(errno, "open directory", dir);
    m_pDir = handle;
    m_Dir = dir;
    m_Pattern = pattern;
    m_bIncludeDirectories = includeDirectories;
    return CLmError::Success();
}

// Gives one entry per call, in the order the system returns them. *end is also true on an error,
// so look at the error first; *entry is set only when *end is false.
CLmError CLmDirectory::GetEntry(CLmString* entry, bool* end)
{
    *end = true;
    if (!m_pDir)
        return FileError(EBADF, "read directory", m_Dir);
    for (;;) {
        // readdir returns null both at the end and on failure, and only a changed errno tells them
        // apart.
        errno = 0;
        struct dirent* item = ::readdir(static_cast<DIR*>(m_pDir));
        if (!item) {
            if (errno != 0)
                return FileError(errno, "read directory", m_Dir);
            return CLmError::Success();
        }
        const char* name = item->d_name;
        // Drops exactly "." and ".."; other names that begin with a dot are kept.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        if (!m_bIncludeDirectories) {
            bool isDir = item->d_type == DT_DIR;
            // Some file systems do not report the type in the entry, so it has to be asked for.
            if (item->d_type == DT_UNKNOWN) {
                struct stat info;
                isDir = ::stat(CLmPath::Append(m_Dir, name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            if (isDir)
                continue;
        }
        if (!m_Pattern.empty() && ::fnmatch(m_Pattern.c_str(), name, 0) != 0)
            continue;
        *entry = name;
        *end = false;
        return CLmError::Success();
    }
}

void CLmDirectory::Close()
{
    if (m_pDir) {
        ::closedir(static_cast<DIR*>(m_pDir));
        m_pDir = nullptr;
    }
}

// ---------------------------------------------------------------------------
// CLmPath

CLmString CLmPath::Append(const CLmString& dir, const CLmString& name)
{
    // Joins with exactly one slash: "/a//" and "/b" give "/a/b". An empty dir returns the name
    // unchanged, leading slashes included.
    if (dir.empty())
        return name;
    size_t end = dir.size();
    // Stops at one character so that the root stays "/", which then gets no second slash below.
    while (end > 1 && dir[end - 1] == '/')
        --end;
    size_t start = 0;
    while (start < name.size() && name[start] == '/')
        ++start;
    std::string joined = dir.substr(0, end);
    if (joined != "/")
        joined += '/';
    return joined + name.substr(start);
}

// False also when the path cannot be examined, for instance for lack of permission; the other
// overload reports that as an error.
bool CLmPath::Exists(const CLmString& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

CLmError CLmPath::Exists(const CLmString& path, bool* exists)
{
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        *exists = true;
        return CLmError::Success();
    }
    // ENOTDIR means that a part of the path is not a directory, so nothing can exist there either.
    if (errno == ENOENT || errno == ENOTDIR) {
        *exists = false;
        return CLmError::Success();
    }
    *exists = false;
    return FileError(errno, "stat", path);
}

// Works on the text alone. "/a/b/" loses its last slash, then the slash at 2 gives "/a"; "/a" and
// "/" give "/"; a bare name or an empty path gives ".".
CLmString CLmPath::Parent(const CLmString& path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The mode for new lock and reserve files, from the configuration or 0640. A configured 0755
// becomes 0755 & 0666 = 0644, and the process's umask still applies when a file is created.
unsigned LmDataFileMode()
{
    const unsigned kDefault = 0640;
    uint64_t value = kDefault;
    if (!KxConfig::getNumber("ZOZ", "RpStoreFileMode", &value))
        return kDefault;
    if (value > 0777) {
        static std::atomic<uint64_t> s_Reported{UINT64_MAX};
        // Logs a bad value once and again only after it has changed, since this runs whenever a
        // lock or reserve file is opened.
        if (s_Reported.exchange(value) != value)
            KxDebugLog::writeLevel(1,
                                   "%-15s %5u  Configuration value [%llu] of key [RpStoreFileMode] is not a file mode "
                                   "(0 to 0777; write it in hexadecimal, 0x1A0 for 0640); files are created with "
                                   "mode [0%o]",
                                   "DataFileMode", static_cast<unsigned>(__LINE__), static_cast<unsigned long long>(value), kDefault);
        return kDefault;
    }
    // Never an execute bit: these are data files.
    return static_cast<unsigned>(value) & 0666u;
}
