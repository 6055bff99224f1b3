/*
 * Copies a VM's committed journal files and database into a RADOS pool as checksummed chunk
 * objects, and brings them back. A push sends the chunks first and writes a text manifest that
 * names them last, then removes old manifests and the objects no kept manifest names. A pull
 * checks each chunk against its manifest and renames a finished temporary directory into place;
 * alternatively only the database is fetched and a journal source serves journal reads from the
 * pool. Connect comes first, since it stores the settings. The pool connection carries one current
 * namespace, the VM's id, shared by the chunk reads and writes.
 */
#include "ZOZ/Pool/PoolCopy.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "ZOZ/Platform/LmCrc64.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/RegKey.h"
#include "ZOZ/RpStore/VmRpStore.h"

namespace {

const char* const kPool = "PoolCopy";
// ObjectName writes this prefix and ListManifests looks for it, so changing it hides the manifests
// already in a pool.
const char* const kManifestPrefix = "manifest.";
const char* const kCrcAttribute = "crc";
const char* const kDbFileName = "VmRpStore.Db";

// Checksums one whole buffer. The checksum of the full database is built up piece by piece with
// CLmCRC64 instead.
uint64_t Crc(const void* bytes, size_t length)
{
    CLmCRC64 crc;
    crc.UpdateCRC64(bytes, length);
    return crc.GetCRC64();
}

// Gives 16 lower-case digits padded with zeros, so 255 becomes 00000000000000ff. WriteChunk
// compares checksums as text, so width and case must stay as they are.
std::string Hex(uint64_t value)
{
    char text[20];
    snprintf(text, sizeof(text), "%016" PRIx64, value);
    return text;
}

// Puts everything that fixes the byte range into the name: level 1, id 7, generation 3, offset
// 4194304 and length 4096 give j.01.7.0000000003.4194304.4096. RemoveUnnamed knows these objects
// by the leading "j.".
std::string JournalObject(uint32_t level, uint64_t id, uint64_t generation, uint64_t offset, uint32_t length)
{
    char name[96];
    snprintf(name, sizeof(name), "j.%02u.%" PRIu64 ".%010" PRIu64 ".%" PRIu64 ".%u", level, id, generation, offset,
             length);
    return name;
}

// The number is that of the manifest whose push wrote the object: manifest 12, first chunk, gives
// db.0000000012.0. A later manifest may still name it when the database did not change.
std::string DbObject(uint64_t number, uint32_t index)
{
    char name[64];
    snprintf(name, sizeof(name), "db.%010" PRIu64 ".%u", number, index);
    return name;
}

// Level 3 gives Level_03. ParseJournalPath reads the digits as a number, so the leading zero does
// no harm there.
std::string LevelDir(uint32_t level)
{
    char name[16];
    snprintf(name, sizeof(name), "Level_%02u", level);
    return name;
}

// The settings win over TMPDIR, and an empty TMPDIR counts as unset.
std::string TempDir(const SPoolSettings& settings)
{
    if (!settings.TempDir.empty())
        return settings.TempDir;
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The base name and its parent's base name of a journal file's path.
bool ParseJournalPath(const std::string& path, uint32_t* pLevel, uint64_t* pId)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    std::string name = path.substr(slash + 1);
    // The search starts just before the last slash, which is not at position 0 here. A relative
    // path such as Level_01/Journal.5 has no second slash, and its parent name then starts at 0.
    size_t parentSlash = path.rfind('/', slash - 1);
    std::string parent = path.substr(parentSlash == std::string::npos ? 0 : parentSlash + 1,
                                     slash - (parentSlash == std::string::npos ? 0 : parentSlash + 1));
    unsigned level = 0;
    unsigned long long id = 0;
    // The extra %c in both patterns makes sscanf return 2 when anything follows the number. So
    // /s/vm/Level_02/Journal.15 gives level 2 and id 15, while Journal.15.tmp is refused. The
    // outputs are set only once both names have parsed.
    char extra = 0;
    if (sscanf(parent.c_str(), "Level_%u%c", &level, &extra) != 1)
        return false;
    if (name.compare(0, 8, "Journal.") != 0 || sscanf(name.c_str() + 8, "%llu%c", &id, &extra) != 1)
        return false;
    *pLevel = level;
    *pId = id;
    return true;
}

// Writes all of the bytes at the offset or reports an error; a write that ends early counts as
// one. The file must be open for writing, and the path serves only the message. The const_cast is
// needed because iovec has no const form, and the write only reads from it.
CStatus WriteLocalFile(const std::string& path, const std::string& bytes, uint64_t offset, CLmFile* file)
{
    CStatus status;
    uint64_t done = 0;
    struct iovec range = {const_cast<char*>(bytes.data()), bytes.size()};
    CLmError error = file->WriteVAt(offset, &range, 1, &done);
    if (error.IsError() || done != bytes.size()) {
        if (error.IsError())
            status.SetError(RPS_OS_ERROR, error);
        else
            status.Set(RPS_OS_ERROR, 0, "Short write of [%s]", path.c_str());
    }
    return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Manifests

std::string SPoolManifest::ObjectName(uint64_t number)
{
    // Ten digits make names sort in number order up to 9999999999; 42 gives manifest.0000000042.
    // ListManifests builds the name again to recognise a manifest, so both must use this one
    // format.
    char name[32];
    snprintf(name, sizeof(name), "%s%010" PRIu64, kManifestPrefix, number);
    return name;
}

// The order of the lines matters: Parse gives each chunk line to the last file line above it.
// Fields are separated by white space, so the VM id and the object names must not contain any.
std::string SPoolManifest::ToText() const
{
    std::ostringstream out;
    out << "rpstore-pool-manifest " << FORMAT_VERSION << "\n";
    out << "vm " << VmId << "\n";
    out << "number " << Number << "\n";
    out << "time " << Time << "\n";
    out << "rps " << NumRps << " " << NewestSeqNum << "\n";
    out << "db " << DbLength << " " << Hex(DbCrc) << "\n";
    for (const SPoolChunk& chunk : DbChunks)
        out << "dbchunk " << chunk.Offset << " " << chunk.Length << " " << Hex(chunk.Crc) << " " << chunk.Object
            << "\n";
    for (const SPoolFile& file : Files) {
        out << "file " << file.Level << " " << file.Id << " " << file.Generation << " " << file.Length << "\n";
        for (const SPoolChunk& chunk : file.Chunks)
            out << "chunk " << chunk.Offset << " " << chunk.Length << " " << Hex(chunk.Crc) << " " << chunk.Object
                << "\n";
    }
    std::string text = out.str();
    // The closing line checks every byte above it.
    return text + "end " + Hex(Crc(text.data(), text.size())) + "\n";
}

// Checks the closing checksum before it interprets a line, then the format version, the lines, and
// last that the chunks cover their files. The output is cleared first and may be partly filled
// after a failure, so callers must not use it then. An unknown key counts as damage, so a new kind
// of line needs a higher FORMAT_VERSION for older readers to refuse it as too new instead.
CStatus SPoolManifest::Parse(const std::string& text, const std::string& object, SPoolManifest* pManifest)
{
    CStatus status;
    *pManifest = SPoolManifest();
    auto corrupt = [&](const char* why) {
        status.Set(RPS_CORRUPT, 0, "Manifest [%s] is damaged: %s", object.c_str(), why);
        RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to read a manifest.");
        return status;
    };
    // The last "end " must start a line, so the same letters inside another line are not taken for
    // the closing line.
    size_t endLine = text.rfind("end ");
    if (endLine == std::string::npos || (endLine != 0 && text[endLine - 1] != '\n'))
        return corrupt("no closing line");
    uint64_t stored = 0;
    // The newline of the closing line must be the very last byte, which refuses a text that was
    // cut off as well as one with bytes added after its end.
    if (sscanf(text.c_str() + endLine, "end %" SCNx64, &stored) != 1 || text.back() != '\n' ||
        text.find('\n', endLine) != text.size() - 1)
        return corrupt("no closing checksum");
    // Covers the bytes before "end ", the same range ToText checksums before it adds that line.
    if (Crc(text.data(), endLine) != stored)
        return corrupt("its checksum does not match");
    std::istringstream in(text.substr(0, endLine));
    std::string line;
    bool header = false;
    SPoolFile* pFile = nullptr;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (!header) {
            uint32_t version = 0;
            if (key != "rpstore-pool-manifest" || !(fields >> version))
                return corrupt("not a manifest");
            // An older version is accepted. A newer one gives RPS_INVALID and not RPS_CORRUPT, so
            // that PushFromView stops at it and does not pass it over as damaged.
            if (version > FORMAT_VERSION) {
                status.Set(RPS_INVALID, 0, "Manifest [%s] has format version [%u], newer than this code's [%u]",
                           object.c_str(), version, FORMAT_VERSION);
                RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to read a manifest.");
                return status;
            }
            header = true;
            continue;
        }
        bool ok = true;
        if (key == "vm") {
            ok = static_cast<bool>(fields >> pManifest->VmId);
        } else if (key == "number") {
            ok = static_cast<bool>(fields >> pManifest->Number);
        } else if (key == "time") {
            ok = static_cast<bool>(fields >> pManifest->Time);
        } else if (key == "rps") {
            ok = static_cast<bool>(fields >> pManifest->NumRps >> pManifest->NewestSeqNum);
        } else if (key == "db") {
            // Checksums are written in hex without a prefix, and the stream would read a number as
            // decimal, so they are taken as text and converted by strtoull.
            std::string crc;
            ok = static_cast<bool>(fields >> pManifest->DbLength >> crc);
            pManifest->DbCrc = std::strtoull(crc.c_str(), nullptr, 16);
        } else if (key == "dbchunk" || key == "chunk") {
            SPoolChunk chunk;
            std::string crc;
            ok = static_cast<bool>(fields >> chunk.Offset >> chunk.Length >> crc >> chunk.Object);
            chunk.Crc = std::strtoull(crc.c_str(), nullptr, 16);
            // A chunk line before the first file line belongs to nothing and makes the manifest
            // damaged.
            if (key == "dbchunk")
                pManifest->DbChunks.push_back(chunk);
            else if (pFile != nullptr)
                pFile->Chunks.push_back(chunk);
            else
                ok = false;
        } else if (key == "file") {
            SPoolFile file;
            ok = static_cast<bool>(fields >> file.Level >> file.Id >> file.Generation >> file.Length);
            pManifest->Files.push_back(file);
            // Adding a file can move the vector's elements, so the pointer is taken anew after
            // each push_back.
            pFile = &pManifest->Files.back();
        } else {
            ok = false;
        }
        if (!ok)
            return corrupt("a line it does not hold");
    }
    // The chunks must cover each file and the database back to back.
    auto covers = [](const std::vector<SPoolChunk>& chunks, uint64_t length) {
        // Chunks (0, 4096) and (4096, 100) cover a length of 4196. A gap, an overlap, a wrong
        // order or an empty chunk fails, and no chunks at all cover only a length of 0. ReadAt of
        // the journal source relies on this when it looks up a chunk by offset.
        uint64_t next = 0;
        for (const SPoolChunk& chunk : chunks) {
            if (chunk.Offset != next || chunk.Length == 0)
                return false;
            next += chunk.Length;
        }
        return next == length;
    };
    // A text with nothing above its closing line ends up here, since no header was seen.
    if (!header || pManifest->VmId.empty() || !covers(pManifest->DbChunks, pManifest->DbLength))
        return corrupt("its database is incomplete");
    for (const SPoolFile& file : pManifest->Files) {
        if (!covers(file.Chunks, file.Length))
            return corrupt("a journal file's chunks do not cover it");
    }
    return status;
}

// Lists the chunk objects but not the manifest's own object, which RemoveUnnamed protects
// separately.
std::vector<std::string> SPoolManifest::Objects() const
{
    std::vector<std::string> objects;
    for (const SPoolChunk& chunk : DbChunks)
        objects.push_back(chunk.Object);
    for (const SPoolFile& file : Files) {
        for (const SPoolChunk& chunk : file.Chunks)
            objects.push_back(chunk.Object);
    }
    return objects;
}

// ---------------------------------------------------------------------------
// Settings, connection and retries

SPoolSettings SPoolSettings::FromConfig()
{
    SPoolSettings settings;
    // Ties each environment variable to the field it replaces. An unset or empty variable leaves
    // the default in place.
    const struct {
        const char* Name;
        std::string* pValue;
    } texts[] = {{"RPSTORE_CEPH_CONF", &settings.Rados.ConfPath},
                 {"RPSTORE_CEPH_CLIENT", &settings.Rados.Client},
                 {"RPSTORE_CEPH_KEYRING", &settings.Rados.Keyring},
                 {"RPSTORE_CEPH_POOL", &settings.Rados.Pool}};
    for (const auto& text : texts) {
        const char* value = std::getenv(text.Name);
        if (value != nullptr && *value != '\0')
            *text.pValue = value;
    }
    CRegKeyLookup lookup;
    // Each lookup passes the field's current value as the fallback.
    settings.KeepManifests = static_cast<uint32_t>(lookup.GetRegKeyOr("RpStorePoolKeepManifests", settings.KeepManifests));
    // The key is in KB, so the default is shifted down for the lookup and the result shifted back
    // up. The cap is applied before the shift: 65536 KB becomes 67108864 bytes, which fits 32
    // bits. Connect applies the lower bound.
    settings.ChunkBytes =
        static_cast<uint32_t>(std::min<uint64_t>(lookup.GetRegKeyOr("RpStorePoolChunkKB", settings.ChunkBytes >> 10), 65536) << 10);
    settings.Rados.OpTimeoutSec =
        static_cast<uint32_t>(lookup.GetRegKeyOr("RpStorePoolOpTimeoutSec", settings.Rados.OpTimeoutSec));
    settings.RetrySeconds = static_cast<uint32_t>(lookup.GetRegKeyOr("RpStorePoolRetrySec", settings.RetrySeconds));
    settings.SourceCacheChunks =
        static_cast<uint32_t>(lookup.GetRegKeyOr("RpStorePoolSourceCacheChunks", settings.SourceCacheChunks));
    return settings;
}

// Runs the operation at least once and repeats it while its error is transient, so the operation
// must bear being run again. Waits start at 100 ms and double up to 5 s. It gives up when the next
// wait would pass the limit: with RetrySeconds 1 and instant failures it waits 100, 200 and 400
// ms, and the fourth failure is final because 700 + 800 exceeds 1000. With RetrySeconds 0 the
// first failure is final.
CStatus CPoolCopy::Retry(const char* what, const std::function<CLmError()>& operation)
{
    // A steady clock keeps changes of the system time from stretching or cutting the limit.
    auto start = std::chrono::steady_clock::now();
    auto limit = std::chrono::seconds(m_Settings.RetrySeconds);
    std::chrono::milliseconds wait(100);
    uint32_t tries = 0;
    for (;;) {
        CLmError error = operation();
        ++tries;
        if (!error.IsError())
            return CStatus();
        bool transient = CKxRadosPool::IsTransient(error);
        auto spent = std::chrono::steady_clock::now() - start;
        if (!transient || spent + wait > limit) {
            CStatus status;
            if (transient)
                status.Set(RPS_FAILED, static_cast<uint32_t>(-error.GetErrorCode()),
                           "%s: gave up after %u tries in %lld s: %s", what, tries,
                           static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(spent).count()),
                           error.AsString().c_str());
            else if (error.GetErrorCode() == -ENOENT)
                status.Set(RPS_NOT_FOUND, ENOENT, "%s: %s", what, error.AsString().c_str());
            else
                status.Set(RPS_FAILED, static_cast<uint32_t>(-error.GetErrorCode()), "%s: %s", what,
                           error.AsString().c_str());
            // A missing object is an answer several callers expect, such as a removal of something
            // already gone, so it is left to them to log it.
            if (status.GetCode() != RPS_NOT_FOUND)
                RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to reach the pool.");
            return status;
        }
        RPS_LOG(1, kPool, "%s failed, trying again in [%lld] ms: %s", what, static_cast<long long>(wait.count()),
                error.AsString().c_str());
        std::this_thread::sleep_for(wait);
        wait = std::min(wait * 2, std::chrono::milliseconds(5000));
    }
}

