// Appending 64 KiB entries to a journal against writing the same bytes to a
// plain file, in one run. Two more cases separate the costs: the journal with
// a file size limit it never reaches (no rolls, so no background flushes), and
// plain writes that also compute the checksum the journal format needs (the
// floor for any append of checksummed entries).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ZOZ/Platform/KxConfig.h"
#include "ZOZ/Platform/LmAdler32.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/RegKey.h"

namespace {

const uint32_t ENTRY_BYTES = 64 * 1024;
// Every case starts over in empty files after this many bytes, so a long run
// does not fill the disk; the journal rolls at its default 128 MiB within it.
const uint64_t RESTART_BYTES = 512ull << 20;

class BenchDir {
public:
    BenchDir()
    {
        std::random_device random;
        m_Path = (std::filesystem::temp_directory_path() / ("rpstore-bench-" + std::to_string(random()))).string();
        std::filesystem::create_directories(m_Path);
    }
    ~BenchDir()
    {
        std::error_code error;
        std::filesystem::remove_all(m_Path, error);
    }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

std::vector<uint8_t> MakePayload()
{
    std::vector<uint8_t> data(ENTRY_BYTES);
    std::mt19937 random(42);
    for (uint8_t& byte : data)
        byte = static_cast<uint8_t>(random());
    return data;
}

void RunJournalAppend(benchmark::State& state, uint32_t maxFileSizeMb)
{
    CLockManager::Initialize();
    BenchDir dir;
    std::string config = dir.Path() + "/rpstore.ini";
    std::ofstream(config) << "[ZOZ]\nRpStoreJournalMaxFileSizeMB = " << maxFileSizeMb << "\n";
    ::setenv("RPSTORE_CONFIG", config.c_str(), 1);
    KxConfig::invalidate();
    CRegKeyLookup lookup("BENCH");
    std::vector<uint8_t> payload = MakePayload();
    CJournal journal;
    CJournal::InitArgs args;
    args.Dirs.push_back(dir.Path());
    args.pRegKeys = &lookup;
    journal.Initialize(args);
    if (!journal.Create().Ok()) {
        state.SkipWithError("cannot create the journal");
        return;
    }
    CJournal::IoVec range = {payload.data(), ENTRY_BYTES};
    uint64_t written = 0;
    for (auto _ : state) {
        CJournalPosition pos;
        if (!journal.Write(JE_CLUSTER_DATA, &range, 1, &pos).Ok()) {
            state.SkipWithError("append failed");
            break;
        }
        written += ENTRY_BYTES;
        if (written >= RESTART_BYTES) {
            state.PauseTiming();
            if (!journal.TruncateLeft(journal.GetCurPos()).Ok())
                state.SkipWithError("cannot empty the journal");
            written = 0;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ENTRY_BYTES);
    journal.Close();  // result ignored: the measurement is over
    ::unsetenv("RPSTORE_CONFIG");
    KxConfig::invalidate();
}

// The default file size limit: a roll, with its background flush, every
// 128 MiB.
void BM_JournalAppend64K(benchmark::State& state)
{
    RunJournalAppend(state, 128);
}
BENCHMARK(BM_JournalAppend64K)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_JournalAppend64KNoRoll(benchmark::State& state)
{
    RunJournalAppend(state, 4095);
}
BENCHMARK(BM_JournalAppend64KNoRoll)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_RawWrite64K(benchmark::State& state)
{
    BenchDir dir;
    std::vector<uint8_t> payload = MakePayload();
    CLmFile file;
    std::string path = dir.Path() + "/plain";
    if (file.Open(path, CLmFile::OPEN_READ_WRITE | CLmFile::OPEN_CREATE | CLmFile::OPEN_TRUNCATE, 0644).IsError()) {
        state.SkipWithError("cannot create the file");
        return;
    }
    uint64_t written = 0;
    for (auto _ : state) {
        uint32_t done = 0;
        if (file.Write(payload.data(), ENTRY_BYTES, &done).IsError() || done != ENTRY_BYTES) {
            state.SkipWithError("write failed");
            break;
        }
        written += ENTRY_BYTES;
        if (written >= RESTART_BYTES) {
            state.PauseTiming();
            file.Truncate(0);                  // result ignored: benchmark housekeeping
            file.Seek(0, SEEK_SET, nullptr);   // result ignored: benchmark housekeeping
            written = 0;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ENTRY_BYTES);
    file.Close();  // result ignored: the measurement is over
}
BENCHMARK(BM_RawWrite64K)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_RawWriteWithChecksum64K(benchmark::State& state)
{
    BenchDir dir;
    std::vector<uint8_t> payload = MakePayload();
    CLmFile file;
    std::string path = dir.Path() + "/plain";
    if (file.Open(path, CLmFile::OPEN_READ_WRITE | CLmFile::OPEN_CREATE | CLmFile::OPEN_TRUNCATE, 0644).IsError()) {
        state.SkipWithError("cannot create the file");
        return;
    }
    uint64_t written = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(LmAdler32(0, payload.data(), ENTRY_BYTES));
        uint32_t done = 0;
        if (file.Write(payload.data(), ENTRY_BYTES, &done).IsError() || done != ENTRY_BYTES) {
            state.SkipWithError("write failed");
            break;
        }
        written += ENTRY_BYTES;
        if (written >= RESTART_BYTES) {
            state.PauseTiming();
            file.Truncate(0);                  // result ignored: benchmark housekeeping
            file.Seek(0, SEEK_SET, nullptr);   // result ignored: benchmark housekeeping
            written = 0;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ENTRY_BYTES);
    file.Close();  // result ignored: the measurement is over
}
BENCHMARK(BM_RawWriteWithChecksum64K)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
