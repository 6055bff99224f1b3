// rpstore serve: a disk of a VM as of an RP as a read-only network block
// device. The command checks what the user named (store, VM, RP, disk, size)
// with the same messages as the other commands, on a read-only view of the
// VM, gives the library back and then becomes nbdkit running the rpstore
// plugin in the foreground, so that Ctrl-C or a signal to this process
// stops the server. Neither takes a lock: both run beside the replication
// service writing the VM.
//
// Besides Os.cpp this is the one source of the command that uses a system
// header: replacing the process with nbdkit has no standard C++ form.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "tools/Commands.h"
#include "tools/DiskTable.h"
#include "tools/Format.h"
#include "tools/Session.h"
#include "tools/ToolError.h"

#ifdef RPSTORE_HAVE_POOL
#include "ZOZ/Pool/PoolCopy.h"
#endif

namespace rpstool {

namespace fs = std::filesystem;

namespace {

// Looked for near the running executable by FindNbdkitPlugin.
const char* const kPluginFile = "nbdkit-rpstore-plugin.so";

// Filled by the command line parser and read by RunServe. An empty string or a zero means the
// option was not given.
struct SServeOptions {
    std::string Store;
    // Shifted left by 20 wherever bytes are needed: 256 becomes 268435456.
    uint64_t CacheMiB = 256;
    std::string Vm;
    std::string Rp;  // a sequence number or "latest"
    std::string At;  // instead: the newest RP at or before this time
    std::string Disk;
    // 0 takes the disk's size as of the chosen RP.
    uint64_t Size = 0;
    std::string Socket;
    // 0 means no TCP port; the option's range check starts at 1, so a user cannot type it.
    uint16_t Port = 0;
    std::string Bind = "127.0.0.1";
    std::string Plugin;
    std::string Nbdkit = "nbdkit";
    std::vector<std::string> ServerOptions;  // after "--", passed to nbdkit
    // Serving the VM's copy in a Ceph pool instead of a store directory.
    std::string Pool;
    std::string CephConf;
    std::string Client;
    std::string Keyring;
    uint64_t Manifest = 0;
};

// Lives at namespace scope because the parser keeps references to these fields and writes to them
// after AddServeCommand has returned.
SServeOptions g_Serve;

}  // namespace

// Picks the plugin in a fixed order: the given path, the environment variable, a file near this
// executable, then nbdkit's own plugin directory. The first two are returned without a look at the
// file; a wrong path comes out in CheckNbdkitPlugin.
std::string FindNbdkitPlugin(const std::string& given)
{
    if (!given.empty())
        return given;
    // A variable that is set but empty counts as not set.
    if (const char* configured = std::getenv("RPSTORE_NBDKIT_PLUGIN"))
        if (*configured)
            return configured;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Two levels up from the executable: /opt/rp/bin/rpstore gives /opt/rp, so the candidates
        // lie in /opt/rp/nbdkit and /opt/rp/lib/nbdkit/plugins.
        const fs::path base = self.parent_path().parent_path();
        for (const fs::path& candidate :
             {base / "nbdkit" / kPluginFile, base / "lib" / "nbdkit" / "plugins" / kPluginFile}) {
            std::error_code missing;
            if (fs::is_regular_file(candidate, missing))
                return candidate.string();
        }
    }
    // A bare name without a slash makes nbdkit look for nbdkit-rpstore-plugin.so in its own plugin
    // directory.
    return "rpstore";
}

