// rpstore push, pull and manifests: a VM store's history copied to a pool of
// a Ceph cluster and back (ZOZ/Pool/PoolCopy.h). Built when the library's
// pool copy is (librados found); without it the commands are not there.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/Format.h"
#include "tools/Session.h"
#include "tools/ToolError.h"

#ifdef RPSTORE_HAVE_POOL
#include <unistd.h>

#include "ZOZ/Pool/PoolCopy.h"
#endif

namespace rpstool {

#ifdef RPSTORE_HAVE_POOL

namespace {

// Each command has one of these, though none reads every field: the cache size is used by push
// alone, the manifest number by pull alone, and the listing needs no store.
struct SPoolToolOptions {
    std::string Store;
    uint64_t CacheMiB = 256;
    std::string Vm;
    bool Json = false;
    uint64_t Manifest = 0;
    // Filled when the object is built, before the command line is parsed, so an option that is not
    // given leaves the configured default in place.
    SPoolSettings Settings = SPoolSettings::FromConfig();
};

// Separate objects, because all three commands define options of the same name, such as --vm and
// --pool, and each must write to its own target. The parser keeps references into them, so they
// live as long as the program.
SPoolToolOptions g_Push;
SPoolToolOptions g_Pull;
SPoolToolOptions g_List;
CLI::App* g_pPushCmd = nullptr;
CLI::App* g_pPullCmd = nullptr;
CLI::App* g_pListCmd = nullptr;

// Binds the options that all three commands share to the fields of the given object. CLI11 fills
// those fields while parsing, so the object must outlive the command.
void AddClusterOptions(CLI::App* command, SPoolToolOptions* options)
{
    SPoolSettings& settings = options->Settings;
    command->add_option("--pool", settings.Rados.Pool, "RADOS pool (default: $RPSTORE_CEPH_POOL or rpstore)");
    command->add_option("--ceph-conf", settings.Rados.ConfPath, "ceph.conf of the cluster (default: $RPSTORE_CEPH_CONF)");
    command->add_option("--client", settings.Rados.Client,
                        "cephx client name (default: $RPSTORE_CEPH_CLIENT or client.rpstore)");
    command->add_option("--keyring", settings.Rados.Keyring,
                        "keyring file of the client (default: $RPSTORE_CEPH_KEYRING)");
    command->add_option("--timeout", settings.Rados.OpTimeoutSec, "seconds librados waits for one operation")
        ->check(CLI::Range(1, 3600));
    // 0 is allowed here, unlike for --timeout, which needs at least one second; the upper end is
    // one day.
    command->add_option("--retry-seconds", settings.RetrySeconds,
                        "seconds an operation is tried again while the cluster does not answer")
        ->check(CLI::Range(0, 86400));
    command->add_option("--vm", options->Vm, "VM id")->required();
}

// Gives the code's name alone when the status has no message, otherwise the name, a colon and the
// message.
std::string StatusText(const CStatus& status)
{
    std::string text = RpsCodeName(status.GetCode());
    std::string message = status.GetMsg();
    return message.empty() ? text : text + ": " + message;
}

// Ends the command with an error naming the pool and the client when the connection fails, so
// callers go on without a check of their own.
void Connect(CPoolCopy* copy, const SPoolToolOptions& options)
{
    CStatus status = copy->Connect(options.Settings);
    if (!status.Ok())
        ThrowFailure("--pool: cannot reach pool '" + options.Settings.Rados.Pool + "' as " +
                     options.Settings.Rados.Client + ": " + StatusText(status));
}

// A test hook: RPSTORE_POOL_PAUSE=STEP[:N] stops the push for good at the
// N-th (default first) step of that kind, after printing "paused at STEP
// OBJECT", so that a test can end the process there.
void InstallPauseHook(CPoolCopy* copy)
{
    const char* setting = std::getenv("RPSTORE_POOL_PAUSE");
    if (setting == nullptr || *setting == '\0')
        return;
    std::string text = setting;
    // Without a colon find gives npos and substr takes the whole text. "STEP:3" gives the step
    // "STEP" and the hit 3.
    std::string step = text.substr(0, text.find(':'));
    uint64_t hit = 1;
    // A number that does not parse becomes 0, which the counter never matches as it starts at 1,
    // so the push then runs through without a pause.
    if (text.find(':') != std::string::npos)
        hit = std::strtoull(text.c_str() + text.find(':') + 1, nullptr, 10);
    // The step and the hit are captured by value, since the hook runs after this function has
    // returned.
    copy->SetStepHook([step, hit](const char* name, const std::string& object) {
        static uint64_t passes = 0;
        // The name is compared first, so that only steps of the wanted kind are counted; with hit
        // 2, the first match makes passes 1 and returns, the second makes it 2 and stops.
        if (step != name || ++passes != hit)
            return;
        std::printf("paused at %s %s\n", name, object.c_str());
        // The process is to be ended from outside, which would lose text still in the buffer when
        // standard output is a pipe.
        std::fflush(stdout);
        // pause returns once a signal handler has run, so the loop goes back to waiting.
        for (;;)
            pause();
    });
}

// Opens the VM read-only, connects, then hands the view to the pool copy; the counts it fills in
// are printed as JSON or as one sentence.
int RunPush()
{
    SPoolToolOptions& options = g_Push;
    const std::string store = options.Store.empty() ? DefaultStoreDir() : options.Store;
    // The cache is given in MiB and passed in bytes: 256 << 20 is 268435456. The option's upper
    // limit of 2^20 MiB becomes 2^40, which fits in 64 bits.
    CSession session(store, false, options.CacheMiB << 20);
    // The view pins what is copied while the writer goes on.
    boost::shared_ptr<CVmRpStore> vm = session.OpenVmReadOnly(options.Vm);
    CPoolCopy copy;
    Connect(&copy, options);
    InstallPauseHook(&copy);
    SPushResult result;
    CStatus status = copy.PushView(vm, options.Vm, &result);
    // The view is closed before the status is looked at, so that a failed push releases it too.
    session.CloseVm(vm);
    if (!status.Ok())
        ThrowFailure("push: VM '" + options.Vm + "' was not pushed (the pool keeps its earlier manifests): " +
                     StatusText(status));
    if (options.Json) {
        nlohmann::json out = {{"manifest", result.Manifest},          {"bytes_sent", result.BytesSent},
                              {"bytes_kept", result.BytesKept},       {"objects_sent", result.ObjectsSent},
                              {"objects_resumed", result.ObjectsResumed}, {"objects_removed", result.ObjectsRemoved},
                              {"manifests_removed", result.ManifestsRemoved}};
        std::printf("%s\n", out.dump().c_str());
    } else {
        std::printf("pushed VM %s as manifest %" PRIu64 ": sent %s in %u objects, %s already in the pool "
                    "(%u objects of an unfinished push taken over), removed %u manifests and %u objects\n",
                    options.Vm.c_str(), result.Manifest, HumanSize(result.BytesSent).c_str(), result.ObjectsSent,
                    HumanSize(result.BytesKept).c_str(), result.ObjectsResumed, result.ManifestsRemoved,
                    result.ObjectsRemoved);
    }
    return 0;
}

// Checks the id, connects, looks for the VM in the store and only then pulls. Connecting comes
// before the store is opened, so an unreachable pool does not leave a new store directory behind.
int RunPull()
{
    SPoolToolOptions& options = g_Pull;
    // The id becomes a directory name, so one that is empty, names the store itself or its parent,
    // or contains a slash would put the files somewhere else. A required option can still be given
    // as an empty string.
    if (options.Vm.empty() || options.Vm == "." || options.Vm == ".." || options.Vm.find('/') != std::string::npos)
        ThrowUsage("--vm: '" + options.Vm + "' cannot be a VM id (it names the VM's directory in the store)");
    const std::string store = options.Store.empty() ? DefaultStoreDir() : options.Store;
    CPoolCopy copy;
    Connect(&copy, options);
    // The store directory is made when missing; the VM's own directory
    // appears only once whole.
    {
        // This session serves only to list the VMs, with a fixed cache of 16 MiB, and the block
        // ends it before Pull writes into the same store.
        CSession session(store, true, 16ull << 20);
        const std::vector<std::string> vms = session.ListVms();
        for (const std::string& vm : vms) {
            if (vm == options.Vm)
                ThrowFailure("--vm: the store at " + store + " holds VM '" + options.Vm + "' already");
        }
    }
    SPullResult result;
    // The manifest number is still 0 when --manifest was not given, which stands for the newest
    // one.
    CStatus status = copy.Pull(options.Vm, options.Manifest, store, &result);
    if (!status.Ok())
        ThrowFailure("pull: VM '" + options.Vm + "' was not pulled (nothing was left in " + store +
                     "): " + StatusText(status));
    if (options.Json) {
        nlohmann::json out = {{"manifest", result.Manifest}, {"bytes", result.Bytes}, {"files", result.Files}};
        std::printf("%s\n", out.dump().c_str());
    } else {
        std::printf("pulled VM %s from manifest %" PRIu64 " into %s: %u journal files, %s\n", options.Vm.c_str(),
                    result.Manifest, store.c_str(), result.Files, HumanSize(result.Bytes).c_str());
    }
    return 0;
}

// Reads each listed manifest in turn. One that cannot be read is shown as damaged and the listing
// goes on, still returning 0; only a failed connection or a failed list of numbers ends the
// command.
int RunManifests()
{
    SPoolToolOptions& options = g_List;
    CPoolCopy copy;
    Connect(&copy, options);
    std::vector<uint64_t> numbers;
    CStatus status = copy.ListManifests(options.Vm, &numbers);
    if (!status.Ok())
        ThrowFailure("manifests: " + StatusText(status));
    nlohmann::json list = nlohmann::json::array();
    for (uint64_t number : numbers) {
        SPoolManifest manifest;
        status = copy.ReadManifest(options.Vm, number, &manifest);
        // The size is the database's length plus that of each file: 100 with files of 200 and 300
        // gives 600. It is shown only when the manifest was read well.
        uint64_t bytes = manifest.DbLength;
        for (const SPoolFile& file : manifest.Files)
            bytes += file.Length;
        if (options.Json) {
            // Each entry has "manifest" and "ok"; the other keys depend on "ok", so a reader must
            // test it first.
            nlohmann::json entry = {{"manifest", number}, {"ok", status.Ok()}};
            if (status.Ok()) {
                entry["time"] = manifest.Time;
                entry["rps"] = manifest.NumRps;
                entry["newest_seq"] = manifest.NewestSeqNum;
                entry["bytes"] = bytes;
            } else {
                entry["error"] = StatusText(status);
            }
            list.push_back(entry);
        } else if (status.Ok()) {
            std::printf("%10" PRIu64 "  %s  %u RPs, newest %" PRIu64 ", %s\n", number, IsoTime(manifest.Time).c_str(),
                        manifest.NumRps, manifest.NewestSeqNum, HumanSize(bytes).c_str());
        } else {
            std::printf("%10" PRIu64 "  damaged: %s\n", number, StatusText(status).c_str());
        }
    }
    // Printed once after the loop, so that the output is a single array, and [] when the VM has no
    // manifests.
    if (options.Json)
        std::printf("%s\n", list.dump().c_str());
    return 0;
}

}  // namespace

// Must run before the command line is parsed; the pointers it stores are what RunPoolCommand later
// asks.
void AddPoolCommands(CLI::App* app)
{
    g_pPushCmd = app->add_subcommand("push", "copy a VM's committed history into a Ceph pool (beside its writer)");
    g_pPushCmd->add_option("--store", g_Push.Store, "store directory (default: $RPSTORE_STORE or ./rpstore-data)");
    g_pPushCmd->add_option("--cache-mib", g_Push.CacheMiB, "cluster cache of the library, MiB")
        ->check(CLI::Range(uint64_t(16), uint64_t(1) << 20));
    // At least 1, so a push cannot be told to keep no manifest at all.
    g_pPushCmd->add_option("--keep", g_Push.Settings.KeepManifests, "manifests kept in the pool (default 3)")
        ->check(CLI::Range(1, 100000));
    g_pPushCmd->add_flag("--json", g_Push.Json, "machine-readable output");
    AddClusterOptions(g_pPushCmd, &g_Push);
    g_pPushCmd->footer(
        "Example:\n  rpstore push --store /srv/rpstore --vm web01 --pool rpstore --ceph-conf /etc/ceph/ceph.conf\n"
        "  Sends what the pool does not hold yet and writes a new manifest; an interrupted push leaves the\n"
        "  earlier manifests whole, and the next push resumes.");

    g_pPullCmd = app->add_subcommand("pull", "rebuild a VM store from a manifest in a Ceph pool");
    g_pPullCmd->add_option("--store", g_Pull.Store, "store directory (made when missing)");
    g_pPullCmd->add_option("--manifest", g_Pull.Manifest, "manifest number (default: the newest)");
    g_pPullCmd->add_flag("--json", g_Pull.Json, "machine-readable output");
    AddClusterOptions(g_pPullCmd, &g_Pull);
    g_pPullCmd->footer("Example:\n  rpstore pull --pool rpstore --vm web01 --store /srv/restored\n"
                       "  The VM's directory appears only once whole; a VM the store holds already is refused.");

    g_pListCmd = app->add_subcommand("manifests", "list a VM's manifests in a Ceph pool");
    g_pListCmd->add_flag("--json", g_List.Json, "machine-readable output");
    AddClusterOptions(g_pListCmd, &g_List);
}

// Runs the command that was parsed and returns its result, or -1 when it was none of these. The
// null checks cover a call made before the commands were added.
int RunPoolCommand()
{
    if (g_pPushCmd != nullptr && g_pPushCmd->parsed())
        return RunPush();
    if (g_pPullCmd != nullptr && g_pPullCmd->parsed())
        return RunPull();
    if (g_pListCmd != nullptr && g_pListCmd->parsed())
        return RunManifests();
    return -1;
}

#else

void AddPoolCommands(CLI::App*) {}

// The same answer as when no pool command was given, so a caller needs no case of its own for this
// build.
int RunPoolCommand()
{
    return -1;
}

#endif

}  // namespace rpstool
