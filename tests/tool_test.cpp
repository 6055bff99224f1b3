// The rpstore command as a user runs it: the built binary is spawned with
// arguments and its exit code, standard output and standard error are
// looked at. Disk images are real ext4 file systems made with mke2fs from
// files on the machine and changed with debugfs.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/NbdHarness.h"
#include "support/SmallFileSystem.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

// After the library's headers: <fcntl.h> defines LOCKTYPE_RW, a name the lock
// manager's header uses.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#ifdef RPSTORE_TOOL_PATH

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct SRun {
    int Exit = -1;  // the exit code, or 128 + the signal that ended it
    std::string Out;
    std::string Err;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The user a test runs a command as when it must not write the store: an
// unprivileged one when the suite runs as root (who may write anything),
// else the suite's own user.
const uid_t kReaderId = 65534;

// Runs a program with its output in files, waits for it and collects it.
// With `asReader` a suite running as root runs it as kReaderId. With
// limitSeconds, the program gets SIGALRM (exit 128 + 14) once that much time
// has passed: a command that hangs ends the case instead of the run.
SRun RunProgram(const std::string& program, const std::vector<std::string>& args, bool asReader = false,
                unsigned limitSeconds = 0)
{
    rpstest::TempDir outputDir;
    const std::string outPath = outputDir / "out";
    const std::string errPath = outputDir / "err";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (asReader && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kReaderId) != 0 || setuid(kReaderId) != 0))
            _exit(125);
        if (limitSeconds != 0)
            alarm(limitSeconds);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    SRun run;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return run;
    run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.Out = ReadFile(outPath);
    run.Err = ReadFile(errPath);
    return run;
}

SRun Tool(const std::vector<std::string>& args, bool asReader = false)
{
    return RunProgram(RPSTORE_TOOL_PATH, args, asReader);
}

// The tool, ended by SIGALRM after limitSeconds.
SRun ToolWithin(const std::vector<std::string>& args, unsigned limitSeconds)
{
    return RunProgram(RPSTORE_TOOL_PATH, args, false, limitSeconds);
}

// e2fsprogs live in sbin, which a user's PATH may lack.
std::string FindProgram(const std::string& name)
{
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

std::string Sha256Of(const std::string& path)
{
    SRun run = RunProgram(FindProgram("sha256sum"), {path});
    return run.Out.substr(0, 64);
}

void SetModTime(const std::string& path, int64_t seconds)
{
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// The indices of the extents in which two equally long files differ.
std::set<uint64_t> DifferingExtents(const std::string& a, const std::string& b, uint64_t extent)
{
    const std::string left = ReadFile(a);
    const std::string right = ReadFile(b);
    std::set<uint64_t> extents;
    for (uint64_t i = 0; i < left.size() && i < right.size(); ++i)
        if (left[i] != right[i])
            extents.insert(i / extent);
    return extents;
}

std::set<uint64_t> ReportedExtents(const json& diff, uint64_t extent)
{
    std::set<uint64_t> extents;
    for (const json& disk : diff["disks"])
        for (const json& range : disk["ranges"])
            for (uint64_t at = range["offset"].get<uint64_t>();
                 at < range["offset"].get<uint64_t>() + range["length"].get<uint64_t>(); at += extent)
                extents.insert(at / extent);
    return extents;
}

// Three versions of one ext4 image: mke2fs -d from a directory of the
// machine's files, then two rounds of changes with debugfs -w. Their
// modification times are an hour apart from kFirstTime.
const int64_t kFirstTime = 1704067200;  // 2024-01-01T00:00:00Z

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Mke2fs = FindProgram("mke2fs");
        m_Debugfs = FindProgram("debugfs");
        m_E2fsck = FindProgram("e2fsck");
        ASSERT_FALSE(m_Mke2fs.empty() || m_Debugfs.empty() || m_E2fsck.empty())
            << "e2fsprogs are needed (scripts/deps.sh installs them)";
        m_Store = m_Root / "store";
    }

    // The directory the first version is made from: files every build
    // machine has (the headers of a build dependency).
    static std::string SourceFiles()
    {
        for (const char* dir : {"/usr/include/nlohmann", "/usr/include/CLI", "/usr/share/doc/e2fsprogs"})
            if (fs::is_directory(dir))
                return dir;
        return "/etc/default";
    }

    void Debugfs(const std::string& image, const std::string& commands)
    {
        const std::string script = m_Root / "debugfs.cmds";
        std::ofstream(script) << commands;
        SRun run = RunProgram(m_Debugfs, {"-w", "-f", script, image});
        ASSERT_EQ(run.Exit, 0) << run.Err;
    }

    void MakeVersions()
    {
        for (int v = 1; v <= 3; ++v)
            fs::create_directories(m_Root / ("v" + std::to_string(v)));
        m_Images = {m_Root / "v1/disk.img", m_Root / "v2/disk.img", m_Root / "v3/disk.img"};
        SRun run =
            RunProgram(m_Mke2fs, {"-q", "-F", "-t", "ext4", "-b", "4096", "-d", SourceFiles(), m_Images[0], "24M"});
        ASSERT_EQ(run.Exit, 0) << run.Err;
        fs::copy_file(m_Images[0], m_Images[1]);
        Debugfs(m_Images[1], "mkdir changed\nwrite " + std::string(RPSTORE_TOOL_PATH) +
                                 " changed/rpstore.bin\nwrite /etc/hostname hostname\n");
        fs::copy_file(m_Images[1], m_Images[2]);
        Debugfs(m_Images[2], "rm hostname\nwrite /etc/passwd changed/passwd\n");
        for (int v = 0; v < 3; ++v)
            SetModTime(m_Images[v], kFirstTime + 3600 * v);
        // Three different file systems, each of them clean.
        ASSERT_NE(Sha256Of(m_Images[0]), Sha256Of(m_Images[1]));
        ASSERT_NE(Sha256Of(m_Images[1]), Sha256Of(m_Images[2]));
    }

    json ToolJson(const std::vector<std::string>& args)
    {
        std::vector<std::string> withJson = args;
        withJson.push_back("--json");
        SRun run = Tool(withJson);
        EXPECT_EQ(run.Exit, 0) << run.Err;
        return json::parse(run.Out);
    }

    std::vector<uint64_t> Protect(const std::vector<std::string>& images, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"protect", "--store", m_Store, "--vm", "web01"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), images.begin(), images.end());
        json out = ToolJson(args);
        std::vector<uint64_t> seqs;
        for (const json& rp : out["rps"])
            seqs.push_back(rp["seq"].get<uint64_t>());
        return seqs;
    }

    rpstest::TempDir m_Root;
    std::string m_Store;
    std::string m_Mke2fs;
    std::string m_Debugfs;
    std::string m_E2fsck;
    std::vector<std::string> m_Images;
};

TEST_F(ToolTest, ProtectThreeExt4VersionsAndExportEachExactly)
{
    MakeVersions();
    json protect = ToolJson({"protect", "--store", m_Store, "--vm", "web01", m_Images[0], m_Images[1], m_Images[2]});
    ASSERT_EQ(protect["rps"].size(), 3u);
    const uint64_t imageSize = fs::file_size(m_Images[0]);
    std::vector<uint64_t> seqs;
    for (const json& rp : protect["rps"]) {
        seqs.push_back(rp["seq"].get<uint64_t>());
        ASSERT_EQ(rp["images"].size(), 1u);
        EXPECT_EQ(rp["images"][0]["disk"], "disk.img");
        EXPECT_EQ(rp["images"][0]["size"], imageSize);
    }
    // Later versions store only what changed.
    EXPECT_LT(protect["rps"][2]["images"][0]["bytes_written"].get<uint64_t>(), imageSize / 4);

    // The RP list, parsed back: times from the images, consistent, not snapped.
    json rps = ToolJson({"rps", "--store", m_Store, "--vm", "web01"});
    ASSERT_EQ(rps.size(), 3u);
    for (int v = 0; v < 3; ++v) {
        EXPECT_EQ(rps[v]["seq"], seqs[v]);
        EXPECT_EQ(rps[v]["time"], kFirstTime + 3600 * v);
        EXPECT_EQ(rps[v]["time_iso"], v == 0   ? "2024-01-01T00:00:00Z"
                                      : v == 1 ? "2024-01-01T01:00:00Z"
                                               : "2024-01-01T02:00:00Z");
        EXPECT_TRUE(rps[v]["consistent"].get<bool>());
        EXPECT_FALSE(rps[v]["snap"].get<bool>());
    }

    // Every RP exports to its source version, byte for byte, as a clean
    // file system, and sparse.
    for (int v = 0; v < 3; ++v) {
        const std::string output = m_Root / ("export" + std::to_string(v) + ".img");
        json exported = ToolJson({"export", "--store", m_Store, "--vm", "web01", "--rp", std::to_string(seqs[v]),
                                  "--disk", "disk.img", "-o", output});
        EXPECT_EQ(exported["sha256"], Sha256Of(m_Images[v])) << "version " << v + 1;
        EXPECT_EQ(Sha256Of(output), Sha256Of(m_Images[v]));
        EXPECT_EQ(fs::file_size(output), imageSize);
        SRun fsck = RunProgram(m_E2fsck, {"-fn", output});
        EXPECT_EQ(fsck.Exit, 0) << fsck.Out << fsck.Err;
        struct stat st;
        ASSERT_EQ(stat(output.c_str(), &st), 0);
        EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, imageSize) << "the export is not sparse";
    }

    // The text form prints the digest too.
    SRun text = Tool({"export", "--store", m_Store, "--vm", "web01", "--rp", std::to_string(seqs[1]), "--disk",
                      "disk.img", "-o", m_Root / "text.img"});
    ASSERT_EQ(text.Exit, 0) << text.Err;
    EXPECT_NE(text.Out.find(Sha256Of(m_Images[1]) + "  " + (m_Root / "text.img")), std::string::npos) << text.Out;

    // diff reports exactly the extents in which two versions differ.
    const uint64_t extent = 65536;
    for (auto pair : {std::make_pair(0, 1), std::make_pair(1, 2), std::make_pair(0, 2)}) {
        json diff = ToolJson({"diff", "--store", m_Store, "--vm", "web01", "--from", std::to_string(seqs[pair.first]),
                              "--to", std::to_string(seqs[pair.second]), "--extent", "64K"});
        EXPECT_EQ(diff["extent_size"], extent);
        EXPECT_EQ(ReportedExtents(diff, extent), DifferingExtents(m_Images[pair.first], m_Images[pair.second], extent))
            << "versions " << pair.first + 1 << " and " << pair.second + 1;
        // The text form gives every range by its exact byte offsets.
        SRun diffText = Tool({"diff", "--store", m_Store, "--vm", "web01", "--from",
                              std::to_string(seqs[pair.first]), "--to", std::to_string(seqs[pair.second]),
                              "--extent", "64K"});
        ASSERT_EQ(diffText.Exit, 0) << diffText.Err;
        for (const json& range : diff["disks"][0]["ranges"]) {
            const uint64_t offset = range["offset"].get<uint64_t>();
            const std::string exact =
                std::to_string(offset) + " .. " + std::to_string(offset + range["length"].get<uint64_t>());
            EXPECT_NE(diffText.Out.find(exact), std::string::npos) << exact << " not in:\n" << diffText.Out;
        }
    }

    // info and vms, parsed back.
    json info = ToolJson({"info", "--store", m_Store, "--vm", "web01"});
    EXPECT_EQ(info["rps"], 3);
    ASSERT_EQ(info["disks"].size(), 1u);
    EXPECT_EQ(info["disks"][0]["name"], "disk.img");
    EXPECT_EQ(info["disks"][0]["size"], imageSize);
    EXPECT_EQ(info["disks"][0]["id"].get<std::string>().size(), 36u);
    EXPECT_GT(info["space"]["journal_bytes"].get<uint64_t>(), 0u);
    json vms = ToolJson({"vms", "--store", m_Store});
    ASSERT_EQ(vms.size(), 1u);
    EXPECT_EQ(vms[0]["vm"], "web01");
    EXPECT_EQ(vms[0]["rps"], 3);

    SRun verify = Tool({"verify", "--store", m_Store, "--vm", "web01"});
    EXPECT_EQ(verify.Exit, 0) << verify.Out << verify.Err;
    EXPECT_NE(verify.Out.find("no problems"), std::string::npos) << verify.Out;
}