// Runs nbdkit with --dump-plugin in a child process, which loads the plugin without serving, and
// collects its standard error through a pipe. Exit code 0 returns; otherwise the collected text
// goes into the failure. It has to run before RunServe replaces this process, since afterwards
// nobody is left to explain a plugin that does not load.
void CheckNbdkitPlugin(const std::string& nbdkit, const std::string& plugin)
{
    int errors[2];
    if (::pipe(errors) != 0)
        ThrowFailure(std::string("cannot check the nbdkit plugin: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved first, because close may overwrite errno.
        const int saved = errno;
        ::close(errors[0]);
        ::close(errors[1]);
        ThrowFailure(std::string("cannot check the nbdkit plugin: ") + std::strerror(saved));
    }
    if (child == 0) {
        // The dump goes to standard output, which must not mix with this command's own; only
        // standard error is of interest and goes into the pipe.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        ::dup2(errors[1], 2);
        std::vector<std::string> args = {nbdkit, plugin, "--dump-plugin"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // Reached only when execvp failed. The parent recognises this case by the "cannot run "
        // prefix together with exit code 127, so change them on both sides or not at all.
        const std::string failed = "cannot run " + nbdkit + ": " + std::strerror(errno) + "\n";
        ssize_t ignored = ::write(2, failed.data(), failed.size());
        (void)ignored;  // the exit code says it failed
        ::_exit(127);
    }
    ::close(errors[1]);
    std::string said;
    char buffer[512];
    // Reads to the end of the pipe, which comes only because the parent has closed its own write
    // end above. Waiting for the child before reading could hang: a child with much to say blocks
    // on a full pipe.
    for (;;) {
        const ssize_t got = ::read(errors[0], buffer, sizeof(buffer));
        if (got > 0) {
            // Text beyond the limit is read and dropped, so the child can still finish. The test
            // precedes the append, so said holds at most 4095 + 512 = 4607 bytes.
            if (said.size() < 4096)
                said.append(buffer, static_cast<size_t>(got));
            continue;
        }
        // A signal interrupted the read; the pipe still has to be drained.
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(errors[0]);
    int waited = 0;
    while (::waitpid(child, &waited, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(waited) && WEXITSTATUS(waited) == 0)
        return;
    // The message goes on after this text, so trailing line ends are cut.
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
        said.pop_back();
    // nbdkit itself is missing or cannot be run, which calls for other advice than a plugin that
    // does not load. The exit code alone would not tell, as a wrapper script may also end with
    // 127.
    if (WIFEXITED(waited) && WEXITSTATUS(waited) == 127 && said.rfind("cannot run ", 0) == 0)
        ThrowFailure(said + " (Debian: apt-get install nbdkit; --nbdkit names another)");
    ThrowFailure("nbdkit cannot load the rpstore plugin " + plugin + (said.empty() ? std::string() : ": " + said) +
                 " (build it with the nbdkit plugin: Debian's nbdkit-plugin-dev; or give its path with --plugin "
                 "or $RPSTORE_NBDKIT_PLUGIN; see docs/NBD.md)");
}

namespace {

// Resolves the RP, the disk and the size, builds nbdkit's command line and replaces this process
// with it. On success it does not return; each failure leaves as an exception.
int RunServe()
{
    const SServeOptions& options = g_Serve;
    // Equal means both or neither: with no socket and port 0 both sides are true, with a socket
    // and a port both are false.
    if (options.Socket.empty() == (options.Port == 0))
        ThrowUsage("serve: give exactly one of --socket PATH and --port N");
    const std::string store = options.Store.empty() ? DefaultStoreDir() : options.Store;

    std::string label;
    uint64_t size = options.Size;
    // Keeps the RP as a resolved number, so that "latest" means the same RP in the server as in
    // the checks, even if a newer one arrives in between.
    CVmRpStore::RP rp;
    if (!options.Pool.empty()) {
#ifdef RPSTORE_HAVE_POOL
        // The same checks on the pool's copy: its database fetched into a
        // temporary directory, removed again before the server starts (which
        // fetches its own).
        SPoolSettings settings = SPoolSettings::FromConfig();
        // The configured settings come first; each option the user gave then replaces its own
        // field.
        settings.Rados.Pool = options.Pool;
        if (!options.CephConf.empty())
            settings.Rados.ConfPath = options.CephConf;
        if (!options.Client.empty())
            settings.Rados.Client = options.Client;
        if (!options.Keyring.empty())
            settings.Rados.Keyring = options.Keyring;
        CPoolCopy copy;
        CStatus status = copy.Connect(settings);
        if (!status.Ok())
            ThrowFailure("--pool: cannot reach pool '" + options.Pool + "': " + RpsCodeName(status.GetCode()) + ": " +
                         status.GetMsg());
        std::error_code ignored;
        // The process id keeps commands running at the same time out of each other's directory.
        const fs::path temp = fs::temp_directory_path(ignored) / ("rpstore-serve-check-" + std::to_string(::getpid()));
        // Declared outside the try block: it has to outlive the session that reads through it, and
        // the handler below asks it for its first failure.
        std::unique_ptr<CPoolJournalSource> source;
        status = copy.PrepareSource(options.Vm, options.Manifest, temp.string(), &source);
        if (!status.Ok()) {
            // A failed fetch may have left files behind.
            fs::remove_all(temp, ignored);
            ThrowFailure("--vm: cannot serve VM '" + options.Vm + "' from pool '" + options.Pool + "': " +
                         RpsCodeName(status.GetCode()) + ": " + status.GetMsg());
        }
        try {
            // Being local to the try block, the session is gone before the directory is removed,
            // on success and in both handlers alike.
            CSession session(temp.string(), false, options.CacheMiB << 20);
            session.SetJournalSource(source.get());
            boost::shared_ptr<CVmRpStore> vm = session.OpenVmReadOnly(options.Vm);
            rp = ChooseRp(vm.get(), options.Rp, options.At, "--rp");
            CDiskTable disks(vm.get());
            const SDiskEntry& disk = disks.Get(options.Disk, "--disk");
            // Label and size are copied out here because the disk table ends with this block.
            label = disk.Label();
            if (size == 0)
                size = disk.SizeAt(rp.SeqNum);
            session.CloseVm(vm);
        } catch (const CToolError& error) {
            fs::remove_all(temp, ignored);
            // What the pool's copy failed with names the object.
            const std::string failure = source->GetFirstFailure();
            // The pool had no part in the failure, so the original error goes on unchanged.
            if (failure.empty())
                throw;
            ThrowFailure(std::string(error.what()) + ": " + failure);
        } catch (...) {
            fs::remove_all(temp, ignored);
            throw;
        }
        // Must happen here: once execvp succeeds, no destructor or later cleanup of this process
        // runs.
        fs::remove_all(temp, ignored);
#else
        // The option is registered in every build, so one without the pool copy has to refuse it
        // here.
        ThrowUsage("--pool: this rpstore is built without the pool copy (librados)");
#endif
    } else {
        // The checks, on a read-only view of the VM with the library started
        // only for them; the server opens a view of its own.
        CSession session(store, false, options.CacheMiB << 20);
        boost::shared_ptr<CVmRpStore> vm = session.OpenVmReadOnly(options.Vm);
        rp = ChooseRp(vm.get(), options.Rp, options.At, "--rp");
        CDiskTable disks(vm.get());
        const SDiskEntry& disk = disks.Get(options.Disk, "--disk");
        label = disk.Label();
        if (size == 0)
            size = disk.SizeAt(rp.SeqNum);
        session.CloseVm(vm);
    }

    std::error_code error;
    const fs::path storePath = fs::absolute(store, error);
    // -f keeps nbdkit in the foreground, and so under this process's id; -r makes the export
    // read-only.
    std::vector<std::string> args = {options.Nbdkit, "-f", "-r"};
    std::string uri;
    if (!options.Socket.empty()) {
        const fs::path socket = fs::absolute(options.Socket, error);
        args.insert(args.end(), {"-U", socket.string()});
        uri = "nbd+unix:///?socket=" + socket.string();
    } else {
        // Customer data: only the given address listens, the loopback one
        // unless the user names another.
        args.insert(args.end(), {"-i", options.Bind, "-p", std::to_string(options.Port)});
        uri = "nbd://" + (options.Bind.find(':') == std::string::npos ? options.Bind : "[" + options.Bind + "]") +
              ":" + std::to_string(options.Port) + "/";
    }
    // Has to come before the plugin's name, since nbdkit takes what follows the name as the
    // plugin's key=value parameters.
    args.insert(args.end(), options.ServerOptions.begin(), options.ServerOptions.end());
    const std::string plugin = FindNbdkitPlugin(options.Plugin);
    CheckNbdkitPlugin(options.Nbdkit, plugin);
    args.push_back(plugin);
    if (options.Pool.empty()) {
        args.push_back("store=" + storePath.string());
    } else {
        args.push_back("pool=" + options.Pool);
        if (!options.CephConf.empty())
            args.push_back("ceph_conf=" + fs::absolute(options.CephConf, error).string());
        if (!options.Client.empty())
            args.push_back("client=" + options.Client);
        if (!options.Keyring.empty())
            args.push_back("keyring=" + fs::absolute(options.Keyring, error).string());
        // Without the parameter the choice of manifest is left to the plugin.
        if (options.Manifest != 0)
            args.push_back("manifest=" + std::to_string(options.Manifest));
    }
    args.push_back("vm=" + options.Vm);
    args.push_back("disk=" + options.Disk);
    args.push_back("rp=" + std::to_string(rp.SeqNum));
    // Passes on just a size the user gave; one derived above serves the message below, and the
    // plugin works out its own.
    if (options.Size != 0)
        args.push_back("size=" + std::to_string(options.Size));
    // In bytes, unlike the option.
    args.push_back("cache=" + std::to_string(options.CacheMiB << 20));

    std::printf("serving disk %s of VM %s as of RP %llu (%s), read-only, on %s\n", label.c_str(),
                options.Vm.c_str(), static_cast<unsigned long long>(rp.SeqNum),
                size ? HumanSize(size).c_str() : "size from its data", uri.c_str());
    // execvp discards what is still in the stdio buffer, so without the flush the line would be
    // lost when output goes to a file or pipe.
    std::fflush(stdout);

    // The pointers lead into the strings of args, so args must not change from here on.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only if execvp returned, which it does on failure alone.
    ThrowFailure("cannot run " + options.Nbdkit + ": " + std::strerror(errno) +
                 " (Debian: apt-get install nbdkit; --nbdkit names another)");
}

}  // namespace

// Registers the options and what the parser can check by itself. Rules that span several options,
// such as socket against port, are left to RunServe.
CLI::App* AddServeCommand(CLI::App* app)
{
    SServeOptions& options = g_Serve;
    CLI::App* command = app->add_subcommand(
        "serve", "serve a disk as of an RP as a read-only network block device (nbdkit)");
    command->add_option("--store", options.Store, "store directory (default: $RPSTORE_STORE or ./rpstore-data)");
    // The upper limit of 1048576 MiB is 2^40 bytes, so the shift to bytes cannot overflow 64 bits.
    command->add_option("--cache-mib", options.CacheMiB, "cluster cache of the library, MiB")
        ->check(CLI::Range(uint64_t(16), uint64_t(1) << 20));
    command->add_option("--vm", options.Vm, "VM id")->required();
    command->add_option("--rp", options.Rp, "sequence number of the RP, or latest");
    command->add_option("--at", options.At, "instead of --rp: the newest RP at or before this time (ISO 8601 UTC or seconds)");
    command->add_option("--disk", options.Disk, "disk name or id")->required();
    // Accepts units, with false choosing powers of 1024: 10kb is 10240 bytes.
    command->add_option("--size", options.Size, "image size (default: the disk's size as of the RP)")
        ->transform(CLI::AsSizeValue(false));
    command->add_option("--socket", options.Socket, "Unix socket to serve on");
    command->add_option("--port", options.Port, "TCP port to serve on")->check(CLI::Range(1, 65535));
    command->add_option("--bind", options.Bind, "address the TCP port listens on (default 127.0.0.1)");
    command->add_option("--plugin", options.Plugin, "path of nbdkit-rpstore-plugin.so");
    command->add_option("--nbdkit", options.Nbdkit, "the nbdkit program (default: nbdkit in PATH)");
    command->add_option("--pool", options.Pool, "serve the VM's copy in this Ceph pool (rpstore push) instead of --store");
    command->add_option("--ceph-conf", options.CephConf, "with --pool: ceph.conf (default: $RPSTORE_CEPH_CONF)");
    command->add_option("--client", options.Client, "with --pool: cephx client (default: $RPSTORE_CEPH_CLIENT)");
    command->add_option("--keyring", options.Keyring, "with --pool: the client's keyring (default: $RPSTORE_CEPH_KEYRING)");
    command->add_option("--manifest", options.Manifest, "with --pool: the manifest (default: the newest)");
    // A positional list; the -- keeps the parser from taking nbdkit's dashed options for its own.
    command->add_option("NBDKIT_OPTION", options.ServerOptions, "after --: more nbdkit server options");
    command->footer(
        "Example:\n  rpstore serve --store ./store --vm web01 --rp 12 --disk disk.img --socket /tmp/web01.sock\n"
        "  then: nbdcopy 'nbd+unix:///?socket=/tmp/web01.sock' restored.img\n"
        "  Runs beside the replication service writing the VM. The server reads the store as of its\n"
        "  first connection: the RP stays readable until it stops, whatever the service merges or\n"
        "  prunes meanwhile (the space of journal files removed meanwhile comes back when it stops).");
    return command;
}

// Gives other sources a way to RunServe, which is local to this one. Call it after parsing, when
// g_Serve is filled.
int RunServeCommand()
{
    return RunServe();
}

}  // namespace rpstool