// The settings are stored before the first attempt because Retry takes its time limit from them.
CStatus CPoolCopy::Connect(const SPoolSettings& settings)
{
    m_Settings = settings;
    // With 0, RemoveUnnamed would remove every manifest, the one just pushed included.
    if (m_Settings.KeepManifests == 0)
        m_Settings.KeepManifests = 1;
    // A chunk size of 0 would keep the send loops of PushFromView from advancing.
    if (m_Settings.ChunkBytes < 4096)
        m_Settings.ChunkBytes = 4096;
    std::string what = "connect to pool " + settings.Rados.Pool + " as " + settings.Rados.Client;
    return Retry(what.c_str(), [this]() { return m_Pool.Connect(m_Settings.Rados); });
}

// Gives the numbers in ascending order, so the callers take the last one as the newest. The pool
// stays in this VM's namespace afterwards.
CStatus CPoolCopy::ListManifests(const std::string& vmId, std::vector<uint64_t>* pNumbers)
{
    pNumbers->clear();
    m_Pool.SetNamespace(vmId);
    std::vector<std::string> names;
    CStatus status = Retry("list the VM's objects", [&]() { return m_Pool.List(&names); });
    if (!status.Ok())
        return status;
    size_t prefix = strlen(kManifestPrefix);
    for (const std::string& name : names) {
        if (name.compare(0, prefix, kManifestPrefix) != 0)
            continue;
        char* end = nullptr;
        uint64_t number = std::strtoull(name.c_str() + prefix, &end, 10);
        // Only a name that ObjectName would give back counts, so manifest.5 and
        // manifest.0000000005x are passed over. Number 0 is left out because ReadManifest takes it
        // to mean the newest.
        if (end != nullptr && *end == '\0' && number != 0 && SPoolManifest::ObjectName(number) == name)
            pNumbers->push_back(number);
    }
    std::sort(pNumbers->begin(), pNumbers->end());
    return status;
}

