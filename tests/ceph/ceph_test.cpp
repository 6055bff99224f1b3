// The pool copy of VM stores against a real single-node Ceph cluster, which
// the CTest fixture starts once with scripts/ceph-cluster.sh (cephx on, the
// client key limited to the pool) and stops at the end. Everything runs
// through the rpstore command, as an operator or a service would: push beside
// the store, pull into a fresh store path, serve from the pool with nbdkit.
// The model of every RP is the image file that `rpstore protect` took for it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ZOZ/Pool/PoolCopy.h"
#include "support/NbdHarness.h"

// This process loads Ceph's client libraries too (the damage cases write
// objects directly): the same settings as its children's (tsan.supp).
extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}

extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libceph-common.so.2\ncalled_from_lib:librados.so.2\nrace:libceph-common.so.2\n"
           "race:librados.so.2\ndeadlock:libceph-common.so.2\ndeadlock:librados.so.2\n";
}

namespace fs = std::filesystem;
using nbdtest::CTempDir;
using nbdtest::RunProgram;
using nbdtest::SProgramResult;

namespace {

const char* const kTool = RPSTORE_TOOL_PATH;
const char* const kCephDir = RPSTORE_TEST_CEPH_DIR;
const char* const kScript = RPSTORE_CEPH_SCRIPT;
const uint64_t kDiskBytes = 6u << 20;

// The cluster's settings from the env file the script leaves; empty when the
// cluster is not there.
std::map<std::string, std::string> ClusterSettings()
{
    std::map<std::string, std::string> settings;
    std::ifstream in(std::string(kCephDir) + "/env");
    std::string line;
    while (std::getline(in, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return settings;
}

std::string UniqueVm(const std::string& name)
{
    return name + "-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
}

// Stops a server started with "-P DIR/nbd.pid": SIGTERM and a wait for its
// end. Its exit code, or -1 when it had to be killed. Under the sanitizer
// runtime, nbdkit with librados loaded may hang in a library's exit handler
// (libp11-kit's, on the C library's locale lock) after everything of ours has
// ended and the leak check has run: the server is then killed, and the
// sanitizer reports in its log are what is checked.
int StopServer(nbdtest::CNbdServer* server, const std::string& dir)
{
    pid_t pid = static_cast<pid_t>(std::atoi(nbdtest::ReadFile(dir + "/nbd.pid").c_str()));
    if (pid <= 0)
        return server->Stop();
    kill(pid, SIGTERM);
    auto ended = [pid]() {
        std::string stat = nbdtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return stat.empty() || paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
    };
    // A plain build's server ends at once; under the sanitizer runtime the
    // hang is expected, and its leak check has run long before this.
    const auto limit = std::chrono::seconds(nbdtest::SanitizerPreload().empty() ? 120 : 20);
    auto start = std::chrono::steady_clock::now();
    while (!ended() && std::chrono::steady_clock::now() - start < limit)
        usleep(50000);
    if (ended())
        return server->Stop();
    std::string log = server->Log();
    EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
    EXPECT_FALSE(nbdtest::SanitizerPreload().empty()) << "the server did not end after SIGTERM: " << log;
    kill(pid, SIGKILL);
    server->Stop();
    return nbdtest::SanitizerPreload().empty() ? -1 : 0;
}

class CephPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Settings = ClusterSettings();
        ASSERT_FALSE(m_Settings["RPSTORE_CEPH_CONF"].empty())
            << "the test cluster is not running: the fixture's `" << kScript << " start --dir " << kCephDir
            << "` failed or did not run (its messages are in the CTest output, the daemons' logs in " << kCephDir
            << "/log)";
        m_Env = {"RPSTORE_CEPH_CONF=" + m_Settings["RPSTORE_CEPH_CONF"],
                 "RPSTORE_CEPH_CLIENT=" + m_Settings["RPSTORE_CEPH_CLIENT"],
                 "RPSTORE_CEPH_KEYRING=" + m_Settings["RPSTORE_CEPH_KEYRING"],
                 "RPSTORE_CEPH_POOL=" + m_Settings["RPSTORE_CEPH_POOL"],
                 "RPSTORE_LOG_FILE=" + m_Dir.File("library.log"),
                 // Small journal files and chunks: a history of a few MiB
                 // spans several files, and each file several chunks.
                 "RPSTORE_CONFIG=" + m_Dir.File("rpstore.ini")};
        // The command and nbdkit with the plugin load Ceph's uninstrumented
        // client libraries: under ThreadSanitizer they take tsan.supp (the
        // other builds ignore the variable).
        const char* tsan = std::getenv("TSAN_OPTIONS");
        m_Env.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? std::string(tsan) + ":" : std::string()) +
                        "ignore_noninstrumented_modules=1:suppressions=" + RPSTORE_CEPH_TSAN_SUPPRESSIONS);
        std::ofstream(m_Dir.File("rpstore.ini")) << "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 2\nRpStorePoolChunkKB = 512\n";
        m_Image = m_Dir.File("disk.img");
        std::vector<uint8_t> zeros(kDiskBytes, 0);
        ASSERT_TRUE(nbdtest::WriteBytes(m_Image, zeros));
    }

    SProgramResult Tool(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {})
    {
        args.insert(args.begin(), kTool);
        std::vector<std::string> env = m_Env;
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return RunProgram(args, env);
    }

    void ToolOk(const std::vector<std::string>& args, std::string* pOut = nullptr)
    {
        SProgramResult result = Tool(args);
        ASSERT_EQ(0, result.ExitCode) << "rpstore " << args[0] << ": " << result.Out << result.Err;
        if (pOut != nullptr)
            *pOut = result.Out;
    }

    // Changes random 64 KiB blocks of the image and protects it as the next
    // RP, `age` seconds in the past; the image is kept as that RP's model.
    void NextRp(const std::string& store, const std::string& vm, int64_t age, uint32_t blocks = 12)
    {
        std::vector<uint8_t> image = nbdtest::ReadBytes(m_Image);
        for (uint32_t i = 0; i < blocks; ++i) {
            uint64_t block = m_Random() % (kDiskBytes / 65536);
            for (uint32_t b = 0; b < 65536; ++b)
                image[block * 65536 + b] = static_cast<uint8_t>(m_Random());
        }
        ASSERT_TRUE(nbdtest::WriteBytes(m_Image, image));
        std::string out;
        ToolOk({"protect", "--store", store, "--vm", vm, "--disk", "disk.img", "--time",
                std::to_string(static_cast<int64_t>(time(nullptr)) - age), m_Image},
               &out);
        uint64_t seq = 0;
        ASSERT_EQ(1, sscanf(out.c_str(), "RP %" SCNu64, &seq)) << out;
        std::string model = m_Dir.File("rp-" + vm + "-" + std::to_string(seq) + ".img");
        fs::copy_file(m_Image, model, fs::copy_options::overwrite_existing);
        m_Models[seq] = model;
    }

    std::vector<uint64_t> Rps(const std::string& store, const std::string& vm)
    {
        std::string out;
        ToolOk({"rps", "--store", store, "--vm", vm, "--json"}, &out);
        std::vector<uint64_t> seqs;
        for (const auto& rp : nlohmann::json::parse(out))
            seqs.push_back(rp["seq"].get<uint64_t>());
        return seqs;
    }

    nlohmann::json Push(const std::string& store, const std::string& vm, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"push", "--store", store, "--vm", vm, "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string out;
        ToolOk(args, &out);
        return out.empty() ? nlohmann::json() : nlohmann::json::parse(out);
    }

    std::vector<uint64_t> Manifests(const std::string& vm)
    {
        std::string out;
        ToolOk({"manifests", "--vm", vm, "--json"}, &out);
        std::vector<uint64_t> numbers;
        for (const auto& entry : nlohmann::json::parse(out))
            numbers.push_back(entry["manifest"].get<uint64_t>());
        return numbers;
    }

    // Every RP of the store exports byte-exact against its model (by
    // default the image protected as that RP).
    void ExpectEveryRpExact(const std::string& store, const std::string& vm, const std::vector<uint64_t>& expected,
                            const std::map<uint64_t, std::string>* pModels = nullptr)
    {
        const std::map<uint64_t, std::string>& models = pModels != nullptr ? *pModels : m_Models;
        std::vector<uint64_t> rps = Rps(store, vm);
        ASSERT_EQ(expected, rps);
        for (uint64_t seq : rps) {
            ASSERT_EQ(1u, models.count(seq)) << seq;
            std::string out = m_Dir.File("export.img");
            ToolOk({"export", "--store", store, "--vm", vm, "--rp", std::to_string(seq), "--disk", "disk.img", "-o",
                    out, "--force"});
            EXPECT_TRUE(nbdtest::ReadBytes(models.at(seq)) == nbdtest::ReadBytes(out))
                << "RP " << seq << " of " << store << " differs from " << models.at(seq);
        }
    }

    // The export of every RP of the store as it is now: what a pull of the
    // push made now must give back. (A prune takes the writes of the RPs it
    // deletes with it, so the protected images stop being the model then.)
    std::map<uint64_t, std::string> ExportAll(const std::string& store, const std::string& vm, const std::string& tag)
    {
        std::map<uint64_t, std::string> exports;
        for (uint64_t seq : Rps(store, vm)) {
            std::string out = m_Dir.File(tag + "-" + std::to_string(seq) + ".img");
            ToolOk({"export", "--store", store, "--vm", vm, "--rp", std::to_string(seq), "--disk", "disk.img", "-o",
                    out, "--force"});
            exports[seq] = out;
        }
        return exports;
    }

    CTempDir m_Dir{"rpstore-ceph-test"};
    std::map<std::string, std::string> m_Settings;
    std::vector<std::string> m_Env;
    std::string m_Image;
    std::mt19937_64 m_Random{20270103};
    std::map<uint64_t, std::string> m_Models;
};