// Images in container formats are stored as the disks they hold, read
// through qemu-nbd: each exports as `qemu-img convert -O raw` of it; an NBD
// URI is read from its server; what cannot be read is refused before the
// store is touched.
TEST_F(ToolTest, ProtectReadsContainerFormatsAndNbdUris)
{
    const std::string qemuImg = FindProgram("qemu-img");
    const std::string nbdkit = FindProgram("nbdkit");
    ASSERT_FALSE(qemuImg.empty() || FindProgram("qemu-nbd").empty())
        << "qemu-img and qemu-nbd are needed (scripts/test.sh installs qemu-utils)";
    ASSERT_FALSE(nbdkit.empty()) << "nbdkit is needed (scripts/test.sh installs it)";
    MakeVersions();
    struct Case {
        std::string Format;
        std::vector<std::string> Options;
        std::string Name;  // a name qemu would take for an option string were it parsed
    } const cases[] = {
        {"qcow2", {}, "nbd:localhost:10809.qcow2"},
        {"vmdk", {}, "disk.vmdk"},
        {"vpc", {"-o", "subformat=fixed"}, "fixed.vhd"},
        {"vpc", {}, "json:{\"driver\":\"null-co\"}.vhd"},
        {"vdi", {}, "disk.vdi"},
    };
    int vm = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Format + " " + c.Name);
        const std::string container = m_Root / c.Name;
        std::vector<std::string> convert = {"convert", "-O", c.Format};
        convert.insert(convert.end(), c.Options.begin(), c.Options.end());
        convert.insert(convert.end(), {m_Images[0], container});
        SRun made = RunProgram(qemuImg, convert);
        ASSERT_EQ(made.Exit, 0) << made.Err;
        const std::string raw = m_Root / "reference.raw";
        // The format named: qemu's own probe takes a fixed VHD (the disk and
        // a footer) for a raw image, footer included.
        SRun back = RunProgram(qemuImg, {"convert", "-f", c.Format, "-O", "raw", container, raw});
        ASSERT_EQ(back.Exit, 0) << back.Err;

        const std::string name = "vm" + std::to_string(++vm);
        json protect = ToolJson({"protect", "--store", m_Store, "--vm", name, "--disk", "disk", container});
        ASSERT_EQ(protect["rps"].size(), 1u);
        EXPECT_EQ(protect["rps"][0]["images"][0]["size"], fs::file_size(raw));
        const std::string output = m_Root / "export.img";
        json exported = ToolJson({"export", "--store", m_Store, "--vm", name, "--rp",
                                  std::to_string(protect["rps"][0]["seq"].get<uint64_t>()), "--disk", "disk", "-o",
                                  output, "--force"});
        EXPECT_EQ(exported["sha256"], Sha256Of(raw));
    }

    // An NBD server, by its URI.
    const std::string socket = m_Root / "nbd.sock";
    const std::string pidFile = m_Root / "nbd.pid";
    SRun server = RunProgram(nbdkit, {"-U", socket, "-P", pidFile, "-r", "file", m_Images[1]});
    ASSERT_EQ(server.Exit, 0) << server.Err;
    json viaUri = ToolJson({"protect", "--store", m_Store, "--vm", "uri", "--disk", "disk", "--time", "1000",
                            "nbd+unix:///?socket=" + socket});
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    if (pid > 0)
        kill(pid, SIGTERM);
    ASSERT_EQ(viaUri["rps"].size(), 1u);
    const std::string output = m_Root / "uri.img";
    json exported = ToolJson({"export", "--store", m_Store, "--vm", "uri", "--rp",
                              std::to_string(viaUri["rps"][0]["seq"].get<uint64_t>()), "--disk", "disk", "-o",
                              output});
    EXPECT_EQ(exported["sha256"], Sha256Of(m_Images[1]));

    // Refused, with nothing created: an encrypted volume, a file that is not
    // in the format given, a URI no server answers, a URI without an export
    // name to name its disk after.
    const std::string luks = m_Root / "secret.img";
    std::ofstream(luks, std::ios::binary) << std::string("LUKS\xba\xbe", 6) << std::string(4096, '\0');
    struct Refusal {
        std::vector<std::string> Args;
        int Exit;
        std::string Said;
    } const refusals[] = {
        {{luks}, 1, "encrypted LUKS volume"},
        {{"--format", "qcow2", m_Images[2]}, 1, "IMAGE: "},
        {{"--disk", "disk", "nbd+unix:///?socket=" + m_Root / "none.sock"}, 1, "cannot connect"},
        {{"nbd+unix:///?socket=" + socket}, 2, "give --disk"},
        {{"--format", "iso", m_Images[2]}, 2, "--format"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.Args.back());
        std::vector<std::string> args = {"protect", "--store", m_Store, "--vm", "refused"};
        args.insert(args.end(), refusal.Args.begin(), refusal.Args.end());
        SRun run = Tool(args);
        EXPECT_EQ(run.Exit, refusal.Exit) << run.Err;
        EXPECT_NE(run.Err.find(refusal.Said), std::string::npos) << run.Err;
        EXPECT_FALSE(fs::exists(fs::path(m_Store) / "refused"));
    }
}

// An export goes to standard output (a pipe, or a file it is redirected to,
// kept sparse), onto a block device, or into another format through
// qemu-img; each holds the disk as of the RP.
TEST_F(ToolTest, ExportWritesToStandardOutputBlockDevicesAndOtherFormats)
{
    const std::string qemuImg = FindProgram("qemu-img");
    const std::string losetup = FindProgram("losetup");
    ASSERT_FALSE(qemuImg.empty()) << "qemu-img is needed (scripts/test.sh installs qemu-utils)";
    ASSERT_FALSE(losetup.empty()) << "losetup is needed (util-linux)";
    MakeVersions();
    const uint64_t seq = Protect({m_Images[1]}).at(0);
    const std::string sha = Sha256Of(m_Images[1]);
    const std::vector<std::string> exportArgs = {"export", "--store", m_Store, "--vm", "web01", "--rp",
                                                 std::to_string(seq), "--disk", "disk.img"};
    auto exportTo = [&](const std::vector<std::string>& more) {
        std::vector<std::string> args = exportArgs;
        args.insert(args.end(), more.begin(), more.end());
        return Tool(args);
    };

    // Through a pipe.
    std::string command = std::string(RPSTORE_TOOL_PATH);
    for (const std::string& arg : exportArgs)
        command += " '" + arg + "'";
    SRun piped = RunProgram("/bin/sh", {"-c", command + " -o - | sha256sum"});
    ASSERT_EQ(piped.Exit, 0) << piped.Err;
    EXPECT_EQ(piped.Out.substr(0, 64), sha);
    EXPECT_NE(piped.Err.find(sha + "  -"), std::string::npos) << "the report goes to standard error: " << piped.Err;

    // Into a file standard output is redirected to (what RunProgram does),
    // sparse.
    SRun redirected = exportTo({"-o", "-"});
    ASSERT_EQ(redirected.Exit, 0) << redirected.Err;
    EXPECT_EQ(redirected.Out.size(), fs::file_size(m_Images[1]));
    const std::string copy = m_Root / "stdout.img";
    std::ofstream(copy, std::ios::binary) << redirected.Out;
    EXPECT_EQ(Sha256Of(copy), sha);

    // As qcow2: the same disk, says qemu-img.
    const std::string qcow2 = m_Root / "disk.qcow2";
    SRun converted = exportTo({"-O", "qcow2", "-o", qcow2});
    ASSERT_EQ(converted.Exit, 0) << converted.Err;
    EXPECT_NE(converted.Out.find(sha), std::string::npos) << converted.Out;
    SRun compare = RunProgram(qemuImg, {"compare", "-f", "raw", "-F", "qcow2", m_Images[1], qcow2});
    EXPECT_EQ(compare.Exit, 0) << compare.Out << compare.Err;
    SRun info = RunProgram(qemuImg, {"info", "--output=json", qcow2});
    EXPECT_EQ(json::parse(info.Out)["format"], "qcow2");
    for (const auto& entry : fs::directory_iterator(m_Root.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".rpstore-"), std::string::npos) << entry.path();

    // Onto a block device, larger than the image and full of other bytes:
    // the image's bytes, zeros included, and the rest left alone.
    const uint64_t imageSize = fs::file_size(m_Images[1]);
    const std::string backing = m_Root / "device.img";
    std::ofstream(backing, std::ios::binary) << std::string(imageSize + 65536, '\xAB');
    SRun attached = RunProgram(losetup, {"-f", "--show", backing});
    ASSERT_EQ(attached.Exit, 0) << "cannot attach a loop device (root and the loop driver are needed): "
                                << attached.Err;
    std::string device = attached.Out.substr(0, attached.Out.find('\n'));
    SRun refused = exportTo({"-o", device});
    EXPECT_EQ(refused.Exit, 1);
    EXPECT_NE(refused.Err.find("give --force"), std::string::npos) << refused.Err;
    SRun written = exportTo({"-o", device, "--force"});
    EXPECT_EQ(written.Exit, 0) << written.Err;
    SRun detached = RunProgram(losetup, {"-d", device});
    EXPECT_EQ(detached.Exit, 0) << detached.Err;
    const std::string onDevice = ReadFile(backing);
    ASSERT_EQ(onDevice.size(), imageSize + 65536);
    const std::string image = m_Root / "device-image.img";
    std::ofstream(image, std::ios::binary) << onDevice.substr(0, imageSize);
    EXPECT_EQ(Sha256Of(image), sha);
    EXPECT_EQ(onDevice.substr(imageSize), std::string(65536, '\xAB'));
}

// An RP is chosen by its sequence number, as the latest, or as the newest at
// or before a time; a wrong choice lists what the VM has.
TEST_F(ToolTest, RpsAreChosenByNumberAsLatestOrByTime)
{
    MakeVersions();
    const std::vector<uint64_t> seqs = Protect(m_Images, {"--time", std::to_string(kFirstTime)});
    ASSERT_EQ(seqs.size(), 3u);
    struct Case {
        std::vector<std::string> Choice;
        int Image;  // the version it exports, or -1: refused
        int Exit;
        std::string Said;
    } const cases[] = {
        {{"--rp", std::to_string(seqs[1])}, 1, 0, ""},
        {{"--rp", "latest"}, 2, 0, ""},
        {{"--at", std::to_string(kFirstTime)}, 2, 0, ""},  // all three share the time: the newest of them
        {{"--at", std::to_string(kFirstTime - 1)}, -1, 1, "--at: no RP of VM 'web01' is at or before"},
        {{"--rp", "999"}, -1, 1, "its 3 RPs: " + std::to_string(seqs[0]) + " ("},
        {{"--rp", "newest"}, -1, 2, "neither a sequence number nor 'latest'"},
        {{"--rp", "latest", "--at", std::to_string(kFirstTime)}, -1, 2, "one of them"},
        {{}, -1, 2, "one of them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Choice.empty() ? std::string("nothing") : c.Choice.back());
        std::vector<std::string> args = {"export", "--store", m_Store, "--vm", "web01", "--disk", "disk.img",
                                         "-o", m_Root / "chosen.img", "--force"};
        args.insert(args.end(), c.Choice.begin(), c.Choice.end());
        SRun run = Tool(args);
        EXPECT_EQ(run.Exit, c.Exit) << run.Err;
        if (c.Image >= 0)
            EXPECT_EQ(Sha256Of(m_Root / "chosen.img"), Sha256Of(m_Images[c.Image]));
        else
            EXPECT_NE(run.Err.find(c.Said), std::string::npos) << run.Err;
    }
    json diff = ToolJson({"diff", "--store", m_Store, "--vm", "web01", "--from", std::to_string(seqs[1]), "--to",
                          "latest", "--extent", "64K"});
    EXPECT_EQ(diff["to"], seqs[2]);
    // prune --at: up to the newest RP at or before the time (here all three
    // share it; a fourth comes an hour later).
    Protect({m_Images[0]}, {"--time", std::to_string(kFirstTime + 3600)});
    json pruned = ToolJson({"prune", "--store", m_Store, "--vm", "web01", "--at", std::to_string(kFirstTime + 60),
                            "--dry-run"});
    EXPECT_EQ(pruned["deleted"], 3);
    SRun both = Tool({"prune", "--store", m_Store, "--vm", "web01", "--at", "1", "--upto", "5"});
    EXPECT_EQ(both.Exit, 2) << both.Err;
    // An unknown disk lists the disks by their names.
    SRun noDisk = Tool({"export", "--store", m_Store, "--vm", "web01", "--rp", "latest", "--disk", "data.img", "-o",
                        m_Root / "none.img"});
    EXPECT_EQ(noDisk.Exit, 1);
    EXPECT_NE(noDisk.Err.find("no disk 'data.img' in VM 'web01'; its disks: disk.img ("), std::string::npos)
        << noDisk.Err;
}

// A store on a full file system: protect fails with what the system said,
// not a bare code, and names the disk by the name the user gave it.
TEST_F(ToolTest, AFullDiskIsReportedInTheSystemsWords)
{
    rpstest::SmallFileSystem small(48ull << 20);
    ASSERT_TRUE(small.Ok()) << small.Reason();
    const std::string image = m_Root / "big.raw";
    {
        std::ofstream out(image, std::ios::binary);
        std::mt19937_64 random(5);
        std::string chunk(1 << 20, '\0');
        for (int mib = 0; mib < 96; ++mib) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                const uint64_t value = random();
                std::memcpy(&chunk[i], &value, 8);
            }
            out << chunk;
        }
    }
    SRun run = Tool({"protect", "--store", small / "store", "--vm", "web01", "--disk", "system", image});
    EXPECT_EQ(run.Exit, 1) << run.Out << run.Err;
    EXPECT_NE(run.Err.find("No space left on device"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("disk system"), std::string::npos) << run.Err;
}