// Number 0 selects the newest manifest. RPS_NOT_FOUND means that there is no such manifest,
// RPS_CORRUPT that one is there but cannot be used.
CStatus CPoolCopy::ReadManifest(const std::string& vmId, uint64_t number, SPoolManifest* pManifest)
{
    CStatus status;
    if (number == 0) {
        std::vector<uint64_t> numbers;
        status = ListManifests(vmId, &numbers);
        if (!status.Ok())
            return status;
        if (numbers.empty()) {
            status.Set(RPS_NOT_FOUND, 0, "Pool [%s] holds no manifest of VM [%s]", m_Settings.Rados.Pool.c_str(),
                       vmId.c_str());
            return status;
        }
        number = numbers.back();
    }
    m_Pool.SetNamespace(vmId);
    std::string object = SPoolManifest::ObjectName(number);
    uint64_t size = 0;
    status = Retry(("stat manifest " + object).c_str(), [&]() { return m_Pool.Stat(object, &size); });
    if (status.GetCode() == RPS_NOT_FOUND) {
        status.Set(RPS_NOT_FOUND, 0, "Pool [%s] holds no manifest [%s] of VM [%s]", m_Settings.Rados.Pool.c_str(),
                   object.c_str(), vmId.c_str());
        return status;
    }
    if (!status.Ok())
        return status;
    std::string text(size, '\0');
    size_t done = 0;
    status = Retry(("read manifest " + object).c_str(), [&]() { return m_Pool.Read(object, 0, &text[0], size, &done); });
    if (!status.Ok())
        return status;
    // The object can have become shorter since the stat. The text is cut to what was read, and
    // Parse then refuses an incomplete one.
    text.resize(done);
    status = SPoolManifest::Parse(text, object, pManifest);
    // A manifest can match its own checksum and still sit under another number's name or in
    // another VM's namespace, so its contents must agree with what was asked for.
    if (status.Ok() && (pManifest->Number != number || pManifest->VmId != vmId)) {
        status.Set(RPS_CORRUPT, 0, "Manifest [%s] names VM [%s] and number [%" PRIu64 "]", object.c_str(),
                   pManifest->VmId.c_str(), pManifest->Number);
        RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to read a manifest.");
    }
    return status;
}

// ---------------------------------------------------------------------------
// Push

CStatus CPoolCopy::WriteChunk(const std::string& object, const void* bytes, uint32_t length, uint64_t crc,
                              const std::map<std::string, bool>& existing, bool* pResumed)
{
    *pResumed = false;
    // The list of existing objects was taken once at the start of the push; an object that is not
    // in it is written without asking the pool first.
    std::string crcText = Hex(crc);
    if (existing.count(object) != 0) {
        // Written by a push that did not finish: kept when it is whole and
        // holds these bytes (the name fixes the range; the checksum, set in
        // the same operation as the bytes, tells it is the same).
        std::string stored;
        uint64_t size = 0;
        // These two queries are not repeated when they fail. A failure or a difference only leads
        // to the full write below, which replaces the object.
        if (!m_Pool.GetAttribute(object, kCrcAttribute, &stored).IsError() && stored == crcText &&
            !m_Pool.Stat(object, &size).IsError() && size == length) {
            *pResumed = true;
            return CStatus();
        }
    }
    std::map<std::string, std::string> attributes = {{kCrcAttribute, crcText}};
    return Retry(("write object " + object).c_str(),
                 [&]() { return m_Pool.WriteFull(object, bytes, length, attributes); });
}

