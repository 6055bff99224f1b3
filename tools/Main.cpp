// rpstore: look inside a recovery point store, keep a point-in-time history
// of disk images in one, get images out of it, and run the library end to
// end (demo). Exit codes: 0 success, 1 failure, 2 usage error, 3 a VM that
// another process is changing (the commands that change a VM only).
#include <sys/resource.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/Commands.h"
#include "tools/Format.h"
#include "tools/Session.h"
#include "tools/ToolError.h"

namespace rpstool {
// tools/Serve.cpp: the serve command's options and its run.
CLI::App* AddServeCommand(CLI::App* app);
// Takes no arguments: the values that AddServeCommand had the parser fill are not passed through
// Dispatch, which calls this only when the subcommand returned by AddServeCommand was parsed.
int RunServeCommand();
// tools/Pool.cpp: push, pull and manifests (when the pool copy is built);
// RunPoolCommand is -1 when none of them was given.
void AddPoolCommands(CLI::App* app);
// Dispatch asks this one last, after every command it knows by its own pointer; a result of 0 or
// more is the exit code of the process.
int RunPoolCommand();
}  // namespace rpstool

namespace {

using namespace rpstool;

// One failure on standard error: a line of text, or with --json one JSON
// object naming the library's status code when the message carries one.
void ReportError(const std::string& message, int exitCode, bool json)
{
    // The text form leaves the exit code out: the shell sees it as the process status anyway.
    if (!json) {
        std::fprintf(stderr, "rpstore: %s\n", message.c_str());
        return;
    }
    // "code" starts as null, so the key is present also when the message names no status code.
    nlohmann::json out = {{"message", message}, {"exit_code", exitCode}, {"code", nullptr}};
    // Takes the first "RPS_" that begins a word. From "keep: cannot fold RPs 3 to 5 into RP 5:
    // RPS_BUSY" it gives "RPS_BUSY"; the plain "RPs" does not match, as the search is
    // case-sensitive.
    for (size_t at = message.find("RPS_"); at != std::string::npos; at = message.find("RPS_", at + 1)) {
        // A hit inside a longer word is passed over: in "MY_RPS_X" the character before the match
        // is '_'. The casts are needed because the <cctype> functions are undefined for negative
        // values, which bytes of non-ASCII text in a message can have as plain char.
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(message[at - 1])) || message[at - 1] == '_'))
            continue;
        // Starts on the match itself, whose four characters all pass the test below, so the code
        // found is never empty. For "RPS_BUSY: retry" the loop stops at the colon, eight
        // characters on.
        size_t end = at;
        while (end < message.size() &&
               (std::isupper(static_cast<unsigned char>(message[end])) || message[end] == '_' ||
                std::isdigit(static_cast<unsigned char>(message[end]))))
            ++end;
        out["code"] = message.substr(at, end - at);
        // Later codes in the same message are ignored; "code" holds one string or null, not a
        // list.
        break;
    }
    // dump() without an indent writes one line, and line breaks within the message are escaped, so
    // a reader can take standard error line by line.
    std::fprintf(stderr, "%s\n", nlohmann::json({{"error", out}}).dump().c_str());
}

// Sequence numbers and counts: decimal digits only (the converter would
// take "-5" as a huge number).
const CLI::Validator kDecimal(
    [](std::string& text) {
        // Only the verdict counts: the value parsed here is dropped, and CLI11 converts the text
        // itself afterwards. By CLI11's convention an empty string means valid, and any other
        // string is the error shown to the user.
        uint64_t value = 0;
        return ParseUnsigned(text, &value) ? std::string() : "'" + text + "' is not an unsigned decimal number";
    },
    "NUMBER");

// Binds the options to the fields of *options by reference: the struct has to stay where it is
// until the parse is over, which is why Dispatch keeps them as locals beside the parser. A caller
// that passes false for json gets no --json flag.
void AddStoreOptions(CLI::App* command, SStoreOptions* options, bool json = true)
{
    // No default is set here: Store stays empty when the option is not given, and Dispatch takes
    // that as the sign to fill in DefaultStoreDir().
    command->add_option("--store", options->Store, "store directory (default: $RPSTORE_STORE or ./rpstore-data)");
    // The two checks run in order, so Range only sees plain digits. The upper limit, 1 << 20 MiB,
    // is 1 TiB; RunKeep shifts the value left by 20 to get bytes, at most 2^40, which is far from
    // overflowing 64 bits.
    command->add_option("--cache-mib", options->CacheMiB, "cluster cache of the library, MiB")
        ->check(kDecimal)
        ->check(CLI::Range(uint64_t(16), uint64_t(1) << 20));
    if (json)
        command->add_flag("--json", options->Json, "machine-readable output with exact numbers");
}