TEST_F(ToolTest, ProtectingAnUnchangedImageWritesNothingAndSizesFollowTheImage)
{
    // A disk that shrinks and grows again: what the larger first version
    // held beyond the smaller size must not come back.
    const std::string image = m_Root / "disk.raw";
    std::string big(4 << 20, '\0');
    for (size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>(1 + i / 4096 % 250);
    std::ofstream(image, std::ios::binary) << big;
    std::vector<uint64_t> seqs = Protect({image}, {"--time", "2024-02-01T00:00:00Z"});
    std::ofstream(image, std::ios::binary | std::ios::trunc) << big.substr(0, 1000);  // not a whole sector
    std::vector<uint64_t> more = Protect({image}, {"--time", "2024-02-01T01:00:00Z"});
    seqs.insert(seqs.end(), more.begin(), more.end());
    std::string grown = big.substr(0, 1000) + std::string(big.size() - 1000, '\0');
    std::ofstream(image, std::ios::binary | std::ios::trunc) << grown;
    more = Protect({image}, {"--time", "2024-02-01T02:00:00Z"});
    seqs.insert(seqs.end(), more.begin(), more.end());
    // Unchanged: no data is written, but an RP is cut; with --skip-unchanged
    // none is.
    json same = ToolJson({"protect", "--store", m_Store, "--vm", "web01", "--time", "2024-02-01T03:00:00Z", image});
    EXPECT_EQ(same["rps"][0]["images"][0]["bytes_written"], 0);
    EXPECT_FALSE(same["rps"][0]["images"][0]["new_disk"].get<bool>());
    EXPECT_TRUE(same["rps"][0]["images"][0]["size_before"].is_null());
    json skipped = ToolJson({"protect", "--store", m_Store, "--vm", "web01", "--time", "2024-02-01T03:30:00Z",
                             "--skip-unchanged", image});
    EXPECT_TRUE(skipped["rps"].empty()) << skipped.dump();
    ASSERT_EQ(skipped["skipped"].size(), 1u);
    EXPECT_EQ(ToolJson({"rps", "--store", m_Store, "--vm", "web01"}).size(), 4u);
    ASSERT_EQ(seqs.size(), 3u);
    // The sizes the runs reported: a new disk, then a shrink and a growth.
    json sizes = ToolJson({"protect", "--store", m_Store, "--vm", "sizes", "--time", "2024-02-01T00:00:00Z", image});
    EXPECT_TRUE(sizes["rps"][0]["images"][0]["new_disk"].get<bool>());
    std::ofstream(m_Root / "half.raw", std::ios::binary) << grown.substr(0, grown.size() / 2);
    sizes = ToolJson({"protect", "--store", m_Store, "--vm", "sizes", "--disk", "disk.raw", "--time",
                      "2024-02-01T01:00:00Z", m_Root / "half.raw"});
    EXPECT_EQ(sizes["rps"][0]["images"][0]["size_before"], grown.size());
    SRun text = Tool({"protect", "--store", m_Store, "--vm", "sizes", "--disk", "disk.raw", "--time",
                      "2024-02-01T02:00:00Z", image});
    EXPECT_NE(text.Out.find("(the disk grows from 2.00 MiB)"), std::string::npos) << text.Out;

    // A new store under a directory that does not exist: only with --create.
    const std::string nested = m_Root / "missing/parent/store";
    SRun refused = Tool({"protect", "--store", nested, "--vm", "web01", image});
    EXPECT_EQ(refused.Exit, 1);
    EXPECT_NE(refused.Err.find("give --create"), std::string::npos) << refused.Err;
    EXPECT_FALSE(fs::exists(m_Root / "missing"));
    SRun created = Tool({"protect", "--store", nested, "--vm", "web01", "--create", image});
    EXPECT_EQ(created.Exit, 0) << created.Err;

    const std::vector<std::string> expected = {big, big.substr(0, 1000), grown};
    for (size_t i = 0; i < seqs.size(); ++i) {
        const std::string output = m_Root / ("out" + std::to_string(i));
        SRun run = Tool({"export", "--store", m_Store, "--vm", "web01", "--rp", std::to_string(seqs[i]), "--disk",
                         "disk.raw", "-o", output});
        ASSERT_EQ(run.Exit, 0) << run.Err;
        EXPECT_TRUE(ReadFile(output) == expected[i]) << "RP " << seqs[i] << " exports another image";
    }
}

TEST_F(ToolTest, ProtectCutsWritesNoRpHoldsIntoAnRpOfTheirOwn)
{
    // A writer that stopped without cutting an RP (an interrupted run):
    // its writes are in the store's active RP. The next protect must not
    // build on the newest RP as if they were not there.
    const std::string image = m_Root / "disk.raw";
    std::string data(1 << 20, 'a');
    std::ofstream(image, std::ios::binary) << data;
    std::vector<uint64_t> first = Protect({image}, {"--time", "2024-03-01T00:00:00Z"});
    ASSERT_EQ(first.size(), 1u);
    json info = ToolJson({"info", "--store", m_Store, "--vm", "web01"});
    const std::string diskId = info["disks"][0]["id"];
    {
        CRpStoreManager::InitArgs init;
        init.CacheSize = 16 << 20;
        ASSERT_FALSE(CRpStoreManager::Initialize(init).IsError());
        CRpStoreManager::OpenRpStoreArgs storeArgs;
        storeArgs.Id = 1;
        storeArgs.Path = m_Store;
        boost::shared_ptr<CRpStore> store;
        ASSERT_FALSE(CRpStoreManager::Get()->OpenRpStore(storeArgs, &store).IsError());
        CRpStore::OpenVmRpStoreArgs vmArgs;
        vmArgs.Guid = "web01";
        boost::shared_ptr<CVmRpStore> vm;
        ASSERT_FALSE(store->OpenVmRpStore(vmArgs, &vm).IsError());
        std::string stray(64 * 512, 'z');
        ASSERT_FALSE(vm->write(diskId, first[0] + 1, 0, static_cast<uint32_t>(stray.size()), stray.data()).IsError());
        // The last close checkpoints the write without cutting an RP.
        ASSERT_FALSE(store->CloseVmRpStore(vm).IsError());
        ASSERT_FALSE(CRpStoreManager::Get()->CloseRpStore(store).IsError());
        vm.reset();
        store.reset();
        ASSERT_FALSE(CRpStoreManager::UnInitialize().IsError());
    }
    json again = ToolJson({"protect", "--store", m_Store, "--vm", "web01", "--time", "2024-03-01T01:00:00Z", image});
    ASSERT_TRUE(again.contains("interrupted_rp"));
    ASSERT_EQ(again["rps"].size(), 1u);
    const uint64_t seq = again["rps"][0]["seq"];
    const std::string output = m_Root / "out";
    SRun run = Tool({"export", "--store", m_Store, "--vm", "web01", "--rp", std::to_string(seq), "--disk", "disk.raw",
                     "-o", output});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    EXPECT_TRUE(ReadFile(output) == data);
    json rps = ToolJson({"rps", "--store", m_Store, "--vm", "web01"});
    ASSERT_EQ(rps.size(), 3u);
    EXPECT_FALSE(rps[1]["consistent"].get<bool>()) << "the interrupted writes are not a consistent point";
}

TEST_F(ToolTest, VerifyFindsAFlippedByteInAJournalFile)
{
    MakeVersions();
    Protect(m_Images);
    SRun clean = Tool({"verify", "--store", m_Store, "--vm", "web01"});
    ASSERT_EQ(clean.Exit, 0) << clean.Out;

    // The largest journal file, one byte in its middle flipped: whatever it
    // hits (entry data, a header, a marker), a checksum no longer matches.
    fs::path journal;
    for (const auto& entry : fs::recursive_directory_iterator(m_Store))
        if (entry.path().filename().string().rfind("Journal.", 0) == 0 &&
            (journal.empty() || fs::file_size(entry.path()) > fs::file_size(journal)))
            journal = entry.path();
    ASSERT_FALSE(journal.empty());
    const uint64_t offset = fs::file_size(journal) / 2;
    {
        std::fstream file(journal, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset));
        char byte = 0;
        file.read(&byte, 1);
        file.seekp(static_cast<std::streamoff>(offset));
        byte = static_cast<char>(byte ^ 0x10);
        file.write(&byte, 1);
    }
    SRun text = Tool({"verify", "--store", m_Store, "--vm", "web01"});
    EXPECT_EQ(text.Exit, 1) << text.Out << text.Err;
    EXPECT_NE(text.Out.find("problem: web01/Level_00/" + journal.filename().string() + " at offset 0x"),
              std::string::npos)
        << text.Out;
    SRun asJson = Tool({"verify", "--store", m_Store, "--vm", "web01", "--json"});
    EXPECT_EQ(asJson.Exit, 1);
    json report = json::parse(asJson.Out);
    EXPECT_FALSE(report["ok"].get<bool>());
    ASSERT_FALSE(report["problems"].empty());
    // The problem is located at or before the flipped byte, in that file.
    bool located = false;
    for (const json& problem : report["problems"]) {
        const std::string location = problem["location"];
        const size_t at = location.find(" at offset 0x");
        if (location.find(journal.filename().string()) == std::string::npos || at == std::string::npos)
            continue;
        located = located || std::stoull(location.substr(at + 13), nullptr, 16) <= offset;
    }
    EXPECT_TRUE(located) << asJson.Out;
}

// export --salvage of a disk whose journal lost a byte: every range that
// reads is the source's, the ranges that do not are zeros and listed, and
// the command says so with exit code 1; without --salvage nothing is left.
TEST_F(ToolTest, ExportSalvageWritesWhatReadsAndListsTheRest)
{
    MakeVersions();
    const uint64_t seq = Protect({m_Images[0]}).at(0);
    fs::path journal;
    for (const auto& entry : fs::recursive_directory_iterator(m_Store))
        if (entry.path().filename().string().rfind("Journal.", 0) == 0 &&
            (journal.empty() || fs::file_size(entry.path()) > fs::file_size(journal)))
            journal = entry.path();
    ASSERT_FALSE(journal.empty());
    {
        std::fstream file(journal, std::ios::in | std::ios::out | std::ios::binary);
        const std::streamoff offset = static_cast<std::streamoff>(fs::file_size(journal) / 2);
        file.seekg(offset);
        char byte = 0;
        file.read(&byte, 1);
        file.seekp(offset);
        byte = static_cast<char>(byte ^ 0x10);
        file.write(&byte, 1);
    }
    const std::vector<std::string> args = {"export", "--store", m_Store, "--vm", "web01", "--rp",
                                           std::to_string(seq), "--disk", "disk.img", "--json"};
    const std::string plain = m_Root / "plain.img";
    std::vector<std::string> plainArgs = args;
    plainArgs.insert(plainArgs.end(), {"-o", plain});
    SRun failed = Tool(plainArgs);
    EXPECT_EQ(failed.Exit, 1) << failed.Out << failed.Err;
    EXPECT_FALSE(fs::exists(plain));
    // Under --json the failure is a JSON object with the library's code.
    json error = json::parse(failed.Err, nullptr, false);
    ASSERT_FALSE(error.is_discarded()) << failed.Err;
    EXPECT_EQ(error["error"]["exit_code"], 1);
    EXPECT_EQ(error["error"]["code"].get<std::string>().rfind("RPS_", 0), 0u) << failed.Err;
    EXPECT_NE(error["error"]["message"].get<std::string>().find("reading disk"), std::string::npos) << failed.Err;
    // So is a usage error.
    SRun usage = Tool({"export", "--store", m_Store, "--vm", "web01", "--rp", "-5", "--disk", "disk.img", "-o",
                       plain, "--json"});
    EXPECT_EQ(usage.Exit, 2);
    json usageError = json::parse(usage.Err, nullptr, false);
    ASSERT_FALSE(usageError.is_discarded()) << usage.Err;
    EXPECT_EQ(usageError["error"]["exit_code"], 2);

    const std::string salvaged = m_Root / "salvaged.img";
    std::vector<std::string> salvageArgs = args;
    salvageArgs.insert(salvageArgs.end(), {"-o", salvaged, "--salvage"});
    SRun run = Tool(salvageArgs);
    EXPECT_EQ(run.Exit, 1) << run.Err;
    EXPECT_NE(run.Err.find("--salvage:"), std::string::npos) << run.Err;
    json report = json::parse(run.Out);
    ASSERT_FALSE(report["unreadable"].empty()) << run.Out;
    const std::string source = ReadFile(m_Images[0]);
    std::string image = ReadFile(salvaged);
    ASSERT_EQ(image.size(), source.size());
    uint64_t listed = 0;
    for (const json& range : report["unreadable"]) {
        const uint64_t offset = range["offset"].get<uint64_t>();
        const uint64_t length = range["length"].get<uint64_t>();
        ASSERT_LE(offset + length, image.size());
        EXPECT_EQ(image.substr(offset, length), std::string(length, '\0')) << "unreadable range at " << offset;
        // What the comparison below must not hold against the export.
        image.replace(offset, length, source.substr(offset, length));
        listed += length;
    }
    EXPECT_EQ(report["unreadable_bytes"], listed);
    EXPECT_LT(listed, source.size() / 4) << "far more than one damaged entry's data was left out";
    EXPECT_TRUE(image == source) << "a range outside the listed ones differs from the source";
}