// Opens the VM read-only for the length of the copy and closes it whether or not the copy worked.
// Clean-up runs only after the new manifest is written. When clean-up fails, its status is
// returned although the push itself took effect; the result's Manifest then holds the new number.
CStatus CPoolCopy::Push(CRpStore* store, const std::string& vmId, SPushResult* pResult)
{
    *pResult = SPushResult();
    CRpStore::OpenVmRpStoreArgs args;
    args.Guid = vmId;
    args.ReadOnly = true;
    boost::shared_ptr<CVmRpStore> vm;
    CLmError error = store->OpenVmRpStore(args, &vm);
    CStatus status;
    if (error.IsError()) {
        // A negative code is an errno with its sign turned, stored here as a positive one; any
        // other code becomes RPS_FAILED.
        status.Set(error.GetErrorCode() < 0 ? static_cast<uint32_t>(-error.GetErrorCode()) : RPS_FAILED, 0,
                   "Cannot open VM [%s] read-only: %s", vmId.c_str(), error.AsString().c_str());
        RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to push.");
        return status;
    }
    status = PushFromView(vm, vmId, pResult);
    store->CloseVmRpStore(vm);  // result ignored: a read-only view closes without writing
    if (status.Ok())
        status = RemoveUnnamed(vmId, pResult);
    return status;
}

// Does the same as Push on a view the caller has opened, and leaves that view open.
CStatus CPoolCopy::PushView(const boost::shared_ptr<CVmRpStore>& view, const std::string& vmId, SPushResult* pResult)
{
    *pResult = SPushResult();
    CStatus status = PushFromView(view, vmId, pResult);
    if (status.Ok())
        status = RemoveUnnamed(vmId, pResult);
    return status;
}