// Push, more RPs, merges and a prune at the source, push again: the newest
// manifest pulls into an empty store path with every RP byte-exact, and the
// older one still pulls byte-exact though its oldest RPs are gone at the
// source; the second push sends only what the first did not.
TEST_F(CephPool, PushPullAcrossMergesAndPrunes)
{
    const std::string vm = UniqueVm("history");
    const std::string source = m_Dir.File("source");
    for (int64_t age : {10 * 86400, 10 * 86400 - 600, 5 * 86400, 3 * 86400, 7200, 60})
        NextRp(source, vm, age);
    const std::vector<uint64_t> first = Rps(source, vm);
    ASSERT_EQ(6u, first.size());
    nlohmann::json push1 = Push(source, vm);
    EXPECT_EQ(1u, push1["manifest"].get<uint64_t>());
    EXPECT_GT(push1["objects_sent"].get<uint64_t>(), 4u);  // several files, several chunks

    // Nothing changed: nothing but the manifest is sent.
    nlohmann::json same = Push(source, vm);
    EXPECT_EQ(0u, same["bytes_sent"].get<uint64_t>());

    NextRp(source, vm, 30);
    NextRp(source, vm, 0);
    // Level 0 keeps a day; older RPs move to level 1 (each consistent RP is
    // its own group), then the oldest goes.
    ToolOk({"merge", "--store", source, "--vm", vm, "--rules", "1d:1m,1000d:1d"});
    ToolOk({"prune", "--store", source, "--vm", vm, "--upto", std::to_string(first[0])});
    const std::vector<uint64_t> second = Rps(source, vm);
    ASSERT_EQ(7u, second.size());
    const std::map<uint64_t, std::string> atPush = ExportAll(source, vm, "pushed");
    nlohmann::json push3 = Push(source, vm);
    EXPECT_EQ(3u, push3["manifest"].get<uint64_t>());
    EXPECT_GT(push3["bytes_kept"].get<uint64_t>(), 0u) << "the second push sent everything again";

    const std::string latest = m_Dir.File("latest");
    ToolOk({"pull", "--vm", vm, "--store", latest});
    ExpectEveryRpExact(latest, vm, second, &atPush);
    // The pulled store is a store like any other: verify finds nothing.
    ToolOk({"verify", "--store", latest, "--vm", vm});

    const std::string older = m_Dir.File("older");
    ToolOk({"pull", "--vm", vm, "--store", older, "--manifest", "1"});
    ExpectEveryRpExact(older, vm, first);

    // A pull never replaces a VM a store holds.
    SProgramResult again = Tool({"pull", "--vm", vm, "--store", latest});
    EXPECT_EQ(1, again.ExitCode) << again.Err;
    ExpectEveryRpExact(latest, vm, second, &atPush);

    // Keeping one manifest removes the older ones and every object only they
    // named; the kept one still pulls whole.
    nlohmann::json keepOne = Push(source, vm, {"--keep", "1"});
    EXPECT_EQ(std::vector<uint64_t>{4}, Manifests(vm));
    EXPECT_GT(keepOne["objects_removed"].get<uint64_t>(), 0u);
    SProgramResult gone = Tool({"pull", "--vm", vm, "--store", m_Dir.File("gone"), "--manifest", "1"});
    EXPECT_EQ(1, gone.ExitCode);
    EXPECT_NE(std::string::npos, gone.Err.find("RPS_NOT_FOUND")) << gone.Err;
    EXPECT_FALSE(fs::exists(m_Dir.File("gone") + "/" + vm));
    const std::string last = m_Dir.File("last");
    ToolOk({"pull", "--vm", vm, "--store", last});
    ExpectEveryRpExact(last, vm, second, &atPush);
}