// repair rebuilds damaged indexes from their tables and moves entries that
// are no journal files out of the level folders; the VM then reads as it
// did, and verify finds nothing. Damage to a table itself is left, and said.
TEST_F(ToolTest, RepairRebuildsIndexesAndMovesStrayEntriesAside)
{
    MakeVersions();
    const std::vector<uint64_t> seqs = Protect(m_Images);
    const std::string vmDir = m_Store + "/web01";
    auto sql = [&](const std::string& statements) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((vmDir + "/VmRpStore.Db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    auto rootOf = [&](const std::string& index) {
        sqlite3* db = nullptr;
        int64_t root = 0;
        if (sqlite3_open((vmDir + "/VmRpStore.Db").c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            const std::string query = "SELECT rootpage FROM sqlite_master WHERE name = '" + index + "'";
            if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                root = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return root;
    };
    // Two indexes of the same shape swapped: each answers for the other's
    // table, and the callers' properties are no longer found.
    const int64_t properties = rootOf("sqlite_autoindex_Properties_1");
    const int64_t vmProperties = rootOf("sqlite_autoindex_VmProperties_1");
    ASSERT_TRUE(properties > 0 && vmProperties > 0);
    sql("PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = " + std::to_string(vmProperties) +
        " WHERE name = 'sqlite_autoindex_Properties_1'; UPDATE sqlite_master SET rootpage = " +
        std::to_string(properties) + " WHERE name = 'sqlite_autoindex_VmProperties_1';");
    // And stray entries in the level folder.
    const std::string level = vmDir + "/Level_00";
    std::ofstream(level + "/notes.txt") << "not a journal file";
    ASSERT_EQ(mkfifo((level + "/Journal.99").c_str(), 0644), 0);

    SRun repaired = Tool({"repair", "--store", m_Store, "--vm", "web01", "--json"});
    EXPECT_EQ(repaired.Exit, 0) << repaired.Out << repaired.Err;
    json report = json::parse(repaired.Out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << repaired.Out;
    EXPECT_EQ(report["fixed"].size(), 3u) << repaired.Out;
    EXPECT_TRUE(report["left"].empty()) << repaired.Out;
    EXPECT_TRUE(fs::exists(vmDir + "/Unrecognised/Level_00/notes.txt"));
    EXPECT_TRUE(fs::is_fifo(vmDir + "/Unrecognised/Level_00/Journal.99"));
    EXPECT_TRUE(fs::exists(vmDir + "/VmRpStore.Db.before-repair"));
    SRun verify = Tool({"verify", "--store", m_Store, "--vm", "web01"});
    EXPECT_EQ(verify.Exit, 0) << verify.Out << verify.Err;
    for (size_t v = 0; v < seqs.size(); ++v) {
        json exported = ToolJson({"export", "--store", m_Store, "--vm", "web01", "--rp", std::to_string(seqs[v]),
                                  "--disk", "disk.img", "-o", m_Root / ("repaired" + std::to_string(v) + ".img")});
        EXPECT_EQ(exported["sha256"], Sha256Of(m_Images[v])) << "version " << v + 1;
    }

    // A table's rows gone from under its index: which ones cannot be known.
    sql("PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = " + std::to_string(rootOf("Disks")) +
        " WHERE name = 'VMConfigs';");
    SRun refused = Tool({"repair", "--store", m_Store, "--vm", "web01"});
    EXPECT_EQ(refused.Exit, 1) << refused.Out;
    EXPECT_NE(refused.Out.find("not fixed: the database's tables are damaged"), std::string::npos) << refused.Out;
}

// The journal format's checksum (Adler-32 started from 0), written out here
// so that a test can change an entry and keep it well-formed.
uint32_t JournalChecksum(const std::string& bytes)
{
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    for (unsigned char byte : bytes) {
        s1 = (s1 + byte) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    return (s2 << 16) | s1;
}

uint32_t Be32(const std::string& bytes, size_t at)
{
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

void PutBe32(std::string* pBytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        (*pBytes)[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// Changes the payload of the last entry of `kind` in a journal file with
// `change` and gives it a matching data checksum, so that only what the
// entry says is wrong. False when the file has no such entry.
bool PatchLastEntry(const std::string& path, uint32_t kind, const std::function<void(std::string*)>& change)
{
    std::string file = ReadFile(path);
    size_t last = 0;
    for (size_t at = 96; at + 32 <= file.size(); at += 32 + Be32(file, at + 4))
        if (Be32(file, at) == kind)
            last = at;
    if (last == 0)
        return false;
    std::string payload = file.substr(last + 32, Be32(file, last + 4));
    change(&payload);
    file.replace(last + 32, payload.size(), payload);
    PutBe32(&file, last + 20, JournalChecksum(payload));
    // The header's checksum covers the data checksum.
    PutBe32(&file, last + 24, JournalChecksum(file.substr(last, 24)));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
    return true;
}

// What verify says when the journals hold well-formed entries that disagree
// with the database.
TEST_F(ToolTest, VerifyComparesTheDatabaseWithTheJournals)
{
    struct SCase {
        const char* Name;
        uint32_t Kind;
        std::function<void(std::string*)> Change;
        const char* Problem;
    };
    const std::vector<SCase> cases = {
        // The newest RP's end marker names another sequence number.
        {"end marker", 3, [](std::string* p) { (*p)[23] = static_cast<char>((*p)[23] ^ 0x01); }, "the EndRp entry at"},
        // The last cluster version holds one sector more than the database
        // says (the first sector bit that is clear in its full bitmap).
        {"cluster sectors", 4,
         [](std::string* p) {
             for (size_t at = 96; at < 96 + Be32(*p, 32); ++at)
                 for (int bit = 7; bit >= 0; --bit)
                     if (!((*p)[at] & (1 << bit))) {
                         (*p)[at] = static_cast<char>((*p)[at] | (1 << bit));
                         return;
                     }
         },
         "the database and the journal disagree on 1 sectors"},
        // The last cluster version names a cluster 2^35 further on: verify
        // sized its journal bitmap from it (std::bad_alloc, nothing
        // reported).
        {"cluster far out", 4, [](std::string* p) { (*p)[3] = static_cast<char>((*p)[3] ^ 0x08); },
         "the database and the journal disagree on"},
    };
    for (const SCase& c : cases) {
        m_Store = m_Root / (std::string("store-") + c.Name);
        const std::string image = m_Root / "disk.raw";
        std::string data(3 << 20, '\0');
        for (size_t i = 0; i < data.size(); i += 8192)
            data[i] = 'x';  // a sector every 16 of them: clusters with holes
        std::ofstream(image, std::ios::binary | std::ios::trunc) << data;
        Protect({image}, {"--time", "2024-06-01T00:00:00Z"});
        const std::string journal = m_Store + "/web01/Level_00/Journal.1";
        ASSERT_TRUE(PatchLastEntry(journal, c.Kind, c.Change)) << c.Name;
        SRun run = Tool({"verify", "--store", m_Store, "--vm", "web01"});
        EXPECT_EQ(run.Exit, 1) << c.Name << "\n" << run.Out << run.Err;
        EXPECT_NE(run.Out.find(c.Problem), std::string::npos) << c.Name << "\n" << run.Out;
        // The entries themselves are well-formed: no checksum is reported.
        EXPECT_EQ(run.Out.find("checksum"), std::string::npos) << c.Name << "\n" << run.Out;
    }
}

// The closed store's metadata database through a connection of the test's
// own. Opening it replays any write-ahead log into the file, so that pages
// read from the file are the database's current pages.
class CRawDb {
public:
    explicit CRawDb(const std::string& path)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_pDb), SQLITE_OK) << path;
        Number("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    ~CRawDb() { sqlite3_close(m_pDb); }
    CRawDb(const CRawDb&) = delete;
    CRawDb& operator=(const CRawDb&) = delete;

    // Runs statements; false with SQLite's message in the test's output.
    bool Exec(const std::string& sql)
    {
        char* message = nullptr;
        const bool ok = sqlite3_exec(m_pDb, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
        EXPECT_TRUE(ok) << sql << ": " << (message ? message : "");
        sqlite3_free(message);
        return ok;
    }

    // The first column of the first row; -1 when there is no row.
    int64_t Number(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_pDb, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(m_pDb);
        int64_t value = -1;
        if (statement && sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3* m_pDb = nullptr;
};

uint32_t Be16(const std::string& bytes, size_t at)
{
    return (uint32_t(uint8_t(bytes[at])) << 8) | uint32_t(uint8_t(bytes[at + 1]));
}

// A SQLite variable-length integer at *pAt; *pAt moves past it.
uint64_t Varint(const std::string& bytes, size_t* pAt)
{
    uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
        const uint8_t byte = static_cast<uint8_t>(bytes[(*pAt)++]);
        if (i == 8)
            return (value << 8) | byte;
        value = (value << 7) | (byte & 0x7f);
        if (!(byte & 0x80))
            break;
    }
    return value;
}

// Makes the entry of an index leaf page that points at table row `rowId`
// (below 128) point at row 0, which no table has: the row is then missing
// from the index while both b-trees stay well-formed. The rowid is the last
// value of an index entry, one byte (serial type 1) or, for 1, no byte at
// all (serial type 9, the constant 1). False when the page has no such entry.
bool RedirectIndexEntry(std::string* pPage, int64_t rowId)
{
    std::string& page = *pPage;
    if (static_cast<uint8_t>(page[0]) != 0x0A || rowId <= 0 || rowId >= 128)
        return false;
    for (uint32_t cell = 0; cell < Be16(page, 3); ++cell) {
        size_t at = Be16(page, 8 + 2 * cell);
        const uint64_t payload = Varint(page, &at);
        const size_t record = at;
        if (record + payload > page.size())
            return false;  // the entry goes on in an overflow page
        const uint64_t headerSize = Varint(page, &at);
        size_t typeAt = at;
        uint64_t type = 0;
        while (at < record + headerSize) {
            typeAt = at;
            type = Varint(page, &at);
        }
        char& last = page[record + payload - 1];
        if (type == 1 && static_cast<uint8_t>(last) == rowId) {
            last = 0;
            return true;
        }
        if (type == 9 && rowId == 1) {
            page[typeAt] = 8;  // the constant 0
            return true;
        }
    }
    return false;
}

// Damage to the metadata database that SQLite's integrity check finds:
// verify reports each problem with what it means for the RPs, in its text
// and its JSON output, and fails; also where the damage keeps the VM from
// opening (an index of a small table, which every open checks).
TEST_F(ToolTest, VerifyRunsTheIntegrityCheckOfTheDatabase)
{
    struct SCase {
        const char* Name;
        const char* Index;  // the index whose only page is damaged
        // Damages the page; gives the end of the problem verify must report
        // for it.
        std::function<std::string(std::string* pPage, CRawDb& db, const std::vector<uint64_t>& seqs)> Damage;
        // How many problems verify reports, when nothing else it checks is
        // touched; 0 when that is not so.
        size_t Problems;
    };
    const std::vector<SCase> cases = {
        // The disk list: no RP can be singled out. The open refuses the VM
        // (it checks the small tables with their indexes), and the check of
        // the database alone names the row.
        {"disk index", "sqlite_autoindex_Disks_1",
         [](std::string* pPage, CRawDb&, const std::vector<uint64_t>&) {
             EXPECT_TRUE(RedirectIndexEntry(pPage, 1));
             return std::string("row 1 missing from index sqlite_autoindex_Disks_1; table Disks: all RPs may be "
                                "affected");
         },
         2},
        // A cluster record of the newest RP: the row names its RP.
        {"cluster index", "sqlite_autoindex_Clusters_1",
         [](std::string* pPage, CRawDb& db, const std::vector<uint64_t>& seqs) {
             const int64_t row = db.Number("SELECT max(rowid) FROM Clusters WHERE RpId = (SELECT max(Id) FROM "
                                           "RecoveryPoints)");
             EXPECT_TRUE(RedirectIndexEntry(pPage, row)) << row;
             return "row " + std::to_string(row) +
                    " missing from index sqlite_autoindex_Clusters_1; RP " + std::to_string(seqs[1]) + " is affected";
         },
         0},
        // The index's cells overwritten with zeros: the page itself is
        // damaged, and every RP with it.
        {"zeroed cells", "sqlite_autoindex_Clusters_1",
         [](std::string* pPage, CRawDb&, const std::vector<uint64_t>&) {
             const uint32_t cells = Be16(*pPage, 5);
             EXPECT_GT(cells, 8u);
             std::fill(pPage->begin() + cells, pPage->end(), '\0');
             return std::string("every RP is affected (all reads go through the cluster records)");
         },
         0},
    };
    for (const SCase& c : cases) {
        m_Store = m_Root / (std::string("store-") + c.Name);
        const std::string image = m_Root / "disk.raw";
        std::string data(3 << 20, '\0');
        for (size_t i = 0; i < data.size(); i += 8192)
            data[i] = 'x';
        std::ofstream(image, std::ios::binary | std::ios::trunc) << data;
        std::vector<uint64_t> seqs = Protect({image}, {"--time", std::to_string(kFirstTime)});
        std::fill(data.begin() + 100000, data.begin() + 200000, 'y');
        std::ofstream(image, std::ios::binary | std::ios::trunc) << data;
        const std::vector<uint64_t> second = Protect({image}, {"--time", std::to_string(kFirstTime + 3600)});
        seqs.insert(seqs.end(), second.begin(), second.end());
        ASSERT_EQ(seqs.size(), 2u) << c.Name;
        SRun clean = Tool({"verify", "--store", m_Store, "--vm", "web01"});
        ASSERT_EQ(clean.Exit, 0) << c.Name << "\n" << clean.Out << clean.Err;

        const std::string dbPath = m_Store + "/web01/VmRpStore.Db";
        std::string expected;
        {
            CRawDb db(dbPath);
            const int64_t pageSize = db.Number("PRAGMA page_size");
            const int64_t root =
                db.Number(std::string("SELECT rootpage FROM sqlite_master WHERE name = '") + c.Index + "'");
            ASSERT_EQ(pageSize, 32768) << c.Name;
            ASSERT_GT(root, 1) << c.Name;
            std::fstream file(dbPath, std::ios::in | std::ios::out | std::ios::binary);
            std::string page(static_cast<size_t>(pageSize), '\0');
            file.seekg((root - 1) * pageSize);
            file.read(&page[0], pageSize);
            ASSERT_TRUE(file.good()) << c.Name;
            expected = c.Damage(&page, db, seqs);
            file.seekp((root - 1) * pageSize);
            file.write(page.data(), pageSize);
            ASSERT_TRUE(file.good()) << c.Name;
        }

        // One of the check's problems, SQLite's message first, ends with
        // what verify makes of it.
        const auto isExpected = [&expected](const std::string& problem) {
            const std::string prefix = "integrity check: ";
            return problem.compare(0, prefix.size(), prefix) == 0 &&
                   problem.size() >= prefix.size() + expected.size() &&
                   problem.compare(problem.size() - expected.size(), expected.size(), expected) == 0;
        };
        SRun text = Tool({"verify", "--store", m_Store, "--vm", "web01"});
        EXPECT_EQ(text.Exit, 1) << c.Name << "\n" << text.Out << text.Err;
        bool printed = false;
        std::istringstream lines(text.Out);
        const std::string location = "problem: web01/VmRpStore.Db: ";
        for (std::string line; std::getline(lines, line);)
            printed = printed ||
                      (line.compare(0, location.size(), location) == 0 && isExpected(line.substr(location.size())));
        EXPECT_TRUE(printed) << c.Name << ": no problem ending with '" << expected << "'\n" << text.Out;
        SRun asJson = Tool({"verify", "--store", m_Store, "--vm", "web01", "--json"});
        EXPECT_EQ(asJson.Exit, 1) << c.Name;
        const json report = json::parse(asJson.Out);
        EXPECT_FALSE(report["ok"].get<bool>()) << c.Name;
        bool reported = false;
        for (const json& problem : report["problems"])
            reported = reported || (problem["location"] == "web01/VmRpStore.Db" && isExpected(problem["problem"]));
        EXPECT_TRUE(reported) << c.Name << "\n" << asJson.Out;
        if (c.Problems != 0) {
            EXPECT_EQ(report["problems"].size(), c.Problems) << c.Name << "\n" << asJson.Out;
        }
    }
}

// Damage that made the commands hand out wrong bytes with exit 0, crash or
// hang: each command now ends within its time with a failure, export
// writes no image, and verify names a problem.
TEST_F(ToolTest, DamagedStoresFailCleanly)
{
    struct SCase {
        const char* Name;
        // Damages the closed store of web01; the store's VM directory.
        std::function<void(const std::string& vmDir)> Damage;
        const char* Problem;  // what verify must name; null: any problem
    };
    auto sql = [](const std::string& statements) {
        return [statements](const std::string& vmDir) {
            CRawDb db(vmDir + "/VmRpStore.Db");
            db.Exec(statements);
        };
    };
    const std::string newest = "(SELECT max(Id) FROM RecoveryPoints)";
    const std::vector<SCase> cases = {
        // Export read the older RP's bytes for the cluster (exit 0).
        {"cluster record in a missing journal file",
         sql("UPDATE Clusters SET JrnlId = JrnlId + 1000 WHERE RpId = " + newest), nullptr},
        {"cluster record with a sector cleared",
         sql("UPDATE Clusters SET BlockBitmap = X'00' || substr(BlockBitmap, 2) WHERE RpId = " + newest),
         "cannot get the changed extents: RPS_CORRUPT"},
        {"cluster record names the older RP's version",
         sql("UPDATE Clusters SET (JrnlId, JrnlOffset) = (SELECT older.JrnlId, older.JrnlOffset FROM Clusters AS "
             "older WHERE older.RpId = Clusters.RpId - 1 AND older.DiskId = Clusters.DiskId AND older.Id = "
             "Clusters.Id) WHERE RpId = " + newest + " AND Id = 0"),
         "cluster records name another version than the newest in the journal"},
        // Export segfaulted, verify failed with std::bad_alloc.
        {"cluster number 2^63-1", sql("UPDATE Clusters SET Id = 9223372036854775807 WHERE rowid = (SELECT max(rowid) "
                                      "FROM Clusters WHERE RpId = " + newest + ")"),
         nullptr},
        // Every command looped for ever.
        {"PrevSeqNum equals SeqNum", sql("UPDATE RecoveryPoints SET PrevSeqNum = SeqNum WHERE Id = " + newest),
         nullptr},
        // Every command blocked in a read of the FIFO.
        {"FIFO as the next journal file",
         [](const std::string& vmDir) {
             uint64_t last = 0;
             for (const auto& entry : fs::directory_iterator(vmDir + "/Level_00"))
                 last = std::max<uint64_t>(last, std::stoull(entry.path().filename().string().substr(8)));
             ASSERT_EQ(0, mkfifo((vmDir + "/Level_00/Journal." + std::to_string(last + 1)).c_str(), 0644));
         },
         "is not a regular file"},
    };
    const unsigned limit = 300;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.Name);
        m_Store = m_Root / (std::string("store-") + c.Name);
        const std::string image = m_Root / "disk.raw";
        std::string data(3 << 20, '\0');
        for (size_t i = 0; i < data.size(); i += 4096)
            data[i] = 'a';
        std::ofstream(image, std::ios::binary | std::ios::trunc) << data;
        Protect({image}, {"--time", std::to_string(kFirstTime)});
        for (size_t i = 0; i < data.size(); i += 4096)
            data[i] = 'b';
        std::ofstream(image, std::ios::binary | std::ios::trunc) << data;
        const std::vector<uint64_t> seqs = Protect({image}, {"--time", std::to_string(kFirstTime + 3600)});
        ASSERT_EQ(seqs.size(), 1u);
        ASSERT_NO_FATAL_FAILURE(c.Damage(m_Store + "/web01"));

        const std::string output = m_Root / (std::string("export-") + c.Name + ".img");
        SRun exported = ToolWithin({"export", "--store", m_Store, "--vm", "web01", "--rp", std::to_string(seqs[0]),
                                    "--disk", "disk.raw", "--output", output},
                                   limit);
        EXPECT_EQ(exported.Exit, 1) << exported.Out << exported.Err;
        EXPECT_FALSE(fs::exists(output));
        SRun verified = ToolWithin({"verify", "--store", m_Store, "--vm", "web01"}, limit);
        EXPECT_EQ(verified.Exit, 1) << verified.Out << verified.Err;
        EXPECT_NE(verified.Out.find(c.Problem ? c.Problem : "problem: "), std::string::npos) << verified.Out;
        SRun listed = ToolWithin({"rps", "--store", m_Store, "--vm", "web01"}, limit);
        EXPECT_LT(listed.Exit, 2) << listed.Out << listed.Err;
    }
}

// Every bad argument gives one line naming it, exit 2 for a usage error and
// 1 for a failure, and never a crash or an output file.
TEST_F(ToolTest, BadArgumentsGiveOneLineNamingTheArgument)
{
    const std::string image = m_Root / "disk.raw";
    std::ofstream(image, std::ios::binary) << std::string(1 << 20, 'x');
    std::vector<uint64_t> seqs = Protect({image}, {"--time", "2024-04-01T00:00:00Z"});
    std::vector<uint64_t> more = Protect({image}, {"--time", "2024-04-01T01:00:00Z"});
    ASSERT_EQ(seqs.size() + more.size(), 2u);
    const std::string rp = std::to_string(seqs[0]);
    const std::string newest = std::to_string(more[0]);
    const std::string out = m_Root / "out.img";
    const std::string existing = m_Root / "existing.img";
    std::ofstream(existing) << "keep me";

    struct SCase {
        std::vector<std::string> Args;
        int Exit;
        std::string Message;
    };
    const std::string s = m_Store;
    const std::vector<SCase> cases = {
        {{"export", "--store", s, "--vm", "nosuch", "--rp", rp, "--disk", "disk.raw", "-o", out},
         1,
         "--vm: no VM 'nosuch'"},
        {{"export", "--store", s, "--vm", "web01", "--rp", "999999", "--disk", "disk.raw", "-o", out},
         1,
         "--rp: no RP with sequence number 999999"},
        {{"export", "--store", s, "--vm", "web01", "--rp", rp, "--disk", "nope", "-o", out},
         1,
         "--disk: no disk 'nope'"},
        {{"export", "--store", s, "--vm", "web01", "--rp", "12abc", "--disk", "disk.raw", "-o", out}, 2, "--rp"},
        {{"export", "--store", s, "--vm", "web01", "--rp", "-5", "--disk", "disk.raw", "-o", out}, 2, "--rp"},
        {{"export", "--store", s, "--vm", "web01", "--rp", rp, "--disk", "disk.raw", "-o", existing},
         1,
         "--output: " + existing + " exists"},
        {{"export", "--store", s, "--vm", "web01", "--rp", rp, "--disk", "disk.raw", "-o", m_Root / "no/such/dir/x"},
         1,
         "--output"},
        {{"export", "--store", s, "--vm", "web01", "--rp", rp, "--disk", "disk.raw", "-o", out, "--size", "1000"},
         2,
         "--size"},
        {{"export", "--store", s, "--vm", "web01", "--rp", rp, "--disk", "disk.raw"}, 2, "--output"},
        {{"rps", "--store", s}, 2, "--vm"},
        {{"rps", "--store", m_Root / "nostore", "--vm", "web01"}, 1, "--store: no store"},
        {{"rps", "--store", s, "--vm", "web01", "--bogus"}, 2, "--bogus"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{}, 2, "subcommand"},
        {{"diff", "--store", s, "--vm", "web01", "--from", rp, "--to", newest, "--extent", "1000"}, 2, "--extent"},
        {{"diff", "--store", s, "--vm", "web01", "--from", rp, "--to", newest, "--extent", "lots"}, 2, "--extent"},
        {{"diff", "--store", s, "--vm", "web01", "--from", "7777", "--to", newest}, 1, "--from: no RP"},
        {{"diff", "--store", s, "--vm", "web01", "--from", rp, "--to", rp}, 2, "--from and --to"},
        {{"protect", "--store", s, "--vm", "web01", m_Root / "missing.img"}, 2, "missing.img"},
        {{"protect", "--store", s, "--vm", "web01", "--time", "yesterday", image}, 2, "--time"},
        {{"protect", "--store", s, "--vm", "web01", "--time", "2023-01-01T00:00:00Z", image},
         1,
         "before the newest RP"},
        {{"protect", "--store", s, "--vm", "web01", "--one-rp", image, image}, 2, "--one-rp"},
        {{"protect", "--store", s, "--vm", "a/b", image}, 2, "--vm"},
        {{"prune", "--store", s, "--vm", "web01", "--upto", newest}, 1, "newest RP"},
        {{"prune", "--store", s, "--vm", "web01", "--upto", "31337"}, 1, "--upto: no RP"},
        {{"snaps", "--store", s, "--vm", "web01"}, 2, "--keep"},
        {{"snaps", "--store", s, "--vm", "web01", "--keep", "4242"}, 1, "--keep: no RP"},
        {{"snaps", "--store", s, "--vm", "web01", "--keep", rp}, 1, "--keep: RP " + rp + " is not a snap point"},
        {{"snaps", "--store", s, "--vm", "web01", "--keep", "-3"}, 2, "--keep"},
        {{"prune", "--store", s, "--vm", "web01", "--upto", "x1"}, 2, "--upto"},
        {{"merge", "--store", s, "--vm", "web01", "--rules", "10m"}, 2, "--rules"},
        {{"merge", "--store", s, "--vm", "web01", "--rules", "10m:1m"}, 2, "--rules"},
        {{"merge", "--store", s, "--vm", "web01", "--rules", "10x:1m,1h:15m"}, 2, "--rules"},
        {{"info", "--store", s, "--vm", "web01", "--cache-mib", "1"}, 2, "--cache-mib"},
    };
    for (const SCase& c : cases) {
        std::string command;
        for (const std::string& arg : c.Args)
            command += " " + arg;
        SRun run = Tool(c.Args);
        EXPECT_EQ(run.Exit, c.Exit) << command << "\n" << run.Err;
        EXPECT_EQ(run.Err.rfind("rpstore: ", 0), 0u) << command << "\n" << run.Err;
        EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << command << "\n" << run.Err;
        EXPECT_NE(run.Err.find(c.Message), std::string::npos) << command << "\n" << run.Err;
        EXPECT_TRUE(run.Out.empty()) << command << "\n" << run.Out;
    }
    // No output appeared, half-written or whole, and the existing file is
    // untouched.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(ReadFile(existing), "keep me");
    for (const auto& entry : fs::directory_iterator(m_Root.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".rpstore-tmp."), std::string::npos) << entry.path();
    // Nothing changed in the store.
    json rps = ToolJson({"rps", "--store", s, "--vm", "web01"});
    EXPECT_EQ(rps.size(), 2u);
    // The store lock that earlier versions of the command took means
    // nothing now: held by someone, it stops neither a reader nor a writer,
    // and it is left where it is.
    {
        const std::string lock = s + "/rpstore.lock";
        int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        SRun reader = Tool({"rps", "--store", s, "--vm", "web01"});
        SRun writer = Tool({"prune", "--store", s, "--vm", "web01", "--upto", rp});
        close(fd);
        EXPECT_EQ(reader.Exit, 0) << reader.Err;
        EXPECT_EQ(writer.Exit, 0) << writer.Err;
        EXPECT_TRUE(fs::exists(lock));
    }
    SRun help = Tool({"export", "--help"});
    EXPECT_EQ(help.Exit, 0);
    EXPECT_NE(help.Out.find("Example:"), std::string::npos);
}

// What a store directory holds, entry by entry: its path in the store ->
// its bytes ("/" for a directory). Left out are the library's log and
// SQLite's shared-memory index of the database (VmRpStore.Db-shm), which
// every reader of a database in write-ahead-log mode updates.
std::map<std::string, std::string> StoreContents(const std::string& store)
{
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(store)) {
        const std::string file = entry.path().filename().string();
        if (file == "rpstore.log" || (file.size() > 4 && file.compare(file.size() - 4, 4, "-shm") == 0))
            continue;
        contents[fs::relative(entry.path(), store).string()] =
            entry.is_directory() ? std::string("/") : ReadFile(entry.path().string());
    }
    return contents;
}

// Plays a replication service in a child process: opens VM web01 for
// writing (the child holds its writer lock until it dies), writes `cut` at
// offset 0 of the disk and cuts a consistent RP behind it, then writes
// `pending`, which no RP holds, at 1 MiB and checkpoints it: from then on
// the child changes nothing on disk. Acks 'H' once it holds all that, 'F'
// when a step failed, and waits to be killed.
int HoldVmAsWriter(rpstest::ChildProcess& self, const std::string& store, const std::string& diskId,
                   const std::string& cut, const std::string& pending, const std::string& log)
{
    setenv("RPSTORE_LOG_FILE", log.c_str(), 1);
    CRpStoreManager::InitArgs init;
    init.CacheSize = 16 << 20;
    CRpStoreManager::OpenRpStoreArgs storeArgs;
    storeArgs.Id = 1;
    storeArgs.Path = store;
    CRpStore::OpenVmRpStoreArgs vmArgs;
    vmArgs.Guid = "web01";
    boost::shared_ptr<CRpStore> rpStore;
    boost::shared_ptr<CVmRpStore> vm;
    uint64_t seq = 0;
    const bool held =
        !CRpStoreManager::Initialize(init).IsError() &&
        !CRpStoreManager::Get()->OpenRpStore(storeArgs, &rpStore).IsError() &&
        !rpStore->OpenVmRpStore(vmArgs, &vm).IsError() && !vm->getLastSeqNum(&seq).IsError() &&
        !vm->write(diskId, ++seq, 0, static_cast<uint32_t>(cut.size()), cut.data()).IsError() &&
        !vm->createRP(++seq, kFirstTime + 86400, true, false).IsError() &&
        !vm->write(diskId, ++seq, 1 << 20, static_cast<uint32_t>(pending.size()), pending.data()).IsError() &&
        vm->Checkpoint(true).Ok();
    self.Ack(held ? 'H' : 'F');
    for (;;)
        pause();
}

// Takes the write permission of the store's directories and files away for
// its lifetime; the owner gets it back at the end. Permissions do not stop
// root: a suite running as root runs the commands as kReaderId as well.
class CReadOnlyStore {
public:
    explicit CReadOnlyStore(const std::string& store) : m_Store(store) { Set(false); }
    ~CReadOnlyStore() { Set(true); }
    CReadOnlyStore(const CReadOnlyStore&) = delete;
    CReadOnlyStore& operator=(const CReadOnlyStore&) = delete;

private:
    void Set(bool writable)
    {
        const fs::perms write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        const fs::perm_options how = writable ? fs::perm_options::add : fs::perm_options::remove;
        std::error_code ec;
        fs::permissions(m_Store, writable ? fs::perms::owner_write : write, how, ec);
        for (const auto& entry : fs::recursive_directory_iterator(m_Store, ec))
            fs::permissions(entry.path(), writable ? fs::perms::owner_write : write, how, ec);
    }

    std::string m_Store;
};

// ---------------------------------------------------------------------------
// verify behind the newest RP
//
// While no writer holds the VM, verify also reads each level's journal
// behind the newest RP the database has (and the whole journal of a level
// it has no RP on): a complete RP there is one the database lost, or, alone
// at the end, one whose cut was interrupted. With a writer holding the VM
// that part is the writer's own, and verify says it did not read it.

// Two RPs of web01 (ids 1 and 2), protected from a raw image.
std::vector<uint64_t> ProtectTwoRps(const std::string& image,
                                    const std::function<std::vector<uint64_t>(const std::vector<std::string>&)>&
                                        protect)
{
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); i += 4096)
        data[i] = 'a';
    std::ofstream(image, std::ios::binary | std::ios::trunc) << data;
    std::vector<uint64_t> seqs = protect({"--time", std::to_string(kFirstTime)});
    for (size_t i = 0; i < data.size(); i += 8192)
        data[i] = 'b';
    std::ofstream(image, std::ios::binary | std::ios::trunc) << data;
    const std::vector<uint64_t> second = protect({"--time", std::to_string(kFirstTime + 3600)});
    seqs.insert(seqs.end(), second.begin(), second.end());
    return seqs;
}

TEST_F(ToolTest, VerifyFindsRpsTheDatabaseLost)
{
    struct SCase {
        const char* Name;
        const char* Sql;  // the damage to the closed store's database
        // What verify must say, given the SeqNums of the two RPs.
        std::function<std::string(const std::vector<uint64_t>& seqs)> Problem;
    };
    const auto rp = [](uint64_t id, uint64_t prev, uint64_t seq) {
        return "RP id " + std::to_string(id) + " (sequence numbers " + std::to_string(prev) + ".." +
               std::to_string(seq) + ") is complete in the journal ";
    };
    const std::vector<SCase> cases = {
        // The newest RP gone from the list: every RP left reads right, and
        // only the journal tells.
        {"the newest RP's row deleted", "DELETE FROM RecoveryPoints WHERE Id = 2",
         [&](const std::vector<uint64_t>& seqs) {
             return rp(2, seqs[0], seqs[1]) +
                    "behind the newest RP the database has on its level; the database holds its cluster records, "
                    "not its record: the database lost a committed RP";
         }},
        // What SQLite leaves when it drops the tail of its write-ahead log
        // with the cut's commit in it, and what a cut interrupted before its
        // commit leaves too.
        {"the newest RP's row and cluster records deleted",
         "DELETE FROM RecoveryPoints WHERE Id = 2; DELETE FROM Clusters WHERE RpId = 2",
         [&](const std::vector<uint64_t>& seqs) {
             return rp(2, seqs[0], seqs[1]) +
                    "behind the newest RP the database has on its level, with nothing after it: either a cut that "
                    "was interrupted before its record was committed, or an RP whose record the database lost; the "
                    "next writing open drops it";
         }},
        {"the table emptied", "DELETE FROM RecoveryPoints",
         [&](const std::vector<uint64_t>& seqs) {
             return rp(1, 0, seqs[0]) +
                    "of a level the database has no RP on, above the newest sequence number the database knows, "
                    "and entries of RP id 2 follow it: the database lost a committed RP";
         }},
        // The view itself refuses: the oldest RP left does not follow where
        // the history begins.
        {"the oldest RP's row deleted", "DELETE FROM RecoveryPoints WHERE Id = 1",
         [](const std::vector<uint64_t>&) { return std::string("cannot open VM 'web01': RPS_CORRUPT"); }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.Name);
        m_Store = m_Root / (std::string("store-") + c.Name);
        const std::vector<uint64_t> seqs =
            ProtectTwoRps(m_Root / "disk.raw", [&](const std::vector<std::string>& extra) {
                return Protect({m_Root / "disk.raw"}, extra);
            });
        ASSERT_EQ(seqs.size(), 2u);
        SRun clean = Tool({"verify", "--store", m_Store, "--vm", "web01", "--json"});
        ASSERT_EQ(clean.Exit, 0) << clean.Out << clean.Err;
        EXPECT_TRUE(json::parse(clean.Out)["tail_checked"].get<bool>()) << clean.Out;
        {
            CRawDb db(m_Store + "/web01/VmRpStore.Db");
            ASSERT_TRUE(db.Exec(c.Sql));
        }
        SRun text = Tool({"verify", "--store", m_Store, "--vm", "web01"});
        EXPECT_EQ(text.Exit, 1) << text.Out << text.Err;
        EXPECT_NE(text.Out.find(c.Problem(seqs)), std::string::npos) << c.Problem(seqs) << "\n" << text.Out;
        EXPECT_EQ(text.Out.find("note: "), std::string::npos) << text.Out;
    }
}

TEST_F(ToolTest, VerifyLeavesTheJournalsBehindTheNewestRpToTheWriterHoldingTheVm)
{
    const std::string image = m_Root / "disk.raw";
    const std::vector<uint64_t> seqs =
        ProtectTwoRps(image, [&](const std::vector<std::string>& extra) { return Protect({image}, extra); });
    ASSERT_EQ(seqs.size(), 2u);
    const std::string diskId = ToolJson({"info", "--store", m_Store, "--vm", "web01"})["disks"][0]["id"];
    const std::string cut(64 << 10, 'W');
    const std::string pending(64 << 10, 'P');
    rpstest::ChildProcess writer([&](rpstest::ChildProcess& self) {
        return HoldVmAsWriter(self, m_Store, diskId, cut, pending, m_Root / "writer.log");
    });
    char ack = 0;
    ASSERT_TRUE(writer.WaitAck(&ack));
    ASSERT_EQ(ack, 'H') << ReadFile(m_Root / "writer.log");

    const std::string note = "note: the journals behind each level's newest RP were not checked: a writer holds the "
                             "VM (its open checked them)";
    SRun text = Tool({"verify", "--store", m_Store, "--vm", "web01"});
    EXPECT_EQ(text.Exit, 0) << text.Out << text.Err;
    EXPECT_NE(text.Out.find(note), std::string::npos) << text.Out;
    SRun asJson = Tool({"verify", "--store", m_Store, "--vm", "web01", "--json"});
    EXPECT_EQ(asJson.Exit, 0) << asJson.Out << asJson.Err;
    const json report = json::parse(asJson.Out);
    EXPECT_FALSE(report["tail_checked"].get<bool>());
    ASSERT_EQ(report["notes"].size(), 1u) << asJson.Out;

    // The writer dies with data no RP holds behind its newest RP (a pending
    // write and its checkpoint): that is no RP lost, and verify reads it now.
    ASSERT_TRUE(rpstest::ChildProcess::KilledBySigKill(writer.Kill()));
    SRun after = Tool({"verify", "--store", m_Store, "--vm", "web01", "--json"});
    EXPECT_EQ(after.Exit, 0) << after.Out << after.Err;
    const json checked = json::parse(after.Out);
    EXPECT_TRUE(checked["tail_checked"].get<bool>()) << after.Out;
    EXPECT_TRUE(checked["notes"].empty()) << after.Out;
    EXPECT_EQ(ToolJson({"rps", "--store", m_Store, "--vm", "web01"}).size(), 3u);
}

// A replication service in another process holds the VM: the commands that
// read it work beside it, see what it committed (not what no RP holds yet)
// and change nothing in the store; the commands that change it stop at once
// with exit code 3, changing nothing either, and work once it is gone.
TEST_F(ToolTest, ReadersWorkBesideAWriterProcessAndWritersStopAtOnce)
{
    const std::string image = m_Root / "disk.raw";
    std::string data(2 << 20, '\0');
    for (size_t i = 0; i < data.size(); i += 4096)
        data[i] = static_cast<char>('a' + i / 4096 % 26);
    std::ofstream(image, std::ios::binary) << data;
    const uint64_t first = Protect({image}, {"--snap", "--time", std::to_string(kFirstTime)}).at(0);
    std::fill(data.begin() + (512 << 10), data.begin() + (576 << 10), 'v');
    std::ofstream(image, std::ios::binary | std::ios::trunc) << data;
    const uint64_t second = Protect({image}, {"--snap", "--time", std::to_string(kFirstTime + 60)}).at(0);
    const std::string diskId = ToolJson({"info", "--store", m_Store, "--vm", "web01"})["disks"][0]["id"];

    const std::string cut(64 << 10, 'W');
    const std::string pending(64 << 10, 'P');
    rpstest::ChildProcess writer([&](rpstest::ChildProcess& self) {
        return HoldVmAsWriter(self, m_Store, diskId, cut, pending, m_Root / "writer.log");
    });
    char ack = 0;
    ASSERT_TRUE(writer.WaitAck(&ack));
    ASSERT_EQ(ack, 'H') << ReadFile(m_Root / "writer.log");
    // The writer's RP follows its one write; its second write is pending.
    const uint64_t third = second + 2;
    std::string expected = data;
    expected.replace(0, cut.size(), cut);
    const std::string expectedPath = m_Root / "expected.img";
    std::ofstream(expectedPath, std::ios::binary) << expected;
    // The newest journal file ends in the first bytes of an entry, as while
    // the writer appends one: no RP reaches there, and verify must not read
    // it as damage.
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(m_Store + "/web01/Level_00"))
        if (newest.empty() || std::stoull(entry.path().extension().string().substr(1)) >
                                  std::stoull(newest.extension().string().substr(1)))
            newest = entry.path();
    std::ofstream(newest, std::ios::binary | std::ios::app) << std::string(20, '\x5a');
    const auto before = StoreContents(m_Store);

    const std::string s = m_Store;
    const std::string output = m_Root / "out.img";
    struct SReader {
        std::vector<std::string> Args;
        std::function<void(const SRun& run)> Check;
    };
    const std::vector<SReader> readers = {
        {{"vms", "--json"}, [&](const SRun& run) { EXPECT_EQ(json::parse(run.Out)[0]["rps"], 3); }},
        {{"rps", "--vm", "web01", "--json"},
         [&](const SRun& run) {
             const json rps = json::parse(run.Out);
             ASSERT_EQ(rps.size(), 3u);
             EXPECT_EQ(rps[0]["seq"], first);
             EXPECT_EQ(rps[2]["seq"], third);
         }},
        {{"info", "--vm", "web01", "--json"}, [&](const SRun& run) { EXPECT_EQ(json::parse(run.Out)["rps"], 3); }},
        {{"export", "--vm", "web01", "--rp", std::to_string(third), "--disk", "disk.raw", "-o", output, "--json"},
         [&](const SRun& run) {
             EXPECT_EQ(json::parse(run.Out)["sha256"], Sha256Of(expectedPath));
             EXPECT_TRUE(ReadFile(output) == expected);
         }},
        {{"diff", "--vm", "web01", "--from", std::to_string(second), "--to", std::to_string(third), "--json"},
         [&](const SRun& run) { EXPECT_EQ(ReportedExtents(json::parse(run.Out), 65536), std::set<uint64_t>{0}); }},
        {{"verify", "--vm", "web01"},
         [&](const SRun& run) { EXPECT_NE(run.Out.find("no problems"), std::string::npos) << run.Out; }},
    };
    for (const SReader& reader : readers) {
        std::vector<std::string> args = reader.Args;
        args.insert(args.begin() + 1, {"--store", s});
        SCOPED_TRACE(args[0]);
        SRun run = Tool(args);
        ASSERT_EQ(run.Exit, 0) << run.Err;
        EXPECT_TRUE(run.Err.empty()) << run.Err;
        reader.Check(run);
    }
    EXPECT_TRUE(StoreContents(m_Store) == before) << "a reading command changed the store";
    EXPECT_FALSE(fs::exists(s + "/rpstore.lock"));

    const std::string newer = m_Root / "newer.raw";
    std::ofstream(newer, std::ios::binary) << std::string(1 << 20, 'n');
    const std::vector<std::vector<std::string>> writers = {
        {"protect", "--store", s, "--vm", "web01", "--time", std::to_string(kFirstTime + 2 * 86400), newer},
        {"prune", "--store", s, "--vm", "web01", "--upto", std::to_string(first)},
        {"snaps", "--store", s, "--vm", "web01", "--keep", std::to_string(second)},
        {"merge", "--store", s, "--vm", "web01", "--rules", "10m:1m,1h:15m"},
    };
    for (const std::vector<std::string>& args : writers) {
        SCOPED_TRACE(args[0]);
        SRun run = Tool(args);
        EXPECT_EQ(run.Exit, 3) << run.Err;
        EXPECT_EQ(run.Err.rfind("rpstore: --vm: VM 'web01' is in use by another process", 0), 0u) << run.Err;
        EXPECT_NE(run.Err.find("(process " + std::to_string(writer.Pid())), std::string::npos) << run.Err;
        EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
        EXPECT_TRUE(run.Out.empty()) << run.Out;
    }
    EXPECT_TRUE(StoreContents(m_Store) == before) << "a refused command changed the store";

    // With --wait a changing command waits for the holder and then runs:
    // started while the writer holds the VM, it says whom it waits for, and
    // the writer goes only once it has said so.
    const std::string waitOut = m_Root / "wait.out";
    const std::string waitErr = m_Root / "wait.err";
    const pid_t waiting = fork();
    if (waiting == 0) {
        const int out = open(waitOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(waitErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0)
            _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        execl(RPSTORE_TOOL_PATH, RPSTORE_TOOL_PATH, "protect", "--store", s.c_str(), "--vm", "web01", "--time",
              std::to_string(kFirstTime + 86400).c_str(), "--wait", image.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(waiting, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (ReadFile(waitErr).find("waiting for process " + std::to_string(writer.Pid())) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(ReadFile(waitErr).find("waiting for process " + std::to_string(writer.Pid())), std::string::npos)
        << ReadFile(waitErr);
    ASSERT_TRUE(rpstest::ChildProcess::KilledBySigKill(writer.Kill()));
    int waitStatus = 0;
    ASSERT_EQ(waitpid(waiting, &waitStatus, 0), waiting);
    EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) << ReadFile(waitErr);
    for (const std::vector<std::string>& args : writers) {
        SCOPED_TRACE(args[0]);
        SRun run = Tool(args);
        if (args[0] == "merge" && run.Exit == 1 && run.Err.find("does not merge RPs") != std::string::npos)
            continue;  // a library build without background merges
        EXPECT_EQ(run.Exit, 0) << run.Err;
    }
    SRun verify = Tool({"verify", "--store", s, "--vm", "web01"});
    EXPECT_EQ(verify.Exit, 0) << verify.Out << verify.Err;
}

// A store the user may only read (the service's store, looked at by an
// operator): the library's log is kept off rather than written to the
// terminal, and with the service holding the VM the reading commands work
// and leave every file as it was, as they do while no process has the VM
// open (the database is then read as a file nobody changes).
TEST_F(ToolTest, AStoreTheUserMayOnlyReadIsReadBesideItsWriter)
{
    const std::string image = m_Root / "disk.raw";
    std::ofstream(image, std::ios::binary) << std::string(1 << 20, 'r');
    const uint64_t rp = Protect({image}, {"--time", std::to_string(kFirstTime)}).at(0);
    // The store's files are the owner's and its group's only (mode 0640):
    // operators read them as members of the store's group, which the
    // directories pass on (setgid) to the files the service creates later,
    // its write-ahead log among them.
    std::error_code owned;
    ASSERT_EQ(lchown(m_Store.c_str(), static_cast<uid_t>(-1), kReaderId), 0) << std::strerror(errno);
    fs::permissions(m_Store, fs::perms::set_gid, fs::perm_options::add, owned);
    for (const auto& entry : fs::recursive_directory_iterator(m_Store, owned)) {
        ASSERT_EQ(lchown(entry.path().c_str(), static_cast<uid_t>(-1), kReaderId), 0) << entry.path();
        if (entry.is_directory()) {
            fs::permissions(entry.path(), fs::perms::set_gid, fs::perm_options::add, owned);
        } else if (entry.path().filename() != "rpstore.log") {  // the tool's log holds no disk data
            EXPECT_EQ(fs::perms::none, entry.status().permissions() & fs::perms::others_read) << entry.path();
        }
    }
    // The reader reaches the tool and the store, and writes its export
    // elsewhere.
    fs::permissions(m_Root.Path(), fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec,
                    fs::perm_options::add);
    const std::string outDir = m_Root / "out";
    fs::create_directories(outDir);
    fs::permissions(outDir, fs::perms::all);
    SRun version = Tool({"--version"}, true);
    ASSERT_EQ(version.Exit, 0) << "the rpstore command cannot be run as user " << kReaderId
                               << " (its build tree must be readable by that user)";

    {
        CReadOnlyStore readOnly(m_Store);
        const auto before = StoreContents(m_Store);
        SRun run = Tool({"rps", "--store", m_Store, "--vm", "web01"}, true);
        EXPECT_EQ(run.Exit, 0) << run.Err;
        EXPECT_NE(run.Out.find(std::to_string(rp)), std::string::npos) << run.Out;
        // A writing command cannot even take the VM's lock; its one line
        // says where the log went.
        SRun prune = Tool({"prune", "--store", m_Store, "--vm", "web01", "--upto", std::to_string(rp)}, true);
        EXPECT_EQ(prune.Exit, 1) << prune.Err;
        EXPECT_EQ(std::count(prune.Err.begin(), prune.Err.end(), '\n'), 1) << prune.Err;
        EXPECT_NE(prune.Err.find("the library's log is off: cannot write "),
                  std::string::npos)
            << prune.Err;
        EXPECT_TRUE(StoreContents(m_Store) == before) << "a reader changed a store it may only read";
    }

    const std::string diskId = ToolJson({"info", "--store", m_Store, "--vm", "web01"})["disks"][0]["id"];
    rpstest::ChildProcess writer([&](rpstest::ChildProcess& self) {
        return HoldVmAsWriter(self, m_Store, diskId, std::string(4096, 'W'), std::string(4096, 'P'),
                              m_Root / "writer.log");
    });
    char ack = 0;
    ASSERT_TRUE(writer.WaitAck(&ack));
    ASSERT_EQ(ack, 'H') << ReadFile(m_Root / "writer.log");
    const std::string output = outDir + "/out.img";
    std::string expected(1 << 20, 'r');
    expected.replace(0, 4096, std::string(4096, 'W'));
    {
        CReadOnlyStore readOnly(m_Store);
        const auto before = StoreContents(m_Store);
        const std::string log = ReadFile(m_Store + "/rpstore.log");
        const std::vector<std::vector<std::string>> readers = {
            {"rps", "--store", m_Store, "--vm", "web01"},
            {"info", "--store", m_Store, "--vm", "web01"},
            {"export", "--store", m_Store, "--vm", "web01", "--rp", std::to_string(rp + 2), "--disk", "disk.raw",
             "-o", output},
            {"verify", "--store", m_Store, "--vm", "web01"},
        };
        for (const std::vector<std::string>& args : readers) {
            SCOPED_TRACE(args[0]);
            SRun run = Tool(args, true);
            EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
            EXPECT_TRUE(run.Err.empty()) << run.Err;
        }
        EXPECT_TRUE(ReadFile(output) == expected);
        EXPECT_TRUE(StoreContents(m_Store) == before) << "a reading command changed the store";
        EXPECT_TRUE(ReadFile(m_Store + "/rpstore.log") == log) << "a reading command wrote the library's log";
    }
    EXPECT_TRUE(rpstest::ChildProcess::KilledBySigKill(writer.Kill()));
}

TEST_F(ToolTest, AnInterruptedExportLeavesNoFile)
{
    const std::string image = m_Root / "random.img";
    {
        std::ofstream out(image, std::ios::binary);
        uint64_t state = 88172645463325252ull;
        std::string block(1 << 20, '\0');
        for (int mib = 0; mib < 96; ++mib) {
            for (size_t i = 0; i < block.size(); i += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(&block[i], &state, 8);
            }
            out << block;
        }
    }
    std::vector<uint64_t> seqs = Protect({image}, {"--time", "2024-07-01T00:00:00Z"});
    ASSERT_EQ(seqs.size(), 1u);
    const std::string output = m_Root / "interrupted.img";
    const std::string rp = std::to_string(seqs[0]);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(RPSTORE_TOOL_PATH, RPSTORE_TOOL_PATH, "export", "--store", m_Store.c_str(), "--vm", "web01", "--rp",
              rp.c_str(), "--disk", "random.img", "-o", output.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Wait for the temporary file to appear, then interrupt the export.
    auto tempFile = [&]() {
        for (const auto& entry : fs::directory_iterator(m_Root.Path()))
            if (entry.path().filename().string().rfind("interrupted.img.rpstore-tmp.", 0) == 0)
                return true;
        return false;
    };
    int status = 0;
    bool exited = false;
    while (!tempFile()) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        usleep(1000);
    }
    ASSERT_FALSE(exited) << "the export ended before it could be interrupted";
    ASSERT_EQ(kill(pid, SIGINT), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_FALSE(tempFile());
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(ToolTest, SnapsAndPruneDeleteTheOldestRps)
{
    const std::string image = m_Root / "disk.raw";
    const size_t size = 256 * 1024;
    std::vector<uint64_t> seqs;
    for (int v = 0; v < 6; ++v) {
        // Version v: its first 4 KiB * (v + 1) hold the letter of the
        // version, the rest 'q'.
        const size_t head = 4096 * (v + 1);
        std::ofstream(image, std::ios::binary | std::ios::trunc)
            << std::string(head, static_cast<char>('a' + v)) << std::string(size - head, 'q');
        std::vector<uint64_t> one = Protect({image}, {"--snap", "--time", std::to_string(kFirstTime + 60 * v)});
        ASSERT_EQ(one.size(), 1u);
        seqs.push_back(one[0]);
    }
    // Keeping snapshots 3 and 5 (given in any order) deletes the RPs before
    // 3 and turns 4 and 6 into ordinary RPs.
    json snaps = ToolJson(
        {"snaps", "--store", m_Store, "--vm", "web01", "--keep", std::to_string(seqs[4]), std::to_string(seqs[2])});
    ASSERT_EQ(snaps["rps"].size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(snaps["rps"][i]["seq"], seqs[2 + i]);
        EXPECT_EQ(snaps["rps"][i]["snap"].get<bool>(), i == 0 || i == 2) << "RP " << seqs[2 + i];
    }
    // An RP that is not a snap point any more cannot be kept.
    SRun refused = Tool({"snaps", "--store", m_Store, "--vm", "web01", "--keep", std::to_string(seqs[3])});
    EXPECT_EQ(refused.Exit, 1);
    EXPECT_NE(refused.Err.find("not a snap point"), std::string::npos) << refused.Err;
    json prune = ToolJson({"prune", "--store", m_Store, "--vm", "web01", "--upto", std::to_string(seqs[3])});
    EXPECT_EQ(prune["deleted"], 2);
    ASSERT_EQ(prune["rps"].size(), 2u);
    EXPECT_EQ(prune["rps"][0]["seq"], seqs[4]);
    // What stays reads as the changes since the history's new start: the
    // sectors versions 5 and 6 wrote; the 'q's came with the first version,
    // which is gone.
    const std::string output = m_Root / "out";
    SRun run = Tool({"export", "--store", m_Store, "--vm", "web01", "--rp", std::to_string(seqs[5]), "--disk",
                     "disk.raw", "-o", output, "--size", "256K"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    const std::string got = ReadFile(output);
    ASSERT_EQ(got.size(), size);
    EXPECT_EQ(got.substr(0, 4096 * 6), std::string(4096 * 6, 'f'));
    EXPECT_EQ(got.substr(4096 * 6), std::string(size - 4096 * 6, '\0'));
    SRun verify = Tool({"verify", "--store", m_Store, "--vm", "web01"});
    EXPECT_EQ(verify.Exit, 0) << verify.Out;
}

// A VM written the way a replication service writes: RPs a minute apart
// that are not consistent, except the tenth, all older than an hour.
TEST_F(ToolTest, MergeFoldsAgedRpsIntoTheNextLevel)
{
    const char* const diskId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    const int64_t first = static_cast<int64_t>(time(nullptr)) - 7200;
    std::vector<uint64_t> seqs;
    {
        CRpStoreManager::InitArgs init;
        init.CacheSize = 16 << 20;
        ASSERT_FALSE(CRpStoreManager::Initialize(init).IsError());
        CRpStoreManager::OpenRpStoreArgs storeArgs;
        storeArgs.Id = 1;
        storeArgs.Path = m_Store;
        boost::shared_ptr<CRpStore> store;
        ASSERT_FALSE(CRpStoreManager::Get()->OpenRpStore(storeArgs, &store).IsError());
        CRpStore::OpenVmRpStoreArgs vmArgs;
        vmArgs.Guid = "svc";
        vmArgs.Create = true;
        boost::shared_ptr<CVmRpStore> vm;
        ASSERT_FALSE(store->OpenVmRpStore(vmArgs, &vm).IsError());
        uint64_t seq = 0;
        for (int rp = 0; rp < 20; ++rp) {
            // RP n writes 8 KiB of the byte n + 1 at 8 KiB * n.
            std::string data(8192, static_cast<char>(rp + 1));
            ASSERT_FALSE(vm->write(diskId, ++seq, 8192ull * rp, 8192, data.data()).IsError());
            ASSERT_FALSE(vm->createRP(++seq, first + 60 * rp, rp == 9, false).IsError());
            seqs.push_back(seq);
        }
        ASSERT_FALSE(store->CloseVmRpStore(vm).IsError());
        ASSERT_FALSE(CRpStoreManager::Get()->CloseRpStore(store).IsError());
        vm.reset();
        store.reset();
        ASSERT_FALSE(CRpStoreManager::UnInitialize().IsError());
    }
    SRun run = Tool({"merge", "--store", m_Store, "--vm", "svc", "--rules", "10m:1m,1h:15m", "--json"});
    if (run.Exit == 1 && run.Err.find("does not merge RPs") != std::string::npos)
        GTEST_SKIP() << "the library in this build has no background merge";
    ASSERT_EQ(run.Exit, 0) << run.Err;
    json merged = json::parse(run.Out);
    EXPECT_EQ(merged["rps_before"], 20);
    // The first ten end at a consistent RP and become one level-1 RP; the
    // other ten add up to 10 minutes, short of 15, and wait.
    ASSERT_EQ(merged["rps"].size(), 11u);
    EXPECT_EQ(merged["rps"][0]["seq"], seqs[9]);
    EXPECT_EQ(merged["rps"][0]["level"], 1);
    EXPECT_TRUE(merged["rps"][0]["consistent"].get<bool>());
    for (int i = 1; i < 11; ++i) {
        EXPECT_EQ(merged["rps"][i]["seq"], seqs[9 + i]);
        EXPECT_EQ(merged["rps"][i]["level"], 0);
    }
    // The merged RP reads as the disk as of its end.
    const std::string output = m_Root / "merged.img";
    SRun exported = Tool({"export", "--store", m_Store, "--vm", "svc", "--rp", std::to_string(seqs[9]), "--disk",
                          diskId, "-o", output, "--size", "256K"});
    ASSERT_EQ(exported.Exit, 0) << exported.Err;
    std::string expected;
    for (int rp = 0; rp < 10; ++rp)
        expected += std::string(8192, static_cast<char>(rp + 1));
    expected += std::string(256 * 1024 - expected.size(), '\0');
    EXPECT_TRUE(ReadFile(output) == expected);
    json info = ToolJson({"info", "--store", m_Store, "--vm", "svc"});
    EXPECT_EQ(info["merge_rules"], "10m:1m,1h:15m");
    ASSERT_EQ(info["levels"].size(), 2u);
    EXPECT_EQ(info["levels"][1]["rps"], 1);
    // Each level's age and interval are those of its rule, not the library's
    // defaults that a later read-only view starts with.
    EXPECT_EQ(info["levels"][0]["rp_age"], 600);
    EXPECT_EQ(info["levels"][0]["rp_interval"], 60);
    EXPECT_EQ(info["levels"][1]["rp_age"], 3600);
    EXPECT_EQ(info["levels"][1]["rp_interval"], 900);
    SRun verify = Tool({"verify", "--store", m_Store, "--vm", "svc"});
    EXPECT_EQ(verify.Exit, 0) << verify.Out;
}

TEST_F(ToolTest, DemoRunsToAPassingEnd)
{
    // The demo serves an RP through nbdkit, which is not instrumented: in a
    // sanitizer build the plugin's runtime must be loaded first there.
    const std::string preload = nbdtest::SanitizerPreload();
    if (!preload.empty())
        setenv("LD_PRELOAD", preload.substr(std::string("LD_PRELOAD=").size()).c_str(), 1);
    SRun run = Tool({"demo", "--dir", m_Root / "demo", "--ingest-mib", "16", "--cache-mib", "32"});
    if (!preload.empty())
        unsetenv("LD_PRELOAD");
    std::istringstream lines(run.Out);
    std::string line;
    std::set<std::string> steps;
    bool mergeMissing = false;
    while (std::getline(lines, line)) {
        if (line.find(" FAIL ") != std::string::npos && line.find("does not merge RPs") != std::string::npos) {
            mergeMissing = true;
            continue;
        }
        if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line.find(" ok ") != std::string::npos)
            steps.insert(line.substr(2, line.find(' ', 2) - 2));
        EXPECT_EQ(line.find("FAIL  "), std::string::npos) << line;
    }
    for (const char* step : {"crash", "ingest", "reads", "serve", "change", "snap", "prune"})
        EXPECT_TRUE(steps.count(step)) << step << " did not pass:\n" << run.Out << run.Err;
    if (mergeMissing)
        GTEST_SKIP() << "the library in this build has no background merge; the demo's other steps passed";
    EXPECT_TRUE(steps.count("merge")) << run.Out;
    EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
    EXPECT_NE(run.Out.find("PASS: every check passed"), std::string::npos);
}

// The hex form of bytes as SQLite takes a blob: X'...'.
std::string SqlBlob(const std::string& bytes)
{
    static const char* const digits = "0123456789ABCDEF";
    std::string blob = "X'";
    for (unsigned char c : bytes) {
        blob += digits[c >> 4];
        blob += digits[c & 15];
    }
    return blob + "'";
}

// A store of web01 with two RPs of disk.raw (3 MiB), written by protect;
// the sha256 of the disk's export as of each RP, by SeqNum.
std::map<uint64_t, std::string> ProtectTwoVersions(ToolTest* pTest, const std::string& root,
                                                   std::vector<uint64_t>* pSeqs)
{
    const std::string image = root + "/disk.raw";
    std::string data(3 << 20, '\0');
    std::map<uint64_t, std::string> digests;
    for (int version = 0; version < 2; ++version) {
        for (size_t i = 0; i < data.size(); i += 16384)
            data[i + version] = static_cast<char>('a' + version);
        std::ofstream(image, std::ios::binary | std::ios::trunc) << data;
        const SRun run = Tool({"protect", "--store", root + "/store", "--vm", "web01", "--time",
                               std::to_string(kFirstTime + 3600 * version), "--json", image});
        EXPECT_EQ(run.Exit, 0) << run.Err;
        const uint64_t seq = json::parse(run.Out)["rps"][0]["seq"].get<uint64_t>();
        pSeqs->push_back(seq);
        digests[seq] = Sha256Of(image);
    }
    (void)pTest;
    return digests;
}

// What an export of disk.raw as of each RP gives: its sha256, or the exit
// code and the error line of a failed export.
std::map<uint64_t, std::string> Exports(const std::string& store, const std::string& root,
                                        const std::vector<uint64_t>& seqs)
{
    std::map<uint64_t, std::string> digests;
    for (uint64_t seq : seqs) {
        const std::string output = root + "/export-" + std::to_string(seq) + ".img";
        const SRun run = Tool({"export", "--store", store, "--vm", "web01", "--rp", std::to_string(seq), "--disk",
                               "disk.raw", "-o", output, "--force"});
        digests[seq] = run.Exit == 0 ? Sha256Of(output) : "exit " + std::to_string(run.Exit) + ": " + run.Err;
    }
    return digests;
}

// The database and the journals of web01, byte for byte (not the lock file,
// the log, or what SQLite makes beside the database for a reader).
std::map<std::string, std::string> VmFiles(const std::string& store)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(store + "/web01")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.find("-shm") == std::string::npos &&
            !(name.find("-wal") != std::string::npos && fs::file_size(entry.path()) == 0))
            files[fs::relative(entry.path(), store).string()] = ReadFile(entry.path().string());
    }
    return files;
}

// Makes the entry of an index leaf page that points at table row `rowId`
// (2 to 127, one byte of serial type 1) point at row 1 instead: its rowid's
// serial type becomes 9, the constant 1, and the byte that held the rowid
// is left over at the end of the entry. False when the page has no such
// entry.
bool PointIndexEntryAtRowOne(std::string* pPage, int64_t rowId)
{
    std::string& page = *pPage;
    if (static_cast<uint8_t>(page[0]) != 0x0A || rowId < 2 || rowId >= 128)
        return false;
    for (uint32_t cell = 0; cell < Be16(page, 3); ++cell) {
        size_t at = Be16(page, 8 + 2 * cell);
        const uint64_t payload = Varint(page, &at);
        const size_t record = at;
        if (record + payload > page.size())
            return false;
        const uint64_t headerSize = Varint(page, &at);
        size_t typeAt = at;
        uint64_t type = 0;
        while (at < record + headerSize) {
            typeAt = at;
            type = Varint(page, &at);
        }
        if (type == 1 && static_cast<uint8_t>(page[record + payload - 1]) == rowId) {
            page[typeAt] = 9;
            return true;
        }
    }
    return false;
}

// A protect through a damaged index of the store's own records used to
// read the version through the entry that points at another row, upgrade
// the store and write the new version into that row. Every open now checks
// the small tables first: protect is refused before it writes anything, the
// readers are refused as well, and once the index is rebuilt the RPs export
// as before.
TEST_F(ToolTest, ProtectThroughADamagedPropertiesIndexIsRefusedBeforeItWrites)
{
    std::vector<uint64_t> seqs;
    const std::map<uint64_t, std::string> written = ProtectTwoVersions(this, m_Root.Path(), &seqs);
    const std::string store = m_Root / "store";
    ASSERT_EQ(written, Exports(store, m_Root.Path(), seqs));
    const std::string dbPath = store + "/web01/VmRpStore.Db";
    {
        CRawDb db(dbPath);
        const int64_t pageSize = db.Number("PRAGMA page_size");
        const int64_t root = db.Number("SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_Properties_1'");
        const int64_t version = db.Number("SELECT rowid FROM Properties WHERE Name = X'56657273696F6E00'");
        ASSERT_EQ(db.Number("SELECT rowid FROM Properties WHERE Name = X'417070496400'"), 1);
        ASSERT_GT(root, 1);
        std::fstream file(dbPath, std::ios::in | std::ios::out | std::ios::binary);
        std::string page(static_cast<size_t>(pageSize), '\0');
        file.seekg((root - 1) * pageSize);
        file.read(&page[0], pageSize);
        ASSERT_TRUE(PointIndexEntryAtRowOne(&page, version));
        file.seekp((root - 1) * pageSize);
        file.write(page.data(), pageSize);
        ASSERT_TRUE(file.good());
    }
    const auto before = VmFiles(store);

    const std::string image = m_Root / "disk.raw";
    std::ofstream(image, std::ios::binary | std::ios::trunc) << std::string(3 << 20, 'z');
    const SRun protect = Tool({"protect", "--store", store, "--vm", "web01", image});
    EXPECT_EQ(protect.Exit, 1) << protect.Out << protect.Err;
    EXPECT_NE(protect.Err.find("--vm: cannot open VM 'web01': RPS_CORRUPT: the VM's store is damaged"),
              std::string::npos)
        << protect.Err;
    EXPECT_TRUE(VmFiles(store) == before) << "the refused protect changed the VM";
    const SRun listed = Tool({"rps", "--store", store, "--vm", "web01"});
    EXPECT_EQ(listed.Exit, 1) << listed.Out << listed.Err;
    EXPECT_NE(listed.Err.find("RPS_CORRUPT"), std::string::npos) << listed.Err;
    EXPECT_TRUE(VmFiles(store) == before) << "a reader changed the VM";

    {
        CRawDb db(dbPath);
        ASSERT_TRUE(db.Exec("REINDEX"));
    }
    const json rps = ToolJson({"rps", "--store", store, "--vm", "web01"});
    ASSERT_EQ(rps.size(), 2u);
    EXPECT_EQ(written, Exports(store, m_Root.Path(), seqs));
}

// Faults of the command on damaged stores and stores it cannot open: a text
// that is no UTF-8 in the JSON of info, a damaged disk id, a named disk that
// the library does not have, a VM the library refuses. Each ends in what it
// is (exit 1, naming the damage or the reason), never in a usage error, a
// "no VM", or an image of zeros.
TEST_F(ToolTest, DamagedDiskTablesAndRefusedVmsAreReportedAsWhatTheyAre)
{
    struct SCase {
        const char* Name;
        // Damages the store of web01 (its database closed).
        std::function<void(const std::string& store, const std::string& diskId)> Damage;
        int ExportExit;      // of an export of disk.raw as of the newest RP
        const char* Export;  // what its error names; null: no error line
        const char* Verify;  // what verify names among its problems; null: it finds none
    };
    auto sql = [](const std::function<std::string(const std::string& diskId)>& statements) {
        return [statements](const std::string& store, const std::string& diskId) {
            CRawDb db(store + "/web01/VmRpStore.Db");
            db.Exec(statements(diskId));
        };
    };
    // The disk's id as it is stored, and one with its last digit changed.
    auto key = [](const std::string& id) { return SqlBlob(id + std::string(1, '\0')); };
    auto other = [](const std::string& id) {
        return id.substr(0, 35) + (id.back() == '0' ? "1" : "0");
    };
    const std::vector<SCase> cases = {
        {"a disk name and merge rules that are no UTF-8",
         sql([](const std::string& id) {
             return "UPDATE VmProperties SET Value4 = X'6469736BFF2E72617700' WHERE Name = " +
                    SqlBlob("Disk." + id + ".Name" + std::string(1, '\0')) +
                    "; INSERT INTO VmProperties VALUES (X'4D6572676552756C657300', 0, 0, 0, X'31306D3AC0AF00')";
         }),
         1, "--disk: no disk 'disk.raw'", nullptr},
        {"the disk's id in the command's table is no GUID",
         sql([key](const std::string& id) {
             const std::string bad = id.substr(0, 30) + "??????";
             std::string statements = "UPDATE VmProperties SET Value4 = " + key(bad) + " WHERE Name = X'4469736B7300'";
             for (const char* field : {"Name", "Size", "Sizes", "Stored"})
                 statements += "; UPDATE VmProperties SET Name = " + key("Disk." + bad + "." + field) +
                               " WHERE Name = " + key("Disk." + id + "." + field);
             return statements;
         }),
         1, "is damaged: its id", "damaged: its id"},
        {"the disk's id in the store's records changed",
         sql([key, other](const std::string& id) {
             return "UPDATE Disks SET Id = " + key(other(id)) + "; UPDATE Clusters SET DiskId = " + key(other(id));
         }),
         1, "is damaged: the VM's disk table says the store holds its data, but the store has no disk with id",
         "the store has no disk with id"},
        {"the disk's id in the store's records is no GUID",
         sql([key](const std::string&) {
             return "UPDATE Disks SET Id = " + key("XYZ") + "; UPDATE Clusters SET DiskId = " + key("XYZ");
         }),
         1, "is damaged", "its id 'XYZ' is no GUID text"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string root = m_Root / (std::string("case-") + c.Name);
        fs::create_directories(root);
        std::vector<uint64_t> seqs;
        ProtectTwoVersions(this, root, &seqs);
        const std::string store = root + "/store";
        const std::string diskId = ToolJson({"info", "--store", store, "--vm", "web01"})["disks"][0]["id"];
        ASSERT_NO_FATAL_FAILURE(c.Damage(store, diskId));

        const SRun info = Tool({"info", "--store", store, "--vm", "web01", "--json"});
        EXPECT_EQ(info.Exit, 0) << info.Err;
        const json parsed = json::parse(info.Out, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << info.Out;
        const std::string output = root + "/export.img";
        const SRun exported = Tool({"export", "--store", store, "--vm", "web01", "--rp", std::to_string(seqs.back()),
                                    "--disk", "disk.raw", "-o", output});
        EXPECT_EQ(exported.Exit, c.ExportExit) << exported.Out << exported.Err;
        if (c.Export != nullptr) {
            EXPECT_NE(exported.Err.find(c.Export), std::string::npos) << exported.Err;
            EXPECT_FALSE(fs::exists(output));
        }
        const SRun verified = Tool({"verify", "--store", store, "--vm", "web01"});
        if (c.Verify == nullptr) {
            EXPECT_EQ(verified.Exit, 0) << verified.Out << verified.Err;
        } else {
            EXPECT_EQ(verified.Exit, 1) << verified.Out << verified.Err;
            EXPECT_NE(verified.Out.find(c.Verify), std::string::npos) << verified.Out;
        }
        // Nothing is written to a disk whose entry is damaged.
        const auto before = VmFiles(store);
        const SRun protect = Tool({"protect", "--store", store, "--vm", "web01", root + "/disk.raw"});
        if (c.Verify != nullptr) {
            EXPECT_EQ(protect.Exit, 1) << protect.Out << protect.Err;
            EXPECT_NE(protect.Err.find("is damaged"), std::string::npos) << protect.Err;
            EXPECT_TRUE(VmFiles(store) == before) << "protect wrote to a damaged disk";
        }

        if (std::string(c.Name) == "a disk name and merge rules that are no UTF-8" && parsed.is_object()) {
            // Every byte is kept, beside a readable form.
            const json& disk = parsed["disks"][0];
            EXPECT_EQ(disk["name_hex"], "6469736bff2e726177");
            EXPECT_EQ(disk["name"], "disk\xEF\xBF\xBD.raw");
            EXPECT_EQ(parsed["merge_rules_hex"], "31306d3ac0af");
            const SRun text = Tool({"info", "--store", store, "--vm", "web01"});
            EXPECT_EQ(text.Exit, 0) << text.Err;
        }
    }

    // A disk protect named whose images held nothing but zeros was never
    // written, so the library does not have it: it exports as zeros, and
    // verify finds nothing wrong.
    {
        const std::string root = m_Root / "blank";
        fs::create_directories(root);
        const std::string image = root + "/blank.raw";
        std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0');
        const SRun protect = Tool({"protect", "--store", root + "/store", "--vm", "web01", image});
        ASSERT_EQ(protect.Exit, 0) << protect.Err;
        const std::string output = root + "/export.img";
        const SRun exported = Tool({"export", "--store", root + "/store", "--vm", "web01", "--rp", "1", "--disk",
                                    "blank.raw", "-o", output});
        EXPECT_EQ(exported.Exit, 0) << exported.Err;
        EXPECT_EQ(ReadFile(output), std::string(1 << 20, '\0'));
        const SRun verified = Tool({"verify", "--store", root + "/store", "--vm", "web01"});
        EXPECT_EQ(verified.Exit, 0) << verified.Out;
    }

    // A VM the library refuses is reported with the reason; "no VM" is kept
    // for one that is not there.
    {
        const std::string root = m_Root / "refused";
        fs::create_directories(root);
        std::vector<uint64_t> seqs;
        ProtectTwoVersions(this, root, &seqs);
        const std::string store = root + "/store";
        fs::remove(store + "/web01/VmRpStore.Db");
        for (const char* command : {"rps", "info", "verify"}) {
            const SRun run = Tool({command, "--store", store, "--vm", "web01"});
            EXPECT_EQ(run.Exit, 1) << command << "\n" << run.Out << run.Err;
            EXPECT_NE((run.Out + run.Err).find("RPS_INCOMPLETE: part of the VM's store is missing"),
                      std::string::npos)
                << command << "\n" << run.Out << run.Err;
            EXPECT_EQ((run.Out + run.Err).find("no VM"), std::string::npos) << command << "\n" << run.Err;
        }
        const SRun missing = Tool({"rps", "--store", store, "--vm", "web02"});
        EXPECT_EQ(missing.Exit, 1);
        EXPECT_NE(missing.Err.find("--vm: no VM 'web02'"), std::string::npos) << missing.Err;
    }
}

}  // namespace

#else

TEST(ToolTest, NotBuilt)
{
    GTEST_SKIP() << "the rpstore command is not built (RPSTORE_BUILD_TOOLS is off)";
}

#endif