// Finds the manifest to build on, takes a copy of the committed state, sends the journal chunks
// and then the database, and writes the manifest last. After a failure before that last step the
// pool holds at most some extra objects, which a repeated push can use again.
CStatus CPoolCopy::PushFromView(const boost::shared_ptr<CVmRpStore>& vm, const std::string& vmId, SPushResult* pResult)
{
    CStatus status;
    m_Pool.SetNamespace(vmId);
    SPoolManifest previous;
    std::vector<uint64_t> numbers;
    status = ListManifests(vmId, &numbers);
    if (!status.Ok())
        return status;
    // The newest manifest that reads whole is what this push builds on; a
    // damaged one is passed over (and removed with the old ones later).
    for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
        CStatus read = ReadManifest(vmId, *it, &previous);
        if (read.Ok())
            break;
        // Any other failure, such as a pool out of reach or a newer format, ends the push, as it
        // does not show that the manifest is damaged.
        if (read.GetCode() != RPS_CORRUPT)
            return read;
        // Parse may have filled in part of the damaged manifest, and its chunks must not be taken
        // over.
        previous = SPoolManifest();
    }
    // Counts on from the highest number present, even a damaged manifest's, so no manifest is
    // overwritten; the first push gets 1. A push that ended before its manifest leaves its number
    // free. The next push then uses the same number, arrives at the same names for new chunks and
    // finds those already sent.
    uint64_t number = (numbers.empty() ? 0 : numbers.back()) + 1;
    std::vector<std::string> names;
    status = Retry("list the VM's objects", [&]() { return m_Pool.List(&names); });
    if (!status.Ok())
        return status;
    std::map<std::string, bool> existing;
    for (const std::string& name : names)
        existing[name] = true;

    SPoolManifest manifest;
    manifest.VmId = vmId;
    manifest.Number = number;
    manifest.Time = static_cast<uint64_t>(time(nullptr));
    std::list<CVmRpStore::RP> rps;
    // When the list cannot be had, both values keep their defaults and the push goes on, as they
    // only describe the manifest.
    if (vm->GetRpList(&rps).Ok()) {
        manifest.NumRps = static_cast<uint32_t>(rps.size());
        for (const CVmRpStore::RP& rp : rps)
            manifest.NewestSeqNum = std::max<uint64_t>(manifest.NewestSeqNum, rp.SeqNum);
    }

    // The process id keeps pushes of the same VM by different processes from sharing one copy.
    std::string dbPath = TempDir(m_Settings) + "/rpstore-push-" + vmId + "-" + std::to_string(getpid()) + ".db";
    std::vector<CVmRpStore::SCopyFile> files;
    // The lengths listed here bound everything read from the journals below, so bytes appended
    // while the push runs are not sent.
    status = vm->CopyCommittedState(dbPath, &files);
    if (!status.Ok())
        return status;  // logged

    // Holds pointers into previous.Files, so that manifest must stay unchanged until the last file
    // is done.
    std::map<std::pair<uint32_t, uint64_t>, const SPoolFile*> before;
    for (const SPoolFile& file : previous.Files)
        before[std::make_pair(file.Level, file.Id)] = &file;
    std::vector<char> buffer(m_Settings.ChunkBytes);
    // Chunks are sent a few at a time: the next one is read and checksummed
    // while the cluster writes the ones before. Each is counted and passed
    // as a step once written, in order.
    struct SInFlight {
        std::string Object;
        // Keeps the chunk's bytes in place until the cluster is done with them, and for a second
        // try in finishOne.
        std::vector<char> Bytes;
        uint64_t Crc = 0;
        void* Handle = nullptr;
    };
    // Bounds the memory held by writes on their way: at the largest chunk size of 64 MiB, four of
    // them take 256 MiB besides the read buffer.
    const size_t kInFlight = 4;
    std::list<SInFlight> inFlight;
    // Waits for the oldest write, so the list must not be empty. The entry is removed only after a
    // possible second try, which still uses its bytes, and it is removed after a failure too, so
    // that the loop that drains the list comes to an end.
    auto finishOne = [&]() {
        SInFlight& write = inFlight.front();
        CLmError error = m_Pool.WaitWrite(write.Handle, write.Object);
        CStatus finished;
        if (error.IsError()) {
            // Tried again one at a time, with the waits of Retry.
            std::map<std::string, std::string> attributes = {{kCrcAttribute, Hex(write.Crc)}};
            finished = Retry(("write object " + write.Object).c_str(), [&]() {
                return m_Pool.WriteFull(write.Object, write.Bytes.data(), write.Bytes.size(), attributes);
            });
        }
        if (finished.Ok()) {
            ++pResult->ObjectsSent;
            pResult->BytesSent += write.Bytes.size();
            Step("chunk", write.Object);
        }
        inFlight.pop_front();
        return finished;
    };
    for (const CVmRpStore::SCopyFile& copy : files) {
        SPoolFile file;
        file.Level = copy.Level;
        file.Id = copy.Id;
        file.Length = copy.Length;
        // Holds for a file sent whole; a file that continues an earlier copy takes over the old
        // generation below.
        file.Generation = number;
        uint64_t from = 0;
        auto it = before.find(std::make_pair(copy.Level, copy.Id));
        // A file that is now shorter than its earlier copy cannot be a continuation of it, and one
        // without chunks has nothing to compare.
        if (it != before.end() && it->second->Length <= copy.Length && !it->second->Chunks.empty()) {
            // The file is the one sent before when its last chunk still
            // holds the same bytes: journal files only grow below the end of
            // their committed RPs. Else (the VM store was made anew and the
            // id given out again) it is sent whole under a new generation.
            const SPoolChunk& last = it->second->Chunks.back();
            std::vector<char> tail(last.Length);
            status = vm->ReadJournalBytes(copy.Level, copy.Id, static_cast<uint32_t>(last.Offset), tail.data(),
                                          last.Length);
            if (status.Ok() && Crc(tail.data(), tail.size()) == last.Crc) {
                // Say 10000 bytes were sent in chunks of 4096, 4096 and 1808, and the file now has
                // 15000. The last chunk is compared at offset 8192; when it matches, all three are
                // kept and sending goes on at 10000 with chunks of 4096 and 904. Chunks therefore
                // need not start at a multiple of the chunk size.
                file.Generation = it->second->Generation;
                file.Chunks = it->second->Chunks;
                from = it->second->Length;
                pResult->BytesKept += from;
            }
            // A tail that differs or cannot be read is no failure of the push: the file is sent
            // from offset 0 instead.
            status = CStatus();
        }
        for (uint64_t offset = from; offset < copy.Length;) {
            uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(m_Settings.ChunkBytes, copy.Length - offset));
            status = vm->ReadJournalBytes(copy.Level, copy.Id, static_cast<uint32_t>(offset), buffer.data(), length);
            if (!status.Ok())
                break;
            SPoolChunk chunk;
            chunk.Offset = offset;
            chunk.Length = length;
            chunk.Crc = Crc(buffer.data(), length);
            chunk.Object = JournalObject(copy.Level, copy.Id, file.Generation, offset, length);
            // Recorded before the write is confirmed. That is sound because a failed write leaves
            // the status failed, and no manifest is written then.
            file.Chunks.push_back(chunk);
            offset += length;
            bool resumed = false;
            // An object by this name is already in the pool, so WriteChunk decides whether it can
            // stay. This runs in place, outside the list of writes under way.
            if (existing.count(chunk.Object) != 0) {
                status = WriteChunk(chunk.Object, buffer.data(), length, chunk.Crc, existing, &resumed);
                if (!status.Ok())
                    break;
                if (resumed) {
                    ++pResult->ObjectsResumed;
                    pResult->BytesKept += length;
                } else {
                    ++pResult->ObjectsSent;
                    pResult->BytesSent += length;
                }
                Step("chunk", chunk.Object);
                continue;
            }
            if (inFlight.size() >= kInFlight) {
                status = finishOne();
                if (!status.Ok())
                    break;
            }
            SInFlight write;
            write.Object = chunk.Object;
            // The read buffer is filled again for the next chunk while this write is still
            // running, so the write needs its own copy.
            write.Bytes.assign(buffer.begin(), buffer.begin() + length);
            write.Crc = chunk.Crc;
            std::map<std::string, std::string> attributes = {{kCrcAttribute, Hex(chunk.Crc)}};
            CLmError error = m_Pool.StartWriteFull(write.Object, write.Bytes.data(), length, attributes, &write.Handle);
            if (error.IsError()) {
                // Not started: sent now, one at a time, with the waits of Retry.
                status = Retry(("write object " + write.Object).c_str(), [&]() {
                    return m_Pool.WriteFull(write.Object, write.Bytes.data(), length, attributes);
                });
                if (!status.Ok())
                    break;
                ++pResult->ObjectsSent;
                pResult->BytesSent += length;
                Step("chunk", write.Object);
                continue;
            }
            // Moving the vector keeps its heap buffer, so the address given to StartWriteFull
            // stays valid inside the list.
            inFlight.push_back(std::move(write));
        }
        if (!status.Ok())
            break;
        manifest.Files.push_back(std::move(file));
    }
    // Every chunk is written before the manifest may name it.
    while (!inFlight.empty()) {
        // This runs after a failure as well, because writes under way still use the buffers in the
        // list. The first error is the one kept.
        CStatus finished = finishOne();
        if (status.Ok())
            status = finished;
    }

    if (status.Ok()) {
        // The database snapshot, in chunks named after this manifest.
        CLmFile db;
        CLmError error = db.Open(dbPath, CLmFile::OPEN_READ_ONLY, 0);
        struct stat info;
        if (!error.IsError())
            error = CLmFile::Stat(dbPath, info);
        if (error.IsError()) {
            status.SetError(RPS_OS_ERROR, error);
            RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to read the database copy [%s].", dbPath.c_str());
        } else {
            manifest.DbLength = static_cast<uint64_t>(info.st_size);
            // A database that did not change since the previous manifest
            // keeps that manifest's objects.
            CLmCRC64 whole;
            // This first pass only computes the checksum of the whole copy, to compare it with the
            // previous manifest's. A read that fails here just ends the pass; the second pass
            // reads again and reports the error.
            for (uint64_t offset = 0; offset < manifest.DbLength && status.Ok();) {
                uint32_t length =
                    static_cast<uint32_t>(std::min<uint64_t>(m_Settings.ChunkBytes, manifest.DbLength - offset));
                uint32_t done = 0;
                error = db.ReadAt(offset, buffer.data(), length, &done);
                if (error.IsError() || done != length)
                    break;
                whole.UpdateCRC64(buffer.data(), length);
                offset += length;
            }
            // The kept objects carry an older number in their names: manifest 5 may name
            // db.0000000003.0. RemoveUnnamed leaves them alone because it goes by what the kept
            // manifests name, not by the number.
            if (!previous.DbChunks.empty() && previous.DbLength == manifest.DbLength &&
                previous.DbCrc == whole.GetCRC64()) {
                manifest.DbCrc = previous.DbCrc;
                manifest.DbChunks = previous.DbChunks;
                pResult->BytesKept += manifest.DbLength;
            }
            // The second pass computes the checksum again over the bytes it sends, so it must
            // start afresh.
            whole.Reset();
            uint32_t index = 0;
            // When the previous chunks were taken over, the offset starts at the end and nothing
            // is sent.
            for (uint64_t offset = manifest.DbChunks.empty() ? 0 : manifest.DbLength;
                 offset < manifest.DbLength && status.Ok(); ++index) {
                uint32_t length =
                    static_cast<uint32_t>(std::min<uint64_t>(m_Settings.ChunkBytes, manifest.DbLength - offset));
                uint32_t done = 0;
                error = db.ReadAt(offset, buffer.data(), length, &done);
                if (error.IsError() || done != length) {
                    if (error.IsError())
                        status.SetError(RPS_OS_ERROR, error);
                    else
                        status.Set(RPS_OS_ERROR, 0, "Short read of [%s]", dbPath.c_str());
                    RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to read the database copy.");
                    break;
                }
                whole.UpdateCRC64(buffer.data(), length);
                SPoolChunk chunk;
                chunk.Offset = offset;
                chunk.Length = length;
                chunk.Crc = Crc(buffer.data(), length);
                chunk.Object = DbObject(number, index);
                bool resumed = false;
                status = WriteChunk(chunk.Object, buffer.data(), length, chunk.Crc, existing, &resumed);
                if (status.Ok()) {
                    ++pResult->ObjectsSent;
                    pResult->BytesSent += length;
                    manifest.DbChunks.push_back(chunk);
                    offset += length;
                }
            }
            // An index of 0 means that the loop did not run, and a checksum taken over from the
            // previous manifest must then stay.
            if (index != 0)
                manifest.DbCrc = whole.GetCRC64();
            db.Close();  // result ignored: it was only read
        }
        if (status.Ok())
            Step("database", DbObject(number, 0));
    }
    CLmFile::Delete(dbPath, true);  // result ignored: a leftover copy in the temporary directory is harmless

    if (status.Ok()) {
        // The commit point of the push: every object it names is in the pool.
        std::string text = manifest.ToText();
        std::string object = SPoolManifest::ObjectName(number);
        // No checksum attribute is set here, since the manifest's closing line already checks its
        // text.
        status = Retry(("write manifest " + object).c_str(),
                       [&]() { return m_Pool.WriteFull(object, text.data(), text.size(), {}); });
        if (status.Ok()) {
            pResult->Manifest = number;
            RPS_LOG(1, kPool,
                    "Pushed VM [%s] as manifest [%s]. RPs [%u], Files [%zu], Sent [%" PRIu64 "] bytes in [%u] objects, "
                    "Kept [%" PRIu64 "] bytes, Resumed [%u] objects",
                    vmId.c_str(), object.c_str(), manifest.NumRps, manifest.Files.size(), pResult->BytesSent,
                    pResult->ObjectsSent, pResult->BytesKept, pResult->ObjectsResumed);
            Step("manifest", object);
        }
    }
    if (!status.Ok())
        RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to push VM [%s]; the pool keeps its earlier manifests.",
                        vmId.c_str());
    return status;
}