// Sizes as users write them: 4096, 64K, 1M, 1 MiB (binary units).
CLI::Option* AddSizeOption(CLI::App* command, const std::string& name, uint64_t* value, const std::string& help)
{
    // The transform rewrites the text before it is converted to a number; false makes K mean 1024
    // and not 1000, so "64K" is stored as 65536 and "1M" as 1048576.
    return command->add_option(name, *value, help)->transform(CLI::AsSizeValue(false));
}

// Declares every command with its options struct, parses, fills in the store default and then runs
// the one command given; the result is the exit code of the process. Parse errors are reported
// here, while failures that a command or ThrowUsage raises leave as exceptions for main to report.
int Dispatch(int argc, char** argv)
{
    CLI::App app("rpstore: the recovery point store of block-level VM replication", "rpstore");
    app.set_version_flag("--version", "rpstore 0.1.0");
    // Exactly one command per run. So at most one parsed() in the chain at the end is true, and
    // the order of that chain decides nothing.
    app.require_subcommand(1);
    app.footer("Run 'rpstore COMMAND --help' for the options and an example of each command.");

    // One variable can serve several commands because a run parses only one of them; it reaches
    // the library session through WaitForBusyVms, not through an options struct.
    bool waitForVm = false;  // --wait of the commands that change a VM
    SProtectOptions protect;
    CLI::App* protectCmd =
        app.add_subcommand("protect", "store each image as the next state of a disk and cut an RP for it");
    AddStoreOptions(protectCmd, &protect);
    protectCmd->add_flag("--wait", waitForVm, "wait while another process holds the VM (default: stop with exit code 3)");
    protectCmd->add_option("--vm", protect.Vm, "VM id (created when new)")->required();
    protectCmd->add_option("--disk", protect.Disk, "disk name for the images (default: each image's file name)");
    protectCmd->add_option("--time", protect.Time,
                           "RP time, ISO 8601 UTC or seconds since 1970 (default: the image's modification time)");
    protectCmd->add_flag("--one-rp", protect.OneRp, "one consistent RP after all images (one per disk)");
    protectCmd->add_flag("--snap", protect.Snap, "mark the RPs as snapshots (kept by 'rpstore snaps')");
    protectCmd->add_flag("--create", protect.Create, "make the store's missing parent directories");
    protectCmd->add_flag("--skip-unchanged", protect.SkipUnchanged,
                         "cut no RP for an image identical to the disk's newest RP");
    protectCmd->add_option("--format", protect.Format,
                           "image format: raw, or one qemu-nbd reads (qcow2, vmdk, vhdx, vdi, vpc, qed); default: "
                           "found from each image's contents");
    protectCmd->add_option("IMAGE", protect.Images,
                           "image files, block devices or NBD URIs (nbd://HOST[:PORT]/EXPORT, nbd+unix:///EXPORT?socket=PATH), "
                           "oldest first")
        ->required();
    protectCmd->footer(
        "Example:\n  rpstore protect --store ./store --vm web01 v1/disk.img v2/disk.img v3/disk.img\n"
        "  stores three versions of disk.img as three RPs, each holding only what changed.\n"
        "  Raw files and block devices are read directly; qcow2, vmdk, vhdx, vdi, vpc (VHD) and qed images\n"
        "  through qemu-nbd (Debian: qemu-utils), each as the disk it holds; an NBD URI is read from its server\n"
        "  (its RP time is now unless --time is given; its disk name is the export name unless --disk is).");

    // Listing VMs needs no VM id, so the base struct is enough here; the other store commands use
    // types derived from it.
    SStoreOptions vms;
    CLI::App* vmsCmd = app.add_subcommand("vms", "list the VMs of a store");
    AddStoreOptions(vmsCmd, &vms);
    vmsCmd->footer("Example:\n  rpstore vms --store ./store --json");

    SVmOptions rps;
    CLI::App* rpsCmd = app.add_subcommand("rps", "list the RPs of a VM");
    AddStoreOptions(rpsCmd, &rps);
    rpsCmd->add_option("--vm", rps.Vm, "VM id")->required();
    rpsCmd->footer("Example:\n  rpstore rps --store ./store --vm web01");

    // Shares its type with rps, verify and repair but has its own object, since each command's
    // options are bound to the fields of one struct.
    SVmOptions info;
    CLI::App* infoCmd = app.add_subcommand("info", "levels, disks, space usage and merge rules of a VM");
    AddStoreOptions(infoCmd, &info);
    infoCmd->add_option("--vm", info.Vm, "VM id")->required();
    infoCmd->footer("Example:\n  rpstore info --store ./store --vm web01");

    SExportOptions exportOptions;
    CLI::App* exportCmd = app.add_subcommand("export", "write a disk as of an RP to a sparse file");
    AddStoreOptions(exportCmd, &exportOptions);
    exportCmd->add_option("--vm", exportOptions.Vm, "VM id")->required();
    exportCmd->add_option("--rp", exportOptions.Rp, "sequence number of the RP, or latest");
    exportCmd->add_option("--at", exportOptions.At, "instead of --rp: the newest RP at or before this time (ISO 8601 UTC or seconds)");
    exportCmd->add_option("--disk", exportOptions.Disk, "disk name or id")->required();
    // The parser reads a lone "-" as a value and not as an option, so "-o -" arrives here as the
    // text "-".
    exportCmd->add_option("-o,--output", exportOptions.Output,
                          "output file, block device (with --force), or - for standard output")
        ->required();
    // Short names are case-sensitive: -O is the format and -o the output file.
    exportCmd->add_option("-O,--format", exportOptions.Format,
                          "output format: raw (default), or qcow2, vmdk, vhdx, vdi, vpc through qemu-img");
    AddSizeOption(exportCmd, "--size", &exportOptions.Size, "image size (default: the disk's size as of the RP)");
    exportCmd->add_flag("--force", exportOptions.Force, "replace an existing output file, or write onto a block device");
    exportCmd->add_flag("--no-hash", exportOptions.NoHash, "skip the sha256 of the image (only the image is wanted)");
    exportCmd->add_flag("--salvage", exportOptions.Salvage,
                        "write every readable range of a damaged disk, leave the rest zeros, list it, and exit 1");
    exportCmd->footer(
        "Example:\n  rpstore export --store ./store --vm web01 --rp 12 --disk disk.img -o disk-12.img\n"
        "  prints the image's sha256 at the end (that of the raw disk image, whatever the output format).\n"
        "  -o - writes the raw image to standard output (the report goes to standard error):\n"
        "  rpstore export --store ./store --vm web01 --rp 12 --disk disk.img -o - | sha256sum");

    SDiffOptions diff;
    CLI::App* diffCmd = app.add_subcommand("diff", "the extents that changed between two RPs");
    AddStoreOptions(diffCmd, &diff);
    diffCmd->add_option("--vm", diff.Vm, "VM id")->required();
    diffCmd->add_option("--from", diff.From, "the older RP (0: the start of the history)")->required()->check(kDecimal);
    // Taken as text without the kDecimal check that --from has, because the word "latest" must get
    // through.
    diffCmd->add_option("--to", diff.ToText, "the newer RP, or latest")->required();
    AddSizeOption(diffCmd, "--extent", &diff.Extent, "extent size (default 64K)");
    diffCmd->footer("Example:\n  rpstore diff --store ./store --vm web01 --from 4 --to 12 --extent 1M");

    SVmOptions verify;
    CLI::App* verifyCmd =
        app.add_subcommand("verify", "read every RP of every disk and check the journals and the database");
    AddStoreOptions(verifyCmd, &verify);
    verifyCmd->add_option("--vm", verify.Vm, "VM id")->required();
    verifyCmd->footer(
        "Example:\n  rpstore verify --store ./store --vm web01\n"
        "  exits 1 and lists each problem with its location when one is found.");

    SVmOptions repair;
    CLI::App* repairCmd =
        app.add_subcommand("repair", "fix what can be fixed in a damaged VM without guessing, and say what cannot");
    AddStoreOptions(repairCmd, &repair);
    repairCmd->add_option("--vm", repair.Vm, "VM id")->required();
    repairCmd->add_flag("--wait", waitForVm, "wait while another process holds the VM (default: stop with exit code 3)");
    repairCmd->footer(
        "Example:\n  rpstore repair --store ./store --vm web01\n"
        "  rebuilds damaged database indexes from their tables, moves files that are no journal files out of\n"
        "  the level folders, and opens the VM for writing (dropping what no committed RP holds); copies the\n"
        "  database first (VmRpStore.Db.before-repair). Exits 1 when something could not be fixed.");

    SPruneOptions prune;
    CLI::App* pruneCmd = app.add_subcommand(
        "prune", "delete the oldest RPs up to one; what only they held is gone from every RP after them");
    AddStoreOptions(pruneCmd, &prune);
    pruneCmd->add_flag("--wait", waitForVm, "wait while another process holds the VM (default: stop with exit code 3)");
    pruneCmd->add_option("--vm", prune.Vm, "VM id")->required();
    // Not marked as required, since --at can name the newest RP to delete instead.
    pruneCmd->add_option("--upto", prune.UpTo, "the newest RP to delete (never the newest RP of the VM)")
        ->check(kDecimal);
    pruneCmd->add_option("--at", prune.At,
                         "instead of --upto: delete up to the newest RP at or before this time (ISO 8601 UTC or seconds)");
    pruneCmd->add_flag("--dry-run", prune.DryRun, "list the RPs that would be deleted; change nothing");
    pruneCmd->footer(
        "Example:\n  rpstore prune --store ./store --vm web01 --upto 8\n"
        "  the history then starts after RP 8: exports of the remaining RPs hold only what was\n"
        "  written after it, and sectors last written before it read as zeros. That suits a\n"
        "  replication service, whose replica holds the rest; to thin out a history of images\n"
        "  and keep what stays restorable, use 'rpstore keep'.");

    SSnapsOptions snaps;
    CLI::App* snapsCmd = app.add_subcommand(
        "snaps", "set the snap list: delete the RPs before the oldest listed one, un-snap the others");
    AddStoreOptions(snapsCmd, &snaps);
    snapsCmd->add_flag("--wait", waitForVm, "wait while another process holds the VM (default: stop with exit code 3)");
    snapsCmd->add_option("--vm", snaps.Vm, "VM id")->required();
    // The option is held in a variable only to be tied to --none below. It takes several values,
    // as in "--keep 20 40", and kDecimal checks each of them.
    CLI::Option* keep =
        snapsCmd->add_option("--keep", snaps.Keep, "sequence numbers of the snapped RPs kept")->check(kDecimal);
    CLI::Option* none = snapsCmd->add_flag("--none", snaps.None, "no snapshot is kept: every RP is deleted");
    // CLI11 records the exclusion on both options, so giving both is a parse error in either
    // order. Giving neither passes the parser and is caught before RunSnaps is called.
    keep->excludes(none);
    snapsCmd->add_flag("--dry-run", snaps.DryRun, "list the RPs that would be deleted or un-snapped; change nothing");
    snapsCmd->add_flag("--yes", snaps.Yes, "delete every RP with --none without asking");
    snapsCmd->footer(
        "Example:\n  rpstore snaps --store ./store --vm web01 --keep 20 40\n"
        "  the history then starts after the RP before 20: what only the deleted RPs held reads\n"
        "  as zeros in every RP kept, snapshot 20 included. That suits a replication service,\n"
        "  whose replica holds the rest; to keep images restorable, use 'rpstore keep'.");

    SMergeOptions merge;
    CLI::App* mergeCmd = app.add_subcommand("merge", "merge aged RPs into coarser levels by rules");
    AddStoreOptions(mergeCmd, &merge);
    mergeCmd->add_flag("--wait", waitForVm, "wait while another process holds the VM (default: stop with exit code 3)");
    mergeCmd->add_option("--vm", merge.Vm, "VM id")->required();
    // The delimiter splits one argument into several rules: "10m:1m,1h:15m" arrives as "10m:1m"
    // and "1h:15m".
    mergeCmd
        ->add_option("--rules", merge.Rules,
                     "AGE:INTERVAL,...: RPs older than AGE on a level are merged into RPs of the next "
                     "level's INTERVAL (durations in s, m, h or d)")
        ->required()
        ->delimiter(',');
    mergeCmd->footer(
        "Example:\n  rpstore merge --store ./store --vm web01 --rules 10m:1m,1h:15m\n"
        "  level 0 keeps 1-minute RPs for 10 minutes; older ones become 15-minute RPs. Each merged\n"
        "  RP reads as the newest RP of its group; the others of the group are gone. A group ends\n"
        "  at every consistent RP, so RPs that are all consistent (as 'rpstore protect' cuts them)\n"
        "  are never merged: 'rpstore keep' thins out such a history.");

    // A count of 0 switches its policy off in MakePlan; RunKeep refuses a run in which every
    // policy is off.
    SKeepOptions keepOptions;
    CLI::App* keepCmd = app.add_subcommand(
        "keep", "keep RPs by policy; fold every other RP into the next kept one, which reads as before");
    AddStoreOptions(keepCmd, &keepOptions);
    keepCmd->add_flag("--wait", waitForVm, "wait while another process holds the VM (default: stop with exit code 3)");
    keepCmd->add_option("--vm", keepOptions.Vm, "VM id")->required();
    keepCmd->add_option("--last", keepOptions.Last, "keep the newest N RPs")->check(kDecimal);
    // Hours without RPs do not use up the count. With --hourly 2 and RPs at 10:10, 10:50 and
    // 13:05, MakePlan goes from the newest back and keeps 13:05 and 10:50; 10:10 is folded into
    // 10:50.
    keepCmd->add_option("--hourly", keepOptions.Hourly, "keep the newest RP of each of the last N hours with RPs")
        ->check(kDecimal);
    keepCmd->add_option("--daily", keepOptions.Daily, "keep the newest RP of each of the last N days with RPs")
        ->check(kDecimal);
    keepCmd->add_option("--weekly", keepOptions.Weekly, "keep the newest RP of each of the last N weeks with RPs")
        ->check(kDecimal);
    keepCmd->add_option("--monthly", keepOptions.Monthly, "keep the newest RP of each of the last N months with RPs")
        ->check(kDecimal);
    // Held as text and converted only once keep is known to be the command, so that the error can
    // name the option and quote what was typed. Empty means the option was not given.
    std::string within;
    keepCmd->add_option("--within", within,
                        "keep every RP within DURATION of the newest RP's time (s, m, h or d: 36h, 7d)");
    keepCmd->add_flag("--dry-run", keepOptions.DryRun, "list what would be kept and folded; change nothing");
    keepCmd->footer(
        "Example:\n  rpstore keep --store ./store --vm web01 --last 3 --daily 7 --weekly 4\n"
        "  periods are UTC hours, days, weeks from Monday and months; the newest RP is always kept.\n"
        "  Every kept RP exports as it did; the folded RPs' space is given back.");

    // Has a --dir of its own in place of the common store options, so it is not in the loop that
    // fills in the default store and has no --json.
    SDemoOptions demo;
    CLI::App* demoCmd =
        app.add_subcommand("demo", "play a protected VM end to end: ingest, crash, recovery, reads, retention");
    demoCmd->add_option("--dir", demo.Dir, "store directory (its demo VM is replaced)");
    demoCmd->add_option("--cache-mib", demo.CacheMiB, "cluster cache of the library, MiB")
        ->check(kDecimal)
        ->check(CLI::Range(uint64_t(16), uint64_t(1) << 20));
    demoCmd->add_option("--ingest-mib", demo.IngestMiB, "MiB of replicated writes")
        ->check(kDecimal)
        ->check(CLI::Range(uint64_t(16), uint64_t(1) << 20));
    demoCmd->footer("Example:\n  rpstore demo --dir /tmp/rpstore-demo\n  exits 0 only when every check passed.");

    // Has to be registered before the check for unknown commands below, which knows only the
    // commands added so far; the same goes for the pool commands.
    CLI::App* serveCmd = AddServeCommand(&app);
    AddPoolCommands(&app);

    // An unknown command is named as such (the parser would only say that
    // a command is required).
    if (argc > 1 && argv[1][0] != '-') {
        // Looks at the first argument only, and not when it starts with '-', so "--help" and
        // "--version" go straight to the parser. An empty first argument counts as an unknown
        // command.
        bool known = false;
        // The {} matters: it selects the overload that lists every registered command. The one
        // without arguments gives the commands already parsed, and there are none at this point.
        for (const CLI::App* command : app.get_subcommands({}))
            known = known || command->get_name() == argv[1];
        // Thrown outside the try block below, so main reports it.
        if (!known)
            ThrowUsage(std::string("unknown command '") + argv[1] + "' (rpstore --help lists them)");
    }
    try {
        // The validators run in here, and the bound structs are filled; before this call they hold
        // just their defaults.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 ends --help and --version with an exception too, told apart by exit code 0;
        // app.exit prints their text and returns that code.
        if (error.get_exit_code() == 0)
            return app.exit(error);
        // A failed parse may not have reached the --json flag, so the structs cannot tell whether
        // it was given and the arguments are searched instead. The search stops at "--", after
        // which the words are operands: an image may be called "--json".
        bool json = false;
        for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
            json = json || std::strcmp(argv[i], "--json") == 0;
        // Reported here and not left to main, which would catch a parse error as a std::exception
        // and end with kExitFailure in place of kExitUsage.
        ReportError(error.what(), kExitUsage, json);
        return kExitUsage;
    }

    // A new command with store options has to be added to this list, or its Store stays empty when
    // --store is not given. The casts bring the derived structs to one pointer type, which a
    // braced list needs. Structs of commands that were not given are filled too, which has no
    // effect as they are not used.
    for (SStoreOptions* options :
         {static_cast<SStoreOptions*>(&protect), &vms, static_cast<SStoreOptions*>(&rps),
          static_cast<SStoreOptions*>(&info), static_cast<SStoreOptions*>(&exportOptions),
          static_cast<SStoreOptions*>(&diff), static_cast<SStoreOptions*>(&verify), static_cast<SStoreOptions*>(&prune),
          static_cast<SStoreOptions*>(&snaps), static_cast<SStoreOptions*>(&merge),
          static_cast<SStoreOptions*>(&repair), static_cast<SStoreOptions*>(&keepOptions)})
        if (options->Store.empty())
            options->Store = DefaultStoreDir();

    // Comes before any Run call: the flag is not passed to those functions, so it must be set by
    // the time one of them opens its VM.
    WaitForBusyVms(waitForVm);
    if (protectCmd->parsed())
        return RunProtect(protect);
    if (vmsCmd->parsed())
        return RunVms(vms);
    if (rpsCmd->parsed())
        return RunRps(rps);
    if (infoCmd->parsed())
        return RunInfo(info);
    if (exportCmd->parsed())
        return RunExport(exportOptions);
    if (diffCmd->parsed())
        return RunDiff(diff);
    if (verifyCmd->parsed())
        return RunVerify(verify);
    if (repairCmd->parsed())
        return RunRepair(repair);
    if (pruneCmd->parsed())
        return RunPrune(prune);
    if (snapsCmd->parsed()) {
        // The other half of the rule that excludes() sets up: one of --keep and --none has to be
        // there.
        if (snaps.Keep.empty() && !snaps.None)
            ThrowUsage("snaps: give --keep SEQ... or --none");
        return RunSnaps(snaps);
    }
    if (mergeCmd->parsed())
        return RunMerge(merge);
    if (keepCmd->parsed()) {
        // With no --within the first test fails and Within keeps its default. MakePlan adds the
        // value to RP times in seconds, so 36h has to come out as 129600.
        if (!within.empty() && !ParseDuration(within, &keepOptions.Within))
            ThrowUsage("--within: '" + within + "' is not a duration (such as 90s, 10m, 36h, 7d)");
        return RunKeep(keepOptions);
    }
    if (demoCmd->parsed())
        return RunDemo(demo);
    if (serveCmd->parsed())
        return RunServeCommand();
    const int poolExit = RunPoolCommand();
    // 0 is a command that succeeded, so the test is for 0 or more; only a negative result means
    // that no pool command was given.
    if (poolExit >= 0)
        return poolExit;
    // A command that was registered but given no branch above would end here, with the usage exit
    // code and no message.
    return kExitUsage;
}

}  // namespace

