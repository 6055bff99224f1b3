// A VM store's history copied to a pool of a Ceph cluster, and back.
//
// A push copies the committed state of a VM store, as a read-only view sees
// it beside the writer, into the pool: the bytes of its journal files as
// chunk objects, a snapshot of its database, and one manifest object per
// push that names exactly the objects of that one consistent copy, with
// their checksums. Journal files are append-only below the end of their
// newest committed RP, so a push sends only the bytes past what the previous
// manifest holds of each file. The manifest is written last: a push that
// ends early (a kill, a lost cluster) leaves the previous manifests whole,
// and the next push resumes, taking over the chunks already in the pool
// whose checksum matches. Objects that no kept manifest names are removed
// after a manifest was written. The layout is in docs/FORMAT.md ("The pool
// copy").
//
// A pull rebuilds a local VM store from a manifest; a pool source
// (CPoolJournalSource) lets a read-only VM store read its journals straight
// from the pool, its database fetched once into a local directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZOZ/Platform/Rados/KxRados.h"
#include "ZOZ/RpStore/JournalSource.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/Status.h"

struct SPoolSettings {
    SKxRadosSettings Rados;
    // Manifests kept in the pool per VM (at least 1): the newest ones; an
    // older manifest and the objects only it names are removed.
    uint32_t KeepManifests = 3;
    // Largest chunk object of a journal file or of the database.
    uint32_t ChunkBytes = 4u << 20;
    // How long a push or a pull goes on trying an operation that failed for
    // a reason that may pass (a cluster or an OSD not answering, a lost
    // connection), with growing waits between the tries, before it fails.
    uint32_t RetrySeconds = 60;
    // Where a push writes its database snapshot before sending it; empty:
    // $TMPDIR, else /tmp.
    std::string TempDir;
    // Chunks of journal files that a pool source keeps in memory.
    uint32_t SourceCacheChunks = 32;

    // The settings of the environment and the configuration: the cluster
    // from RPSTORE_CEPH_CONF, RPSTORE_CEPH_CLIENT, RPSTORE_CEPH_KEYRING and
    // RPSTORE_CEPH_POOL; the numbers from the configuration lookup
    // (RpStorePoolKeepManifests, RpStorePoolChunkKB, RpStorePoolOpTimeoutSec,
    // RpStorePoolRetrySec, RpStorePoolSourceCacheChunks); the defaults
    // above for what is not set.
    static SPoolSettings FromConfig();
};

// One chunk object: a byte range of a journal file or of the database.
struct SPoolChunk {
    uint64_t Offset = 0;
    uint32_t Length = 0;
    uint64_t Crc = 0;  // CRC-64 (LmCrc64.h) of the bytes
    std::string Object;
};

// One journal file of a manifest: its first `Length` bytes, in chunks that
// cover them back to back.
struct SPoolFile {
    uint32_t Level = 0;
    uint64_t Id = 0;
    // The number of the manifest that sent the file's first chunk; a file
    // whose bytes no longer match what was sent (a VM store made anew) is
    // sent again under a new generation.
    uint64_t Generation = 0;
    uint32_t Length = 0;
    std::vector<SPoolChunk> Chunks;
};

struct SPoolManifest {
    static const uint32_t FORMAT_VERSION = 1;
    uint64_t Number = 0;  // grows by one per push of the VM
    std::string VmId;
    uint64_t Time = 0;  // seconds since 1970 when the push took its view
    uint32_t NumRps = 0;       // committed RPs of the view
    uint64_t NewestSeqNum = 0;  // the newest of them (0: none)
    uint64_t DbLength = 0;
    uint64_t DbCrc = 0;
    std::vector<SPoolChunk> DbChunks;
    std::vector<SPoolFile> Files;

    // The manifest's object name, "manifest.<number, 10 digits>".
    static std::string ObjectName(uint64_t number);
    std::string ToText() const;
    // RPS_CORRUPT, naming `object`, when the text is not a whole manifest
    // whose closing checksum matches.
    static CStatus Parse(const std::string& text, const std::string& object, SPoolManifest* pManifest);
    // Every object the manifest names.
    std::vector<std::string> Objects() const;
};

struct SPushResult {
    uint64_t Manifest = 0;       // the number of the manifest written
    uint64_t BytesSent = 0;      // journal and database bytes written to the pool
    uint64_t BytesKept = 0;      // journal bytes the pool held already
    uint32_t ObjectsSent = 0;
    uint32_t ObjectsResumed = 0;  // chunks an earlier, unfinished push had written
    uint32_t ObjectsRemoved = 0;  // objects no kept manifest names any more
    uint32_t ManifestsRemoved = 0;
};

struct SPullResult {
    uint64_t Manifest = 0;
    uint64_t Bytes = 0;
    uint32_t Files = 0;
};

// Steps a push passes, for a caller that watches it (the tool's progress,
// tests that stop a push at a step): "chunk" after each chunk object
// written, "database" after the database's objects, "manifest" after the
// manifest, "cleanup" after each object removed.
typedef std::function<void(const char* step, const std::string& object)> PoolStepFn;

class CPoolCopy {
public:
    CPoolCopy() = default;
    CPoolCopy(const CPoolCopy&) = delete;
    CPoolCopy& operator=(const CPoolCopy&) = delete;

    // Connects to the pool (trying again within RetrySeconds).
    CStatus Connect(const SPoolSettings& settings);
    void SetStepHook(PoolStepFn hook) { m_StepHook = std::move(hook); }