// Must run only after the push has written its manifest, because chunks that no manifest names yet
// would be removed. For the same reason no other push of this VM may be under way.
CStatus CPoolCopy::RemoveUnnamed(const std::string& vmId, SPushResult* pResult)
{
    // Old manifests go first, then the objects that no kept manifest names:
    // an end at any point leaves every kept manifest whole, and the next
    // push's clean-up removes what is left.
    std::vector<uint64_t> numbers;
    CStatus status = ListManifests(vmId, &numbers);
    if (!status.Ok())
        return status;
    std::set<std::string> named;
    std::vector<uint64_t> kept;
    size_t keep = m_Settings.KeepManifests;
    for (size_t i = 0; i < numbers.size(); ++i) {
        // Counts manifests by position, not by number: with 3, 4, 5 and 6 present and two to keep,
        // 3 and 4 are removed because 4 and 3 remaining exceed 2, while 5 and 6 stay. A damaged
        // manifest among the newest takes up one of the places.
        if (numbers.size() - i > keep) {
            std::string object = SPoolManifest::ObjectName(numbers[i]);
            status = Retry(("remove manifest " + object).c_str(), [&]() { return m_Pool.Remove(object); });
            // An object that is already gone is as good as removed; an earlier try may have taken
            // effect although it reported an error.
            if (!status.Ok() && status.GetCode() != RPS_NOT_FOUND)
                return status;
            status = CStatus();
            ++pResult->ManifestsRemoved;
            Step("cleanup", object);
            continue;
        }
        SPoolManifest manifest;
        status = ReadManifest(vmId, numbers[i], &manifest);
        if (!status.Ok()) {
            // A kept manifest that does not read whole may still name what a
            // pull of it needs: nothing is removed this time.
            RPS_LOG(1, kPool, "Leaving the pool's objects of VM [%s] as they are: manifest [%" PRIu64 "] does not read",
                    vmId.c_str(), numbers[i]);
            return CStatus();
        }
        for (const std::string& object : manifest.Objects())
            named.insert(object);
        kept.push_back(numbers[i]);
    }
    std::vector<std::string> names;
    // Listed after the old manifests are gone, so the chunks that only they named are found in
    // this same run.
    status = Retry("list the VM's objects", [&]() { return m_Pool.List(&names); });
    if (!status.Ok())
        return status;
    std::set<std::string> manifests;
    for (uint64_t number : kept)
        manifests.insert(SPoolManifest::ObjectName(number));
    for (const std::string& name : names) {
        if (named.count(name) != 0 || manifests.count(name) != 0)
            continue;
        // Goes by the prefixes that JournalObject and DbObject write. A new kind of object must be
        // added here, or it would stay in the pool for good.
        if (name.compare(0, 2, "j.") != 0 && name.compare(0, 3, "db.") != 0)
            continue;  // not ours
        status = Retry(("remove object " + name).c_str(), [&]() { return m_Pool.Remove(name); });
        if (!status.Ok() && status.GetCode() != RPS_NOT_FOUND)
            return status;
        status = CStatus();
        ++pResult->ObjectsRemoved;
        Step("cleanup", name);
    }
    return status;
}

// ---------------------------------------------------------------------------
// Pull

CStatus CPoolCopy::ReadChunk(const SPoolChunk& chunk, std::string* pBytes)
{
    // The read fills the string in place, so it needs its full size first. Its contents count only
    // when the returned status is good.
    pBytes->assign(chunk.Length, '\0');
    size_t done = 0;
    CStatus status = Retry(("read object " + chunk.Object).c_str(),
                           [&]() { return m_Pool.Read(chunk.Object, 0, &(*pBytes)[0], chunk.Length, &done); });
    // The manifest promises this object, so its absence is damage; RPS_NOT_FOUND would look like a
    // missing manifest to the caller.
    if (status.GetCode() == RPS_NOT_FOUND) {
        status.Set(RPS_CORRUPT, 0, "Object [%s] is missing from the pool", chunk.Object.c_str());
        RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to read a chunk.");
        return status;
    }
    if (!status.Ok())
        return status;
    uint64_t size = 0;
    // The read asks for no more than the chunk's length, so it cannot show extra bytes at the end;
    // the object's size does. A failed stat is passed over, as the length read and the checksum
    // are still compared.
    bool longer = !m_Pool.Stat(chunk.Object, &size).IsError() && size != chunk.Length;
    if (done != chunk.Length || longer) {
        status.Set(RPS_CORRUPT, 0, "Object [%s] holds [%" PRIu64 "] bytes, its manifest says [%u]",
                   chunk.Object.c_str(), longer ? size : static_cast<uint64_t>(done), chunk.Length);
    } else if (Crc(pBytes->data(), pBytes->size()) != chunk.Crc) {
        status.Set(RPS_CORRUPT, 0, "Object [%s] does not match its checksum", chunk.Object.c_str());
    }
    if (!status.Ok())
        RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to read a chunk.");
    return status;
}

