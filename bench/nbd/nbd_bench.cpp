// Reading a recovery point out of the store: nbdcopy from the rpstore nbdkit
// plugin serving the RP beside `rpstore export` of the same RP, in the same
// run, on the same store. The store holds one 256 MiB disk over three RPs:
// 192 MiB written at the first, 32 MiB and 16 MiB rewritten at the next two;
// the last 64 MiB were never written (holes). Each iteration times one run
// of the client or the command to its end (wall clock), with the server
// already listening; bytes are the disk's size.
//
// Needs nbdkit and nbdcopy (Debian: nbdkit, libnbd-bin) and the plugin and
// the command built with the project; a benchmark that lacks them reports
// an error and is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/NbdHarness.h"

using namespace nbdtest;

namespace {

const char* const kVm = "0B5E55ED-0000-4000-8000-00000000BE01";
const char* const kDisk = "D15C0000-0000-4000-8000-00000000BE01";
const uint64_t kDiskBytes = 256ull << 20;

#ifdef RPSTORE_NBD_PLUGIN
const char* const kPlugin = RPSTORE_NBD_PLUGIN;
#else
const char* const kPlugin = "";
#endif
#ifdef RPSTORE_TOOL_PATH
const char* const kTool = RPSTORE_TOOL_PATH;
#else
const char* const kTool = "";
#endif

// One store for the whole run, built at the first use.
struct SBenchStore {
    std::unique_ptr<CTempDir> pDir;
    std::string Store;
    uint64_t Rp = 0;
    bool Ok = false;
};

SBenchStore& Store()
{
    static SBenchStore store;
    if (store.pDir)
        return store;
    store.pDir.reset(new CTempDir("rpstore-nbd-bench"));
    store.Store = store.pDir->File("store");
    CStoreBuilder builder(store.Store, kVm, 256ull << 20);
    builder.AddDisk(kDisk, "disk.img", kDiskBytes);
    std::mt19937_64 random(7);
    std::vector<uint8_t> chunk(1u << 20);
    const uint64_t written[] = {192ull << 20, 32ull << 20, 16ull << 20};
    for (int rp = 0; rp < 3; ++rp) {
        for (uint64_t offset = 0; offset < written[rp]; offset += chunk.size()) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                const uint64_t word = random();
                for (int b = 0; b < 8; ++b)
                    chunk[i + b] = static_cast<uint8_t>(word >> (8 * b));
            }
            builder.Write(kDisk, offset + static_cast<uint64_t>(rp) * (8ull << 20), chunk.data(),
                          static_cast<uint32_t>(chunk.size()));
        }
        store.Rp = builder.Cut(1700000000 + 900 * rp);
    }
    store.Ok = builder.Finish();
    return store;
}

double Seconds(const std::chrono::steady_clock::time_point& start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_NbdcopyServedRp(benchmark::State& state, std::vector<std::string> options)
{
    if (std::string(kPlugin).empty() || FindProgram("nbdkit").empty() || FindProgram("nbdcopy").empty()) {
        state.SkipWithError("nbdkit, nbdcopy or the plugin is missing");
        return;
    }
    SBenchStore& store = Store();
    if (!store.Ok) {
        state.SkipWithError("the store could not be built");
        return;
    }
    CTempDir dir("rpstore-nbd-bench-server");
    CNbdServer server;
    CNbdServer::SArgs args;
    args.Dir = dir.Path();
    args.Plugin = kPlugin;
    args.Params = {"store=" + store.Store, "vm=" + std::string(kVm), "disk=disk.img",
                   "rp=" + std::to_string(store.Rp)};
    args.Env = {"RPSTORE_LOG_FILE=" + dir.File("library.log")};
    std::string error;
    if (!server.Start(args, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string out = dir.File("copy.img");
    for (auto _ : state) {
        std::vector<std::string> argv = {"nbdcopy"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(server.Uri());
        argv.push_back(out);
        const auto start = std::chrono::steady_clock::now();
        SProgramResult result = RunProgram(argv);
        state.SetIterationTime(Seconds(start));
        if (result.ExitCode != 0) {
            state.SkipWithError(result.Err.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskBytes));
    server.Stop();
}

void BM_RpstoreExport(benchmark::State& state, std::vector<std::string> extra)
{
    if (std::string(kTool).empty()) {
        state.SkipWithError("the rpstore command is not built");
        return;
    }
    SBenchStore& store = Store();
    if (!store.Ok) {
        state.SkipWithError("the store could not be built");
        return;
    }
    CTempDir dir("rpstore-nbd-bench-export");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> args = {kTool, "export", "--store", store.Store, "--vm", kVm, "--rp",
                                         std::to_string(store.Rp), "--disk", "disk.img", "-o",
                                         dir.File("export.img"), "--force"};
        args.insert(args.end(), extra.begin(), extra.end());
        SProgramResult result = RunProgram(args, {"RPSTORE_LOG_FILE=" + dir.File("library.log")});
        state.SetIterationTime(Seconds(start));
        if (result.ExitCode != 0) {
            state.SkipWithError(result.Err.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskBytes));
}

}  // namespace

// nbdcopy as it comes (up to 4 connections, holes skipped through the
// allocation map), on one connection, and reading every byte.
BENCHMARK_CAPTURE(BM_NbdcopyServedRp, default, std::vector<std::string>{})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_NbdcopyServedRp, one_connection, std::vector<std::string>{"--connections=1"})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_NbdcopyServedRp, no_extents, std::vector<std::string>{"--no-extents"})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// The export with its sha256 of the image (what it prints by default) and
// without it (--no-hash).
BENCHMARK_CAPTURE(BM_RpstoreExport, hashed, std::vector<std::string>{})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_RpstoreExport, no_hash, std::vector<std::string>{"--no-hash"})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