// Pushes while a writer keeps cutting RPs into the VM (rpstore protect in a
// loop, the VM's writer for each run): each push is one consistent copy, its
// RPs a prefix of the source's, each reading as at the source.
TEST_F(CephPool, PushBesideAWriter)
{
    const std::string vm = UniqueVm("beside");
    const std::string source = m_Dir.File("source");
    NextRp(source, vm, 0);
    std::string env;
    for (const std::string& entry : m_Env)
        env += "'" + entry + "' ";
    const std::string image = m_Dir.File("writer.img");
    fs::copy_file(m_Image, image);
    std::string loop = "i=0; while [ $i -lt 12 ]; do dd if=/dev/urandom of=" + image +
                       " bs=64K count=8 seek=$((i * 7 % 90)) conv=notrunc 2>/dev/null; env " + env + kTool +
                       " protect --store " + source + " --vm " + vm + " --disk disk.img " + image +
                       " >/dev/null || exit 1; i=$((i + 1)); done";
    pid_t writer = fork();
    if (writer == 0) {
        execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::vector<uint64_t> pushed;
    for (int i = 0; i < 3; ++i)
        pushed.push_back(Push(source, vm)["manifest"].get<uint64_t>());
    int status = 0;
    waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer's loop failed";
    const std::vector<uint64_t> all = Rps(source, vm);
    const std::map<uint64_t, std::string> atSource = ExportAll(source, vm, "beside");
    for (uint64_t number : pushed) {
        SCOPED_TRACE("manifest " + std::to_string(number));
        const std::string target = m_Dir.File("pulled-" + std::to_string(number));
        ToolOk({"pull", "--vm", vm, "--store", target, "--manifest", std::to_string(number)});
        std::vector<uint64_t> rps = Rps(target, vm);
        ASSERT_FALSE(rps.empty());
        ASSERT_LE(rps.size(), all.size());
        EXPECT_TRUE(std::equal(rps.begin(), rps.end(), all.begin()));
        ExpectEveryRpExact(target, vm, rps, &atSource);
    }
}

// A child push stopped for good at a step it announces, then killed there.
struct SKillCase {
    const char* Step;    // RPSTORE_POOL_PAUSE
    bool ManifestWritten;  // the killed push's manifest is in the pool
};

void PrintTo(const SKillCase& killCase, std::ostream* out)
{
    *out << killCase.Step;
}

class CephPoolKill : public CephPool, public ::testing::WithParamInterface<SKillCase> {
protected:
    // Runs the push until it pauses, then SIGKILLs it; the line it printed.
    std::string KillPushAt(const std::string& store, const std::string& vm, const std::string& step,
                           const std::vector<std::string>& extra)
    {
        int out[2];
        if (pipe(out) != 0)
            return "pipe failed";
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            for (const std::string& entry : m_Env)
                putenv(strdup(entry.c_str()));
            setenv("RPSTORE_POOL_PAUSE", step.c_str(), 1);
            std::vector<std::string> args = {kTool, "push", "--store", store, "--vm", vm};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(&arg[0]);
            argv.push_back(nullptr);
            execv(kTool, argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        // The announcement, or the end of the child (which fails the test).
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(out[0]);
        return line;
    }
};

// A push killed at any step loses nothing an earlier push completed; the
// next push resumes (taking over the chunks already sent) and completes.
TEST_P(CephPoolKill, KilledPushLeavesEarlierManifestsAndResumes)
{
    const SKillCase& killCase = GetParam();
    const std::string vm = UniqueVm(std::string("kill-") + killCase.Step);
    const std::string source = m_Dir.File("source");
    NextRp(source, vm, 3600);
    NextRp(source, vm, 1800);
    const std::vector<uint64_t> first = Rps(source, vm);
    Push(source, vm);
    for (int i = 0; i < 3; ++i)
        NextRp(source, vm, 600 - i, 40);
    const std::vector<uint64_t> second = Rps(source, vm);

    std::string announced = KillPushAt(source, vm, killCase.Step, {"--keep", "1"});
    ASSERT_EQ(0u, announced.find("paused at ")) << "the push ended before step " << killCase.Step << ": "
                                                << announced;
    std::vector<uint64_t> expected = {1};
    if (killCase.ManifestWritten)
        expected = std::string(killCase.Step).find("cleanup") == 0 ? std::vector<uint64_t>{2}
                                                                     : std::vector<uint64_t>{1, 2};
    EXPECT_EQ(expected, Manifests(vm));
    // What the pool held before still pulls whole.
    const std::string before = m_Dir.File("before");
    ToolOk({"pull", "--vm", vm, "--store", before});
    ExpectEveryRpExact(before, vm, killCase.ManifestWritten ? second : first);

    nlohmann::json resumed = Push(source, vm, {"--keep", "1"});
    if (std::string(killCase.Step).find("chunk") == 0) {
        EXPECT_GT(resumed["objects_resumed"].get<uint64_t>(), 0u) << resumed.dump();
    }
    const std::string after = m_Dir.File("after");
    ToolOk({"pull", "--vm", vm, "--store", after});
    ExpectEveryRpExact(after, vm, second);
    EXPECT_EQ(1u, Manifests(vm).size());
}

INSTANTIATE_TEST_SUITE_P(Steps, CephPoolKill,
                         ::testing::Values(SKillCase{"chunk:1", false}, SKillCase{"chunk:3", false},
                                           SKillCase{"database", false}, SKillCase{"manifest", true},
                                           SKillCase{"cleanup:1", true}),
                         [](const ::testing::TestParamInfo<SKillCase>& info) {
                             std::string name = info.param.Step;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// A damaged or missing object, or a damaged manifest, is refused by name on
// pull (leaving nothing in the store) and when serving from the pool.
TEST_F(CephPool, DamagedObjectsAreRefusedByName)
{
    const std::string vm = UniqueVm("damage");
    const std::string source = m_Dir.File("source");
    NextRp(source, vm, 600, 60);
    NextRp(source, vm, 0, 60);
    Push(source, vm);

    SPoolSettings settings;
    settings.Rados.ConfPath = m_Settings["RPSTORE_CEPH_CONF"];
    settings.Rados.Client = m_Settings["RPSTORE_CEPH_CLIENT"];
    settings.Rados.Keyring = m_Settings["RPSTORE_CEPH_KEYRING"];
    settings.Rados.Pool = m_Settings["RPSTORE_CEPH_POOL"];
    settings.RetrySeconds = 30;
    CPoolCopy copy;
    ASSERT_TRUE(copy.Connect(settings).Ok());
    SPoolManifest manifest;
    ASSERT_TRUE(copy.ReadManifest(vm, 0, &manifest).Ok());
    ASSERT_FALSE(manifest.Files.empty());
    CKxRadosPool& pool = copy.GetPool();
    pool.SetNamespace(vm);
    auto readObject = [&](const std::string& name) {
        uint64_t size = 0;
        EXPECT_FALSE(pool.Stat(name, &size).IsError()) << name;
        std::string bytes(size, '\0');
        size_t done = 0;
        EXPECT_FALSE(pool.Read(name, 0, &bytes[0], size, &done).IsError()) << name;
        std::string crc;
        pool.GetAttribute(name, "crc", &crc);
        return std::make_pair(bytes, crc);
    };
    // A chunk past a file's header, so that the damage meets the reads of
    // an RP rather than the open.
    std::string journalChunk;
    for (const SPoolFile& file : manifest.Files)
        if (file.Chunks.size() > 1)
            journalChunk = file.Chunks.back().Object;
    ASSERT_FALSE(journalChunk.empty());
    const std::string dbChunk = manifest.DbChunks.front().Object;
    const std::string manifestObject = SPoolManifest::ObjectName(manifest.Number);

    struct SDamage {
        std::string Object;
        bool Remove;  // else one byte flipped, the stored checksum kept
        bool Serves;  // a server still starts (the damage is in a journal chunk)
    };
    const SDamage cases[] = {{journalChunk, false, true}, {journalChunk, true, true}, {dbChunk, false, false},
                             {manifestObject, false, false}};
    for (const SDamage& damage : cases) {
        SCOPED_TRACE(damage.Object + (damage.Remove ? " removed" : " flipped"));
        auto original = readObject(damage.Object);
        if (damage.Remove) {
            ASSERT_FALSE(pool.Remove(damage.Object).IsError());
        } else {
            std::string bytes = original.first;
            bytes[bytes.size() / 2] ^= 0x5a;
            std::map<std::string, std::string> attributes;
            if (!original.second.empty())
                attributes["crc"] = original.second;
            ASSERT_FALSE(pool.WriteFull(damage.Object, bytes.data(), bytes.size(), attributes).IsError());
        }
        const std::string target = m_Dir.File("pulled");
        SProgramResult pull = Tool({"pull", "--vm", vm, "--store", target});
        EXPECT_EQ(1, pull.ExitCode) << pull.Out << pull.Err;
        EXPECT_NE(std::string::npos, pull.Err.find("RPS_CORRUPT")) << pull.Err;
        EXPECT_NE(std::string::npos, pull.Err.find(damage.Object)) << pull.Err;
        EXPECT_FALSE(fs::exists(target + "/" + vm));
        for (const auto& entry : fs::directory_iterator(fs::exists(target) ? target : m_Dir.Path()))
            EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".pull-")) << entry.path();

        // Serving: the export of the newest RP fails, and the server's log
        // names the object.
        CTempDir serveDir("rpstore-ceph-serve");
        nbdtest::CNbdServer server;
        std::vector<std::string> env = m_Env;
        env.push_back("RPSTORE_LOG_FILE=" + serveDir.File("server-library.log"));
        std::string preload = nbdtest::SanitizerPreload();
        if (!preload.empty())
            env.push_back(preload);
        std::string error;
        bool started = server.StartCommand({kTool, "serve", "--pool", m_Settings["RPSTORE_CEPH_POOL"], "--vm", vm,
                                            "--rp", std::to_string(m_Models.rbegin()->first), "--disk", "disk.img",
                                            "--socket", serveDir.File("nbd.sock"), "--", "-P",
                                            serveDir.File("nbd.pid")},
                                           serveDir.Path(), env, &error);
        if (damage.Serves) {
            ASSERT_TRUE(started) << error;
            SProgramResult nbdcopy =
                RunProgram({"nbdcopy", server.Uri(), serveDir.File("served.img")});
            EXPECT_NE(0, nbdcopy.ExitCode);
            StopServer(&server, serveDir.Path());
            std::string log = nbdtest::ReadFile(serveDir.File("server-library.log")) + server.Log();
            EXPECT_NE(std::string::npos, log.find(damage.Object)) << log;
        } else {
            EXPECT_FALSE(started);
            EXPECT_NE(std::string::npos, error.find(damage.Object)) << error;
        }
        // Put back for the next case.
        std::map<std::string, std::string> attributes;
        if (!original.second.empty())
            attributes["crc"] = original.second;
        ASSERT_FALSE(pool.WriteFull(damage.Object, original.first.data(), original.first.size(), attributes).IsError());
    }
    ToolOk({"pull", "--vm", vm, "--store", m_Dir.File("whole")});
    ExpectEveryRpExact(m_Dir.File("whole"), vm, Rps(source, vm));
}

// Every RP of a manifest served straight from the pool reads, through
// nbdcopy, the same bytes as its model; an older manifest too.
TEST_F(CephPool, ServeFromPoolMatchesTheModel)
{
    const std::string vm = UniqueVm("serve");
    const std::string source = m_Dir.File("source");
    NextRp(source, vm, 7200, 50);
    NextRp(source, vm, 3600, 50);
    Push(source, vm);
    NextRp(source, vm, 0, 50);
    Push(source, vm);
    ASSERT_NE(nbdtest::FindProgram("nbdcopy"), "") << "nbdcopy is missing (Debian: libnbd-bin)";
    struct SServed {
        uint64_t Manifest;
        uint64_t Rp;
    };
    std::vector<SServed> served;
    for (const auto& model : m_Models)
        served.push_back({0, model.first});
    served.push_back({1, m_Models.begin()->first});
    for (const SServed& one : served) {
        SCOPED_TRACE("manifest " + std::to_string(one.Manifest) + " RP " + std::to_string(one.Rp));
        CTempDir serveDir("rpstore-ceph-serve");
        nbdtest::CNbdServer server;
        std::vector<std::string> env = m_Env;
        std::string preload = nbdtest::SanitizerPreload();
        if (!preload.empty())
            env.push_back(preload);
        std::vector<std::string> args = {kTool, "serve", "--pool", m_Settings["RPSTORE_CEPH_POOL"], "--vm", vm,
                                         "--rp", std::to_string(one.Rp), "--disk", "disk.img", "--socket",
                                         serveDir.File("nbd.sock")};
        if (one.Manifest != 0)
            args.insert(args.end(), {"--manifest", std::to_string(one.Manifest)});
        args.insert(args.end(), {"--", "-P", serveDir.File("nbd.pid")});
        std::string error;
        ASSERT_TRUE(server.StartCommand(args, serveDir.Path(), env, &error)) << error;
        SProgramResult copy = RunProgram({"nbdcopy", server.Uri(), serveDir.File("served.img")});
        EXPECT_EQ(0, copy.ExitCode) << copy.Err;
        EXPECT_EQ(0, StopServer(&server, serveDir.Path())) << server.Log();
        EXPECT_EQ(nbdtest::Sha256OfFile(m_Models[one.Rp]), nbdtest::Sha256OfFile(serveDir.File("served.img")));
    }
}

// A cluster that does not answer: push and pull retry within their bound and
// then fail with a clear message, the local stores untouched.
TEST_F(CephPool, UnreachableClusterFailsWithinTheBound)
{
    const std::string vm = UniqueVm("unreachable");
    const std::string source = m_Dir.File("source");
    NextRp(source, vm, 0);
    // A monitor address where nothing listens.
    std::string conf = nbdtest::ReadFile(m_Settings["RPSTORE_CEPH_CONF"]);
    size_t host = conf.find("mon host = ");
    ASSERT_NE(std::string::npos, host);
    conf.replace(host, conf.find('\n', host) - host, "mon host = v2:127.0.0.1:9");
    std::ofstream(m_Dir.File("dead.conf")) << conf;

    auto listing = [](const std::string& dir) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            // The journals and the database (a reader may leave SQLite's
            // index and an empty log beside it, docs/OPERATIONS.md).
            if (entry.is_regular_file() && (entry.path().filename().string().find("Journal.") == 0 ||
                                            entry.path().filename() == "VmRpStore.Db"))
                files[entry.path().string()] = nbdtest::Sha256OfFile(entry.path().string());
        return files;
    };
    auto before = listing(source);
    for (const char* command : {"push", "pull"}) {
        SCOPED_TRACE(command);
        auto start = std::chrono::steady_clock::now();
        SProgramResult result =
            Tool({command, "--store", std::string(command) == std::string("push") ? source : m_Dir.File("target"),
                  "--vm", vm, "--ceph-conf", m_Dir.File("dead.conf"), "--timeout", "2", "--retry-seconds", "5"});
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(1, result.ExitCode) << result.Out << result.Err;
        EXPECT_NE(std::string::npos, result.Err.find("cannot reach pool")) << result.Err;
        EXPECT_NE(std::string::npos, result.Err.find("gave up after")) << result.Err;
        EXPECT_LT(seconds.count(), 120) << "the bound of 5 s of retries plus librados's own time-outs";
        // No key ever reaches a message.
        std::string key = nbdtest::ReadFile(m_Settings["RPSTORE_CEPH_KEYRING"]);
        size_t at = key.find("key = ");
        ASSERT_NE(std::string::npos, at);
        std::string secret = key.substr(at + 6, key.find('\n', at) - at - 6);
        EXPECT_EQ(std::string::npos, result.Err.find(secret));
        EXPECT_EQ(std::string::npos, nbdtest::ReadFile(m_Dir.File("library.log")).find(secret));
    }
    EXPECT_EQ(before, listing(source));
    EXPECT_FALSE(fs::exists(m_Dir.File("target") + "/" + vm));
}

// The OSD goes away while a push runs: the push's operations time out, are
// tried again, and go through once the OSD is back.
TEST_F(CephPool, PushRidesOutAnOsdRestart)
{
    const std::string vm = UniqueVm("osd");
    const std::string source = m_Dir.File("source");
    NextRp(source, vm, 60, 40);
    NextRp(source, vm, 0, 40);
    SProgramResult stop = RunProgram({"bash", kScript, "stop-osd", "--dir", kCephDir});
    ASSERT_EQ(0, stop.ExitCode) << stop.Err;
    // The push runs in the background; it logs each retry.
    std::string log = m_Dir.File("osd-push.log");
    std::string command;
    for (const std::string& entry : m_Env)
        if (entry.find("RPSTORE_LOG_FILE=") != 0)
            command += "'" + entry + "' ";
    command = "env " + command + "'RPSTORE_LOG_FILE=" + log + "' " + kTool + " push --store " + source + " --vm " +
              vm + " --timeout 3 --retry-seconds 300 --json > " + m_Dir.File("osd-push.out") + " 2>&1; echo $? > " +
              m_Dir.File("osd-push.rc");
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    bool retried = false;
    for (int i = 0; i < 2400 && !retried; ++i) {
        retried = nbdtest::ReadFile(log).find("trying again") != std::string::npos;
        if (!retried)
            usleep(100000);
    }
    SProgramResult start = RunProgram({"bash", kScript, "start-osd", "--dir", kCephDir});
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(0, start.ExitCode) << start.Err;
    EXPECT_TRUE(retried) << nbdtest::ReadFile(log);
    EXPECT_EQ("0\n", nbdtest::ReadFile(m_Dir.File("osd-push.rc"))) << nbdtest::ReadFile(m_Dir.File("osd-push.out"));
    ToolOk({"pull", "--vm", vm, "--store", m_Dir.File("pulled")});
    ExpectEveryRpExact(m_Dir.File("pulled"), vm, Rps(source, vm));
}

}  // namespace