// Used by both Pull and PrepareSource. An existing file at the path is emptied first, and after a
// failure an incomplete one stays behind for the caller to deal with.
CStatus CPoolCopy::FetchDatabase(const SPoolManifest& manifest, const std::string& path)
{
    CStatus status;
    CLmFile file;
    CLmError error = file.Open(path, CLmFile::OPEN_READ_WRITE | CLmFile::OPEN_CREATE | CLmFile::OPEN_TRUNCATE, 0644);
    if (error.IsError()) {
        status.SetError(RPS_OS_ERROR, error);
        RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to create [%s].", path.c_str());
        return status;
    }
    CLmCRC64 whole;
    for (const SPoolChunk& chunk : manifest.DbChunks) {
        std::string bytes;
        status = ReadChunk(chunk, &bytes);
        if (status.Ok())
            status = WriteLocalFile(path, bytes, chunk.Offset, &file);
        if (!status.Ok())
            break;
        whole.UpdateCRC64(bytes.data(), bytes.size());
    }
    // Each chunk has matched its own checksum by now. This one checks that together, in this
    // order, they make up the database that was pushed.
    if (status.Ok() && whole.GetCRC64() != manifest.DbCrc) {
        status.Set(RPS_CORRUPT, 0, "The database of manifest [%s] does not match its checksum",
                   SPoolManifest::ObjectName(manifest.Number).c_str());
    }
    if (status.Ok()) {
        // Durable before the VM directory is renamed into place.
        error = file.Flush();
        if (error.IsError())
            status.SetError(RPS_OS_ERROR, error);
    }
    file.Close();  // result ignored: flushed above, or failed already
    if (!status.Ok())
        RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to fetch the database into [%s].", path.c_str());
    return status;
}

// Builds the VM in a temporary directory and renames it at the end, so the VM's own name appears
// in the store only with everything in it. Number 0 pulls the newest manifest.
CStatus CPoolCopy::Pull(const std::string& vmId, uint64_t number, const std::string& storePath, SPullResult* pResult)
{
    *pResult = SPullResult();
    CStatus status;
    std::string vmDir = CLmPath::Append(storePath, vmId);
    if (CLmPath::Exists(vmDir)) {
        status.Set(RPS_INVALID_STATE, 0, "The store [%s] holds VM [%s] already", storePath.c_str(), vmId.c_str());
        RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to pull.");
        return status;
    }
    SPoolManifest manifest;
    status = ReadManifest(vmId, number, &manifest);
    if (!status.Ok())
        return status;
    // Lies inside the store itself so that the rename stays within one file system, and carries
    // the process id to keep pulls by different processes apart.
    std::string temp = CLmPath::Append(storePath, "." + vmId + ".pull-" + std::to_string(getpid()));
    CLmDirectory::Remove(temp, true, true);  // result ignored: a leftover of an earlier pull, if any
    CLmError error = CLmDirectory::Create(temp, true);
    if (error.IsError()) {
        status.SetError(RPS_PLATFORM_ERROR, error);
        RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to create [%s].", temp.c_str());
        return status;
    }
    for (const SPoolFile& poolFile : manifest.Files) {
        std::string dir = CLmPath::Append(temp, LevelDir(poolFile.Level));
        error = CLmDirectory::Create(dir, true);
        std::string path = CLmPath::Append(dir, CJournal::GetFileName(poolFile.Id));
        CLmFile file;
        if (!error.IsError())
            error = file.Open(path, CLmFile::OPEN_READ_WRITE | CLmFile::OPEN_CREATE | CLmFile::OPEN_TRUNCATE, 0644);
        if (error.IsError()) {
            status.SetError(RPS_PLATFORM_ERROR, error);
            RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to create [%s].", path.c_str());
            break;
        }
        for (const SPoolChunk& chunk : poolFile.Chunks) {
            std::string bytes;
            status = ReadChunk(chunk, &bytes);
            if (status.Ok())
                status = WriteLocalFile(path, bytes, chunk.Offset, &file);
            if (!status.Ok())
                break;
            pResult->Bytes += bytes.size();
        }
        if (status.Ok()) {
            // Every file is durable before the VM directory is renamed into
            // place (and its directory entry with its first flush).
            error = file.Flush();
            if (error.IsError())
                status.SetError(RPS_OS_ERROR, error);
        }
        file.Close();  // result ignored: flushed above, or failed already
        if (!status.Ok())
            break;
        // Files and Bytes count the journal files only, not the database.
        ++pResult->Files;
    }
    if (status.Ok())
        status = FetchDatabase(manifest, CLmPath::Append(temp, kDbFileName));
    if (status.Ok()) {
        for (const SPoolFile& poolFile : manifest.Files)
            CLmFile::SyncDirectory(CLmPath::Append(temp, LevelDir(poolFile.Level)));  // result ignored: synced by the first flush already
        CLmFile::SyncDirectory(temp);  // result ignored: as above
        // rename does not replace a directory that has entries, so a VM created under this name
        // since the check at the start is left as it is and the pull fails.
        if (::rename(temp.c_str(), vmDir.c_str()) != 0) {
            status.Set(RPS_OS_ERROR, static_cast<uint32_t>(errno), "Cannot rename [%s] to [%s]: %s", temp.c_str(),
                       vmDir.c_str(), strerror(errno));
            RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to pull.");
        } else {
            CLmFile::SyncDirectory(storePath);  // result ignored: the store is whole either way
        }
    }
    if (!status.Ok()) {
        CLmDirectory::Remove(temp, true, true);  // result ignored: the pull's failure is what is reported
        return status;
    }
    pResult->Manifest = manifest.Number;
    RPS_LOG(1, kPool, "Pulled VM [%s] from manifest [%" PRIu64 "] into [%s]. Files [%u], Bytes [%" PRIu64 "]",
            vmId.c_str(), manifest.Number, vmDir.c_str(), pResult->Files, pResult->Bytes);
    return status;
}

// Sets up a directory with the database and empty level folders, while the journal bytes stay in
// the pool. Unlike Pull it deletes an existing directory of that VM, so the path must be a working
// area and not a store whose VM is needed. The source keeps a pointer to this object, which must
// outlive it and stay in this VM's namespace while the source is read, since chunk reads do not
// set the namespace themselves.
CStatus CPoolCopy::PrepareSource(const std::string& vmId, uint64_t number, const std::string& storePath,
                                 std::unique_ptr<CPoolJournalSource>* pSource)
{
    SPoolManifest manifest;
    CStatus status = ReadManifest(vmId, number, &manifest);
    if (!status.Ok())
        return status;
    std::string vmDir = CLmPath::Append(storePath, vmId);
    CLmDirectory::Remove(vmDir, true, true);  // result ignored: what an earlier run left
    CLmError error = CLmDirectory::Create(vmDir, true);
    for (const SPoolFile& file : manifest.Files) {
        if (!error.IsError())
            error = CLmDirectory::Create(CLmPath::Append(vmDir, LevelDir(file.Level)), true);
    }
    if (error.IsError()) {
        status.SetError(RPS_PLATFORM_ERROR, error);
        RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to create [%s].", vmDir.c_str());
        return status;
    }
    status = FetchDatabase(manifest, CLmPath::Append(vmDir, kDbFileName));
    if (!status.Ok())
        return status;
    pSource->reset(new CPoolJournalSource(this, manifest, m_Settings.SourceCacheChunks));
    return status;
}

// ---------------------------------------------------------------------------
// The pool as a journal source

CPoolJournalSource::CPoolJournalSource(CPoolCopy* pCopy, const SPoolManifest& manifest, uint32_t cacheChunks)
    : m_pCopy(pCopy), m_Manifest(manifest), m_CacheChunks(cacheChunks == 0 ? 1 : cacheChunks)
{
    // Fills both maps once. Their entries are not added or removed later, so ListFiles and ReadAt
    // search them without the lock; bChecked, the cache and the first failure are what it
    // protects. The chunk pointers lead into m_Manifest, whose files must therefore stay
    // unchanged.
    for (const SPoolFile& file : m_Manifest.Files) {
        auto key = std::make_pair(file.Level, file.Id);
        m_Lengths[key] = file.Length;
        std::map<uint64_t, SChunkState>& chunks = m_Chunks[key];
        for (const SPoolChunk& chunk : file.Chunks)
            chunks[chunk.Offset].pChunk = &chunk;
    }
}

