// The commands of the rpstore tool. Each takes its parsed options, prints
// its result on standard output (text, or JSON with --json) and returns the
// exit code; failures are thrown as CToolError (ToolError.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rpstool {

// The nbdkit plugin that serves RPs (serve, demo): the path given (--plugin),
// else $RPSTORE_NBDKIT_PLUGIN, else the plugin beside this command in a build
// tree (tools/ and nbdkit/) or an install (bin/ and lib/nbdkit/plugins/),
// else "rpstore": nbdkit's own plugin directory by name.
std::string FindNbdkitPlugin(const std::string& given);
// Asks nbdkit to load the plugin (`nbdkit PLUGIN --dump-plugin`), so that a
// missing nbdkit or a plugin it cannot open fails with nbdkit's own words
// before anything says it serves. Throws a failure (CToolError) when it
// cannot.
void CheckNbdkitPlugin(const std::string& nbdkit, const std::string& plugin);

// What every command that opens a store takes.
struct SStoreOptions {
    std::string Store;        // --store
    uint64_t CacheMiB = 256;  // --cache-mib: the library's cluster cache
    bool Json = false;        // --json
};

struct SProtectOptions : SStoreOptions {
    std::string Vm;
    std::vector<std::string> Images;
    std::string Disk;    // --disk: the name for every image (default: each image's file name)
    std::string Time;    // --time: instead of each image's modification time
    bool OneRp = false;  // --one-rp: one RP after all images
    bool Snap = false;   // --snap: the RPs are snap points
    std::string Format;  // --format: the images' format (default: found per image)
    bool Create = false;         // --create: make the store's missing parent directories
    bool SkipUnchanged = false;  // --skip-unchanged: no RP for an image identical to its disk's newest state
};

struct SVmOptions : SStoreOptions {
    std::string Vm;
};

struct SExportOptions : SStoreOptions {
    std::string Vm;
    std::string Rp;  // --rp: a sequence number or "latest"
    std::string At;  // --at: the newest RP at or before this time
    std::string Disk;
    std::string Output;
    uint64_t Size = 0;  // --size: 0 takes the size recorded for the disk
    bool Force = false;
    std::string Format = "raw";  // -O: raw, or a format qemu-img writes (qcow2, vmdk, vhdx, vdi, vpc)
    bool NoHash = false;         // --no-hash: no sha256 of the image
    bool Salvage = false;        // --salvage: unreadable ranges left zeros and listed, exit 1
};

struct SDiffOptions : SStoreOptions {
    std::string Vm;
    uint64_t From = 0;
    uint64_t To = 0;
    std::string ToText;  // --to: a sequence number or "latest"
    uint64_t Extent = 64 * 1024;
};

struct SPruneOptions : SStoreOptions {
    std::string Vm;
    uint64_t UpTo = 0;
    std::string At;  // --at: instead of --upto, the newest RP at or before this time
    bool DryRun = false;  // --dry-run: say what would be deleted, change nothing
};

struct SSnapsOptions : SStoreOptions {
    std::string Vm;
    std::vector<uint64_t> Keep;
    bool None = false;    // --none: an empty snap list
    bool DryRun = false;  // --dry-run
    bool Yes = false;     // --yes: deleting every RP needs it (or a confirmation on a terminal)
};

// rpstore keep: the policies (0: not given) and --dry-run.
struct SKeepOptions : SStoreOptions {
    std::string Vm;
    uint64_t Last = 0;
    uint64_t Hourly = 0;
    uint64_t Daily = 0;
    uint64_t Weekly = 0;
    uint64_t Monthly = 0;
    uint32_t Within = 0;  // seconds before the newest RP's time
    bool DryRun = false;
};

struct SMergeOptions : SStoreOptions {
    std::string Vm;
    std::vector<std::string> Rules;
};

struct SDemoOptions {
    std::string Dir = "./rpstore-data";
    uint64_t CacheMiB = 128;
    uint64_t IngestMiB = 384;  // bytes of the replicated write stream
};

int RunProtect(const SProtectOptions& options);
int RunVms(const SStoreOptions& options);
int RunRps(const SVmOptions& options);
int RunInfo(const SVmOptions& options);
int RunExport(const SExportOptions& options);
int RunDiff(const SDiffOptions& options);
int RunVerify(const SVmOptions& options);
// tools/Repair.cpp
int RunRepair(const SVmOptions& options);
int RunPrune(const SPruneOptions& options);
int RunSnaps(const SSnapsOptions& options);
int RunMerge(const SMergeOptions& options);
int RunKeep(const SKeepOptions& options);
int RunDemo(const SDemoOptions& options);

}  // namespace rpstool