// Sets up the process, then turns whatever Dispatch throws into one report and an exit code. The
// buffering of standard output has to be set before anything is written to it, hence before
// Dispatch.
int main(int argc, char** argv)
{
    // A reading command holds every journal file of its VM open: the soft
    // limit on descriptors goes up to what the system allows.
    struct rlimit files;
    // A process may raise its soft limit up to the hard one without privileges. When getrlimit
    // fails, the fields of files are unset, and the order of the tests keeps them from being read.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);  // best effort: the default still serves most stores
    }
    // Every line goes out as it is complete, also into a pipe or a file: a
    // command stopped half way has reported what it finished.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // With --json a failure is a JSON object too (on standard error, where
    // the text form goes): {"error": {"message", "exit_code", "code"}}.
    bool json = false;
    // Searched before the parse, because Dispatch can throw before it: "rpstore bogus --json"
    // fails on the command name, and its error must still be JSON.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        json = json || std::strcmp(argv[i], "--json") == 0;
    try {
        return Dispatch(argc, argv);
    } catch (const CToolError& error) {
        // Handlers are tried in order: this one comes first so that a CToolError keeps the exit
        // code it carries, such as the one for a VM that another process is changing.
        ReportError(error.what(), error.ExitCode(), json);
        return error.ExitCode();
    } catch (const std::exception& error) {
        // Anything else derived from std::exception, such as a failed allocation or an error from
        // the JSON library, counts as a plain failure.
        ReportError(error.what(), kExitFailure, json);
        return kExitFailure;
    }
}