// Returns an empty text while no failure has been noted.
std::string CPoolJournalSource::GetFirstFailure()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_FirstFailure;
}

// Later failures leave the first one in place.
void CPoolJournalSource::NoteFailure(const CStatus& status)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_FirstFailure.empty())
        m_FirstFailure = std::string(RpsCodeName(status.GetCode())) + ": " + status.GetMsg();
}

// Answers from the manifest, not from the disk, where the level folders are empty. A made-up file
// name lets ParseJournalPath read the level: /s/vm/Level_02 gives 2. A folder that is not a level
// gives an empty list and no error, and so does a path with a slash at its end.
CStatus CPoolJournalSource::ListFiles(const std::string& dir, std::map<uint64_t, uint32_t>* pFiles)
{
    pFiles->clear();
    uint32_t level = 0;
    uint64_t id = 0;
    // The folder's own name says the level ("Level_NN").
    if (!ParseJournalPath(dir + "/Journal.1", &level, &id))
        return CStatus();
    for (const auto& entry : m_Lengths) {
        if (entry.first.first == level)
            (*pFiles)[entry.first.second] = entry.second;
    }
    return CStatus();
}

// The caller must hold m_Lock. The list runs from the chunk used longest ago to the latest one,
// and a hit moves to the end; splice keeps the iterator valid, so it can still be read afterwards.
// A miss returns an empty pointer.
std::shared_ptr<std::string> CPoolJournalSource::FindCachedLocked(const SPoolChunk* chunk)
{
    for (auto it = m_Cache.begin(); it != m_Cache.end(); ++it) {
        if (it->first == chunk) {
            m_Cache.splice(m_Cache.end(), m_Cache, it);
            return it->second;
        }
    }
    return std::shared_ptr<std::string>();
}

// The range must lie within the chunk. The first read fetches the whole object, checks it and
// caches it; once the chunk has been checked and has left the cache, later reads fetch just their
// range. m_Lock is not held during pool reads, and where both locks are needed, the chunk's Fetch
// lock is taken first.
CStatus CPoolJournalSource::ReadFromChunk(SChunkState* state, uint64_t offset, char* out, uint32_t length)
{
    const SPoolChunk* chunk = state->pChunk;
    std::shared_ptr<std::string> bytes;
    bool checked = false;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        checked = state->bChecked;
        bytes = FindCachedLocked(chunk);
    }
    // The checksum covers the whole object, so a range cannot be compared with it; only the length
    // is. The range does not enter the cache either.
    if (!bytes && checked) {
        // Checked once already: a range read of the object.
        size_t done = 0;
        CKxRadosPool& pool = m_pCopy->GetPool();
        CStatus status = m_pCopy->Retry(("read object " + chunk->Object).c_str(), [&]() {
            return pool.Read(chunk->Object, offset - chunk->Offset, out, length, &done);
        });
        if (status.Ok() && done != length) {
            status.Set(RPS_CORRUPT, 0, "Object [%s] is shorter than its manifest says", chunk->Object.c_str());
            RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to read from the pool.");
        }
        m_BytesRead.fetch_add(done);
        return status;
    }
    if (!bytes) {
        // Readers of the same chunk wait here, so one of them fetches it and the others find it in
        // the cache, while readers of other chunks carry on.
        std::lock_guard<std::mutex> fetch(state->Fetch);
        {
            // Another read may have fetched it while this one waited.
            std::lock_guard<std::mutex> lock(m_Lock);
            bytes = FindCachedLocked(chunk);
        }
        if (!bytes) {
            bytes = std::make_shared<std::string>();
            // After a failure bChecked stays false, so the next read fetches and checks the whole
            // object again.
            CStatus status = m_pCopy->ReadChunk(*chunk, bytes.get());
            if (!status.Ok())
                return status;  // logged, naming the object
            m_BytesRead.fetch_add(bytes->size());
            std::lock_guard<std::mutex> lock(m_Lock);
            state->bChecked = true;
            m_Cache.emplace_back(chunk, bytes);
            // Dropping an entry does not take the bytes from a reader that is still copying, since
            // it holds its own shared pointer.
            while (m_Cache.size() > m_CacheChunks)
                m_Cache.pop_front();
        }
    }
    memcpy(out, bytes->data() + (offset - chunk->Offset), length);
    return CStatus();
}

// Fills the ranges in turn from as many chunks as the read spans. A read past the end of the file
// stops early with a good status, so the caller must look at *pDone. After a failed chunk *pDone
// holds the bytes filled before it.
CStatus CPoolJournalSource::ReadAt(const std::string& path, uint64_t offset, const struct iovec* ranges,
                                   uint32_t count, uint64_t length, uint64_t* pDone)
{
    *pDone = 0;
    CStatus status;
    uint32_t level = 0;
    uint64_t id = 0;
    auto files = ParseJournalPath(path, &level, &id) ? m_Chunks.find(std::make_pair(level, id)) : m_Chunks.end();
    if (files == m_Chunks.end()) {
        status.Set(RPS_NOT_FOUND, 0, "Manifest [%s] holds no journal file [%s]",
                   SPoolManifest::ObjectName(m_Manifest.Number).c_str(), path.c_str());
        RPS_LOG_FAILURE(kPool, __LINE__, status, "Failed to read from the pool.");
        return status;
    }
    std::map<uint64_t, SChunkState>& chunks = files->second;
    uint32_t range = 0;
    uint64_t rangeUsed = 0;
    while (*pDone < length && range < count) {
        uint64_t at = offset + *pDone;
        // Finds the first chunk that starts after the position and steps back one. With chunks at
        // 0, 4096 and 8192, position 5000 finds 8192 and goes back to 4096, and so does position
        // 4096 itself. Only a file without chunks gives begin here, since the first chunk starts
        // at 0.
        auto it = chunks.upper_bound(at);
        if (it == chunks.begin())
            break;
        --it;
        const SPoolChunk* chunk = it->second.pChunk;
        if (at >= chunk->Offset + chunk->Length)
            break;  // past the file's end: a short read
        uint64_t inChunk = chunk->Offset + chunk->Length - at;
        uint64_t inRange = ranges[range].iov_len - rangeUsed;
        // Stops at whichever ends first, the chunk, the range or the request. At 5000 in the chunk
        // from 4096 to 8192 there are 3192 bytes left; a range of 2000 makes the piece 2000, and
        // the next range goes on at 7000 in the same chunk.
        uint64_t piece = std::min<uint64_t>(std::min(inChunk, inRange), length - *pDone);
        status = ReadFromChunk(&it->second, at, static_cast<char*>(ranges[range].iov_base) + rangeUsed,
                               static_cast<uint32_t>(piece));
        if (!status.Ok()) {
            NoteFailure(status);
            return status;
        }
        *pDone += piece;
        rangeUsed += piece;
        // An empty range is passed over here as well, after a piece of 0 bytes.
        if (rangeUsed == ranges[range].iov_len) {
            ++range;
            rangeUsed = 0;
        }
    }
    return status;
}
