/*
 * Sets up a fuzz process once and then turns fuzz input into journal bytes and per-input
 * directories for the targets. Initialize must come first: it creates the Scratch that the
 * directory functions dereference, routes the log into it and installs the hook that counts
 * reported invariants. AppendEntries draws types, payloads and faults from the input and passes
 * them through EntryBytes, which adds header and checksums. A broken property goes to Fail and
 * stops the process, while reported invariants are only tallied and printed at normal exit.
 */
#include "FuzzSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/KxDebugLog.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/LockManager.h"
#include "support/TestSupport.h"

namespace rpsfuzz {

namespace {

struct Scratch {
    rpstest::TempDir Root;  // removed when the process ends normally
    std::string LogPath;
    std::string CaseDir;
    // Inputs started so far; it only times the truncation of the log in NewCaseDir.
    uint64_t Cases = 0;
    std::string Target;
};

// Null until Initialize runs, then owned by the static there; ScratchDir and NewCaseDir use it
// unchecked.
Scratch* g_pScratch = nullptr;

// Distinct broken invariants the library reported, with their counts,
// printed when the process ends: forged input may reach them, and the run's
// report shows which.
std::mutex g_AssertMutex;
std::map<std::string, uint64_t> g_Asserts;  // guarded by g_AssertMutex

void PrintAssertions()
{
    std::lock_guard<std::mutex> lock(g_AssertMutex);
    for (const auto& item : g_Asserts)
        std::fprintf(stderr, "rpstore-fuzz: %s: invariant reported %llu times: %s\n",
                     g_pScratch ? g_pScratch->Target.c_str() : "", static_cast<unsigned long long>(item.second),
                     item.first.c_str());
}

}  // namespace

void Initialize(const char* targetName)
{
    // A second call changes nothing and keeps the first target name.
    if (g_pScratch != nullptr)
        return;
    g_pScratch = new Scratch();  // kept to the end: its directory goes with the static below
    static std::unique_ptr<Scratch> owner(g_pScratch);
    g_pScratch->Target = targetName;
    g_pScratch->LogPath = g_pScratch->Root / "rpstore.log";
    g_pScratch->CaseDir = g_pScratch->Root / "case";
    // Before the first log line: the sink opens its file once.
    ::setenv("RPSTORE_LOG_FILE", g_pScratch->LogPath.c_str(), 1);
    ::unsetenv("RPSTORE_ASSERT_ABORT");
    ::unsetenv("RPSTORE_CONFIG");
    // Sees each captured log line and keeps only those starting with the prefix, whose terminating
    // zero is left out of the comparison. "Assertion failed: a > b" is counted under "a > b", so
    // equal texts share one entry.
    KxDebugLog::setCaptureHook([](const std::string& line) {
        static const char prefix[] = "Assertion failed: ";
        if (line.compare(0, sizeof(prefix) - 1, prefix) != 0)
            return;
        std::lock_guard<std::mutex> lock(g_AssertMutex);
        ++g_Asserts[line.substr(sizeof(prefix) - 1)];
    });
    // Registered after the static owner was constructed, so at exit it runs before the owner is
    // destroyed and can still read Target.
    std::atexit(&PrintAssertions);
    CStatus status = CLockManager::Initialize();
    FUZZ_CHECK(status.Ok(), status.ToStr());
}

const std::string& ScratchDir()
{
    return g_pScratch->Root.Path();
}

// The path is the same for every input, only its contents are replaced, and the returned reference
// stays valid until exit.
const std::string& NewCaseDir()
{
    // The log would grow without bound over millions of inputs.
    std::error_code ignored;
    if (++g_pScratch->Cases % 256 == 0)
        std::filesystem::resize_file(g_pScratch->LogPath, 0, ignored);  // there may be no log yet
    std::filesystem::remove_all(g_pScratch->CaseDir, ignored);
    std::filesystem::create_directories(g_pScratch->CaseDir);
    return g_pScratch->CaseDir;
}

void Fail(const char* file, int line, const char* condition, const std::string& detail)
{
    // Printed and flushed first because abort runs neither exit handlers nor static destructors:
    // the invariant counts are not printed and the scratch directory stays.
    std::fprintf(stderr, "rpstore-fuzz: property broken at %s:%d: %s: %s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------
// Journal bytes

std::string FileHeaderBytes(uint64_t id)
{
    CJournal::FileHeader header;
    CJournal::BuildFileHeader(id, &header);
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
}

std::string EntryBytes(uint32_t type, const std::string& payload, bool badHeader, bool badData)
{
    // Altered before the header is built, so the header carries the wrong value; the header's own
    // checksum can be altered only after BuildEntryHeader has filled it. XOR with a nonzero
    // constant always gives a different value.
    uint32_t dataChecksum = CJournal::Checksum(0, payload.data(), payload.size());
    if (badData)
        dataChecksum ^= 0x00010001u;
    CJournal::EntryHeader header;
    CJournal::BuildEntryHeader(type, static_cast<uint32_t>(payload.size()), dataChecksum, &header);
    if (badHeader)
        header.HeaderChecksum ^= 0x01000000u;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    return bytes + payload;
}

std::string EndRpPayload(uint64_t rpId, uint64_t seqNum, bool checkPt)
{
    CJournal::EndRp marker;
    // Clears padding and unset fields, so equal arguments give equal bytes.
    std::memset(&marker, 0, sizeof(marker));
    marker.RpId = rpId;
    // Guards against wrapping at zero: seqNum 5 gives 4, seqNum 0 gives 0.
    marker.PrevSeqNum = seqNum > 0 ? seqNum - 1 : 0;
    marker.SeqNum = seqNum;
    marker.Time = 1000 + seqNum;
    marker.Interval = 60;
    marker.IsCheckPt = checkPt ? 1 : 0;
    marker.HostToNetwork();
    return std::string(reinterpret_cast<const char*>(&marker), sizeof(marker));
}

void AppendEntries(FuzzedDataProvider& input, std::string* out, uint32_t maxEntries)
{
    const uint32_t count = input.ConsumeIntegralInRange<uint32_t>(0, maxEntries);
    // The count is an upper bound: the loop also ends once the input is used up.
    for (uint32_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        const uint8_t shape = input.ConsumeIntegral<uint8_t>();
        // 16 of the 256 values give raw bytes, which take no fault byte.
        if (shape < 16) {
            // Raw bytes, where an entry header would be.
            *out += input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 64));
            continue;
        }
        uint32_t type = JE_CLUSTER_DATA;
        std::string payload;
        // For example, 18 gives an end marker, 19 a begin marker, 20 a file end and 21 the free
        // form.
        switch (shape % 6) {
        case 0:
            type = JE_END_RP;
            payload = EndRpPayload(input.ConsumeIntegralInRange<uint64_t>(1, 4),
                                   input.ConsumeIntegralInRange<uint64_t>(1, 100), input.ConsumeBool());
            break;
        case 1: {
            type = JE_BEGIN_RP;
            CJournal::BeginRp begin;
            std::memset(&begin, 0, sizeof(begin));
            // The same small range as for end markers, so begin and end ids often match or repeat.
            begin.RpId = input.ConsumeIntegralInRange<uint64_t>(1, 4);
            begin.HostToNetwork();
            payload.assign(reinterpret_cast<const char*>(&begin), sizeof(begin));
            break;
        }
        case 2:
            type = JE_FILE_END;
            break;
        case 3:
            // Any kind, any length: kinds a walker does not know, and end
            // markers of the wrong length.
            type = input.ConsumeIntegralInRange<uint32_t>(0, 7);
            payload = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, 120));
            break;
        default:
            // Only remainders 4 and 5 arrive here, and parity tells them apart: 16 gives cluster
            // data, 17 a cluster header.
            type = (shape & 1) ? JE_CLUSTER_HEADER : JE_CLUSTER_DATA;
            payload = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, 300));
            break;
        }
        // Values 1, 2 and 3 each choose one fault; the other 253 leave the entry intact.
        const uint8_t faults = input.ConsumeIntegral<uint8_t>();
        std::string entry = EntryBytes(type, payload, faults == 1, faults == 2);
        // At least one byte is kept and at least one cut off; returning makes the torn entry the
        // last thing appended.
        if (faults == 3 && entry.size() > 1) {
            // A torn entry: the process died while it was being written.
            entry.resize(input.ConsumeIntegralInRange<size_t>(1, entry.size() - 1));
            *out += entry;
            return;
        }
        *out += entry;
    }
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened yields no characters, so the result is the same as for an empty
// file.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

}  // namespace rpsfuzz