    // Copies the VM store's committed state into the pool (see above). The
    // store is opened read-only in `store` for the push and given back at
    // its end: the writer in this or another process goes on meanwhile.
    CStatus Push(CRpStore* store, const std::string& vmId, SPushResult* pResult);
    // The same from a view the caller opened read-only and keeps.
    CStatus PushView(const boost::shared_ptr<CVmRpStore>& view, const std::string& vmId, SPushResult* pResult);
    // The numbers of the VM's manifests in the pool, ascending.
    CStatus ListManifests(const std::string& vmId, std::vector<uint64_t>* pNumbers);
    // The manifest with the number (0: the newest), read and checked.
    CStatus ReadManifest(const std::string& vmId, uint64_t number, SPoolManifest* pManifest);
    // Rebuilds the VM store from the manifest (0: the newest) under the
    // store path: its VM directory with the database and the journal files,
    // made under a temporary name beside it and renamed when whole. The VM
    // directory must not exist; on failure nothing is left.
    CStatus Pull(const std::string& vmId, uint64_t number, const std::string& storePath, SPullResult* pResult);
    // Fetches the manifest's database into storePath/vmId (made, and
    // replacing what is there) with the level folders, for a read-only open
    // whose journals come from *pSource.
    CStatus PrepareSource(const std::string& vmId, uint64_t number, const std::string& storePath,
                          std::unique_ptr<class CPoolJournalSource>* pSource);

    // Runs the operation, trying again with growing waits while it fails
    // for a reason that may pass, within RetrySeconds; the status names
    // what it was.
    CStatus Retry(const char* what, const std::function<CLmError()>& operation);
    // Reads a chunk object whole and checks its length and checksum:
    // RPS_CORRUPT naming the object when it is missing or does not match.
    CStatus ReadChunk(const SPoolChunk& chunk, std::string* pBytes);
    CKxRadosPool& GetPool() { return m_Pool; }
    const SPoolSettings& GetSettings() const { return m_Settings; }

private:
    CStatus PushFromView(const boost::shared_ptr<CVmRpStore>& vm, const std::string& vmId, SPushResult* pResult);
    CStatus WriteChunk(const std::string& object, const void* bytes, uint32_t length, uint64_t crc,
                       const std::map<std::string, bool>& existing, bool* pResumed);
    CStatus FetchDatabase(const SPoolManifest& manifest, const std::string& path);
    CStatus RemoveUnnamed(const std::string& vmId, SPushResult* pResult);
    void Step(const char* step, const std::string& object)
    {
        if (m_StepHook)
            m_StepHook(step, object);
    }

    SPoolSettings m_Settings;
    CKxRadosPool m_Pool;
    PoolStepFn m_StepHook;
};

// The journal files of one manifest, read from the pool for a read-only VM
// store (CRpStore::OpenVmRpStoreArgs::pJournalSource). A chunk is read whole
// and its checksum checked the first time a read touches it, and kept in a
// small cache; a chunk checked once is read by ranges after it left the
// cache. A chunk whose checksum does not match fails the read with
// RPS_CORRUPT naming the object. Reads run in parallel.
class CPoolJournalSource : public CJournalFileSource {
public:
    CPoolJournalSource(CPoolCopy* pCopy, const SPoolManifest& manifest, uint32_t cacheChunks);

    CStatus ListFiles(const std::string& dir, std::map<uint64_t, uint32_t>* pFiles) override;
    CStatus ReadAt(const std::string& path, uint64_t offset, const struct iovec* ranges, uint32_t count,
                   uint64_t length, uint64_t* pDone) override;
    const SPoolManifest& GetManifest() const { return m_Manifest; }
    // Bytes read from the pool so far (statistics and benchmarks).
    uint64_t GetBytesRead() const { return m_BytesRead.load(); }
    // The message of the first read that failed (naming the object), or
    // empty: for a caller that reports a failed open or read of the store.
    std::string GetFirstFailure();

private:
    struct SChunkState {
        const SPoolChunk* pChunk = nullptr;
        bool bChecked = false;  // guarded by m_Lock
        // Held while the chunk is fetched whole: parallel reads of one chunk
        // wait for the one fetch instead of each fetching it.
        std::mutex Fetch;
    };
    // The chunk's bytes when the cache has them; the caller holds m_Lock.
    std::shared_ptr<std::string> FindCachedLocked(const SPoolChunk* chunk);
    // Copies `length` bytes at `offset` within the chunk into out.
    CStatus ReadFromChunk(SChunkState* state, uint64_t offset, char* out, uint32_t length);

    CPoolCopy* m_pCopy;  // not owned
    SPoolManifest m_Manifest;
    // (level, id) -> chunk offset -> chunk
    std::map<std::pair<uint32_t, uint64_t>, std::map<uint64_t, SChunkState>> m_Chunks;
    std::map<std::pair<uint32_t, uint64_t>, uint32_t> m_Lengths;
    uint32_t m_CacheChunks;
    std::mutex m_Lock;
    // Checked chunk bytes, most recent last; guarded by m_Lock.
    std::list<std::pair<const SPoolChunk*, std::shared_ptr<std::string>>> m_Cache;
    std::atomic<uint64_t> m_BytesRead{0};
    std::string m_FirstFailure;  // guarded by m_Lock
    void NoteFailure(const CStatus& status);
};
