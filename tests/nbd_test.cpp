// The rpstore nbdkit plugin through real NBD clients (nbdinfo, nbdcopy) on a
// Unix socket: every RP served as its image, sizes from the recorded disk
// table, read-only exports, clear failures for a missing VM, disk or RP, an
// ext4 file system that checks clean through the client, a writer and RP
// cuts on the same VM store in the server process that do not change what
// an open connection reads, and a replication service in another process
// that ingests, cuts, prunes and merges while the server (nbdkit or
// `rpstore serve`) serves an RP from its view of the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/Status.h"
#include "support/NbdHarness.h"

using namespace nbdtest;

namespace {

const char* const kVm = "4A0D3E9C-7B1F-4C55-9E21-0D6C5B7A8F10";
const char* const kSystemDisk = "C0FFEE00-1111-4222-8333-444455556666";
const char* const kDataDisk = "DA7A0000-AAAA-4BBB-8CCC-DDDDEEEEFFFF";
const char* const kBareDisk = "BA5E0000-1234-4567-89AB-CDEF01234567";

#ifdef RPSTORE_NBD_PLUGIN
const char* const kPlugin = RPSTORE_NBD_PLUGIN;
const char* const kWriterFilter = RPSTORE_NBD_WRITER_FILTER;
#else
const char* const kPlugin = "";
const char* const kWriterFilter = "";
#endif

std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

class NbdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(kPlugin).empty())
            FAIL() << "the nbdkit plugin is not built (nbdkit-plugin-dev was not found)";
        for (const char* program : {"nbdkit", "nbdcopy", "nbdinfo", "sha256sum"})
            if (FindProgram(program).empty())
                FAIL() << program << " is not installed (Debian: nbdkit, libnbd-bin)";
        m_pDir.reset(new CTempDir("rpstore-nbd"));
        m_Store = m_pDir->File("store");
    }

    // A server for the VM of m_Store with these plugin parameters (store and
    // vm added). Fails the test when it does not start.
    std::unique_ptr<CNbdServer> Serve(const std::vector<std::string>& params,
                                      const std::vector<std::string>& filters = {}, const std::string& vm = kVm)
    {
        std::unique_ptr<CNbdServer> server(new CNbdServer());
        CNbdServer::SArgs args;
        args.Dir = m_pDir->Path();
        args.Plugin = kPlugin;
        args.Filters = filters;
        args.Params = {"store=" + m_Store, "vm=" + vm};
        args.Params.insert(args.Params.end(), params.begin(), params.end());
        args.Env = {"RPSTORE_LOG_FILE=" + m_pDir->File("library.log")};
        std::string error;
        EXPECT_TRUE(server->Start(args, &error)) << error;
        return server;
    }

    // Copies the export to a file with nbdcopy; its bytes.
    std::vector<uint8_t> Copy(const CNbdServer& server, const std::vector<std::string>& options = {})
    {
        const std::string out = m_pDir->File("copy.img");
        std::vector<std::string> argv = {"nbdcopy"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(server.Uri());
        argv.push_back(out);
        SProgramResult result = RunProgram(argv);
        EXPECT_EQ(result.ExitCode, 0) << result.Err << "\nserver: " << server.Log();
        return ReadBytes(out);
    }

    uint64_t Size(const CNbdServer& server)
    {
        SProgramResult result = RunProgram({"nbdinfo", "--size", server.Uri()});
        EXPECT_EQ(result.ExitCode, 0) << result.Err << "\nserver: " << server.Log();
        return result.ExitCode == 0 ? std::stoull(result.Out) : 0;
    }

    std::string Sha256(const std::vector<uint8_t>& bytes)
    {
        const std::string path = m_pDir->File("hash.img");
        EXPECT_TRUE(WriteBytes(path, bytes));
        return Sha256OfFile(path);
    }

    // Two named disks and one that only the writer knows, over four RPs:
    // the system disk grows at the third RP, the fourth changes only the
    // data disk, and the bare disk gets its first data at the third RP.
    void BuildStore(CStoreBuilder* pBuilder)
    {
        CStoreBuilder& b = *pBuilder;
        ASSERT_TRUE(b.Ok());
        const uint64_t systemSize = (6ull << 20) + 1000;  // not a whole number of sectors
        b.AddDisk(kSystemDisk, "system.img", systemSize);
        b.AddDisk(kDataDisk, "data.img", 2ull << 20);
        b.AddDisk(kBareDisk, "", 0);

        std::vector<uint8_t> block = Pattern(1u << 20, 1);
        b.Write(kSystemDisk, 0, block.data(), 64 * 1024);
        b.Write(kSystemDisk, 3ull << 20, block.data(), 1u << 20);
        b.Write(kSystemDisk, (6ull << 20), block.data() + 4096, 1024);  // the last partial sector's neighbour
        b.Write(kDataDisk, 4096, block.data() + 512, 8192);
        b.Cut(1700000000);

        block = Pattern(1u << 20, 2);
        b.Write(kSystemDisk, 512 * 7, block.data(), 512 * 3);  // inside the first cluster, unaligned to it
        b.Write(kSystemDisk, (3ull << 20) + (512 << 10), block.data(), 1u << 20);  // across two clusters
        b.Cut(1700000900);

        block = Pattern(1u << 20, 3);
        b.Resize(kSystemDisk, 9ull << 20);
        b.Write(kSystemDisk, 8ull << 20, block.data(), 1u << 20);
        b.Write(kBareDisk, (2ull << 20) + 512, block.data(), 4096);
        b.Cut(1700001800, false);

        block = Pattern(1u << 20, 4);
        b.Write(kDataDisk, 0, block.data(), 1u << 20);
        b.Cut(1700002700);
        ASSERT_TRUE(b.Ok());
    }

    std::unique_ptr<CTempDir> m_pDir;
    std::string m_Store;
};

TEST_F(NbdTest, ServesEachRpAsTheImageOfThatRp)
{
    CStoreBuilder builder(m_Store, kVm);
    ASSERT_NO_FATAL_FAILURE(BuildStore(&builder));
    const std::vector<uint64_t> rps = builder.Rps();
    std::vector<std::vector<uint8_t>> systemImages;
    for (uint64_t rp : rps)
        systemImages.push_back(builder.Image(kSystemDisk, rp));
    const std::vector<uint8_t> dataImage = builder.Image(kDataDisk, rps[3]);
    std::vector<uint8_t> bareImage = builder.Image(kBareDisk, rps[3]);
    ASSERT_TRUE(builder.Finish());
    // The bare disk has no recorded size: it is served as far as its data
    // reaches, in whole MiB.
    bareImage.resize(3u << 20, 0);

    for (size_t i = 0; i < rps.size(); ++i) {
        SCOPED_TRACE("RP " + std::to_string(rps[i]));
        std::unique_ptr<CNbdServer> server = Serve({"disk=system.img", "rp=" + std::to_string(rps[i])});
        ASSERT_TRUE(server->Running());
        EXPECT_EQ(Size(*server), systemImages[i].size());
        const std::vector<uint8_t> copy = Copy(*server);
        EXPECT_EQ(Sha256(copy), Sha256(systemImages[i]));
        EXPECT_TRUE(copy == systemImages[i]);
        EXPECT_EQ(server->Stop(), 0) << server->Log();
    }

    // By id in lower case, by name, with size= and without a recorded size;
    // with the allocation map and without it (every byte read).
    struct SCase {
        std::vector<std::string> Params;
        std::vector<std::string> CopyOptions;
        std::vector<uint8_t> Expected;
    } cases[] = {
        {{"disk=da7a0000-aaaa-4bbb-8ccc-ddddeeeeffff", "rp=" + std::to_string(rps[3])}, {}, dataImage},
        {{"disk=data.img", "rp=" + std::to_string(rps[3])}, {"--no-extents", "--connections=1"}, dataImage},
        {{"disk=" + std::string(kBareDisk), "rp=" + std::to_string(rps[3])}, {}, bareImage},
        {{"disk=system.img", "rp=" + std::to_string(rps[1]), "size=4M"},
         {"--no-extents"},
         std::vector<uint8_t>(systemImages[1].begin(), systemImages[1].begin() + (4u << 20))},
        {{"disk=system.img", "rp=" + std::to_string(rps[3]), "size=12M"},
         {},
         [&] {
             std::vector<uint8_t> grown = systemImages[3];
             grown.resize(12u << 20, 0);
             return grown;
         }()},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.Params[0] + " " + c.Params[1]);
        std::unique_ptr<CNbdServer> server = Serve(c.Params);
        ASSERT_TRUE(server->Running());
        EXPECT_EQ(Size(*server), c.Expected.size());
        EXPECT_TRUE(Copy(*server, c.CopyOptions) == c.Expected);
        EXPECT_EQ(server->Stop(), 0) << server->Log();
    }
}

// Requests that do not start or end on a sector (the offset filter shifts
// every request by 100 bytes) and the allocation map that nbdinfo shows.
TEST_F(NbdTest, ServesUnalignedRequestsAndMapsHoles)
{
    CStoreBuilder builder(m_Store, kVm);
    ASSERT_NO_FATAL_FAILURE(BuildStore(&builder));
    const uint64_t rp = builder.Rps()[1];
    const std::vector<uint8_t> image = builder.Image(kSystemDisk, rp);
    ASSERT_TRUE(builder.Finish());

    const uint64_t shift = 100;
    const uint64_t range = (5ull << 20) + 333;
    std::unique_ptr<CNbdServer> server = Serve(
        {"disk=system.img", "rp=" + std::to_string(rp), "offset=" + std::to_string(shift),
         "range=" + std::to_string(range)},
        {"offset"});
    ASSERT_TRUE(server->Running());
    const std::vector<uint8_t> expected(image.begin() + shift, image.begin() + shift + range);
    EXPECT_TRUE(Copy(*server, {"--no-extents", "--request-size=65536"}) == expected);
    EXPECT_TRUE(Copy(*server, {"--request-size=4096", "--connections=2"}) == expected);
    EXPECT_EQ(server->Stop(), 0) << server->Log();

    // The map: data where some RP up to this one wrote, holes elsewhere.
    server = Serve({"disk=system.img", "rp=" + std::to_string(rp)});
    ASSERT_TRUE(server->Running());
    SProgramResult map = RunProgram({"nbdinfo", "--map", server->Uri()});
    ASSERT_EQ(map.ExitCode, 0) << map.Err;
    // "offset length type description" per line.
    uint64_t dataBytes = 0;
    uint64_t holeBytes = 0;
    std::istringstream lines(map.Out);
    uint64_t offset = 0, length = 0;
    int type = 0;
    std::string description;
    while (lines >> offset >> length >> type && std::getline(lines, description)) {
        if (type == 0)
            dataBytes += length;
        else
            holeBytes += length;
        if (type != 0) {
            const bool zeros = std::all_of(image.begin() + offset, image.begin() + offset + length,
                                           [](uint8_t b) { return b == 0; });
            EXPECT_TRUE(zeros) << "hole at " << offset;
        }
    }
    EXPECT_EQ(dataBytes + holeBytes, image.size());
    EXPECT_GT(dataBytes, 0u);
    EXPECT_GT(holeBytes, 0u);
    EXPECT_EQ(server->Stop(), 0) << server->Log();
}

TEST_F(NbdTest, RefusesWrites)
{
    CStoreBuilder builder(m_Store, kVm);
    ASSERT_NO_FATAL_FAILURE(BuildStore(&builder));
    const uint64_t rp = builder.Rps()[0];
    const std::vector<uint8_t> image = builder.Image(kSystemDisk, rp);
    ASSERT_TRUE(builder.Finish());

    std::unique_ptr<CNbdServer> server = Serve({"disk=system.img", "rp=" + std::to_string(rp)});
    ASSERT_TRUE(server->Running());
    SProgramResult canWrite = RunProgram({"nbdinfo", "--can", "write", server->Uri()});
    EXPECT_NE(canWrite.ExitCode, 0) << canWrite.Out;
    const std::string source = m_pDir->File("source.img");
    ASSERT_TRUE(WriteBytes(source, Pattern(image.size(), 9)));
    SProgramResult write = RunProgram({"nbdcopy", source, server->Uri()});
    EXPECT_NE(write.ExitCode, 0);
    EXPECT_TRUE(Copy(*server) == image);
    EXPECT_EQ(server->Stop(), 0) << server->Log();
}

// The server starts; the connection fails with a message naming what is
// missing, and the server goes on serving.
TEST_F(NbdTest, FailsTheConnectionForAMissingVmDiskOrRp)
{
    CStoreBuilder builder(m_Store, kVm);
    ASSERT_NO_FATAL_FAILURE(BuildStore(&builder));
    ASSERT_TRUE(builder.Finish());

    struct SCase {
        std::string Vm;
        std::vector<std::string> Params;
        std::string Message;
    } cases[] = {
        {"NO-SUCH-VM", {"disk=system.img", "rp=5"}, "no VM 'NO-SUCH-VM' in the store at"},
        {kVm, {"disk=swap.img", "rp=5"}, "no disk 'swap.img' in VM '" + std::string(kVm) + "'"},
        {kVm, {"disk=system.img", "rp=4"}, "no RP with sequence number 4 in VM"},
        {kVm, {"disk=system.img", "rp=99999"}, "no RP with sequence number 99999 in VM"},
        // The bare disk had no data and no recorded size as of the first RP.
        {kVm, {"disk=" + std::string(kBareDisk), "rp=5"}, "give size=BYTES"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.Message);
        std::unique_ptr<CNbdServer> server = Serve(c.Params, {}, c.Vm);
        ASSERT_TRUE(server->Running());
        for (int attempt = 0; attempt < 2; ++attempt) {
            SProgramResult info = RunProgram({"nbdinfo", "--size", server->Uri()});
            EXPECT_NE(info.ExitCode, 0) << info.Out;
        }
        EXPECT_NE(server->Log().find(c.Message), std::string::npos) << server->Log();
        EXPECT_EQ(server->Stop(), 0) << server->Log();
    }
}

// Missing parameters and a store directory that is not there stop the
// server before it serves; no store is created.
TEST_F(NbdTest, RefusesToStartWithoutItsParametersOrStore)
{
    struct SCase {
        std::vector<std::string> Params;
        std::string Message;
    } cases[] = {
        {{"store=" + m_pDir->File("nowhere"), "vm=x", "disk=d", "rp=1"}, "no store directory at"},
        {{"store=" + m_pDir->Path(), "vm=x", "disk=d"}, "rp=SEQ is required"},
        {{"store=" + m_pDir->Path(), "disk=d", "rp=1"}, "vm=VM is required"},
        {{"store=" + m_pDir->Path(), "vm=x", "disk=d", "rp=0"}, "0 is no RP's sequence number"},
        {{"store=" + m_pDir->Path(), "vm=x", "disk=d", "rp=1", "colour=blue"}, "unknown parameter 'colour'"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.Message);
        CNbdServer server;
        CNbdServer::SArgs args;
        args.Dir = m_pDir->Path();
        args.Plugin = kPlugin;
        args.Params = c.Params;
        std::string error;
        EXPECT_FALSE(server.Start(args, &error));
        EXPECT_NE(error.find(c.Message), std::string::npos) << error;
    }
    EXPECT_FALSE(std::filesystem::exists(m_pDir->File("nowhere")));
}

TEST_F(NbdTest, ServedExt4ImagePassesFsck)
{
    const std::string mkfs = FindProgram("mkfs.ext4");
    const std::string fsck = FindProgram("e2fsck");
    ASSERT_FALSE(mkfs.empty() || fsck.empty()) << "mkfs.ext4 or e2fsck is not installed (Debian: e2fsprogs)";

    // Two states of one file system: files added, one rewritten, one removed.
    const uint64_t size = 48ull << 20;
    std::vector<std::vector<uint8_t>> images;
    for (int state = 0; state < 2; ++state) {
        const std::string root = m_pDir->File("root" + std::to_string(state));
        std::filesystem::create_directories(root + "/etc");
        std::filesystem::create_directories(root + "/var/lib");
        ASSERT_TRUE(WriteBytes(root + "/etc/hostname", {'w', 'e', 'b', '0', '1', '\n'}));
        ASSERT_TRUE(WriteBytes(root + "/var/lib/blob", Pattern((3u << 20) + 777, 20 + state)));
        if (state == 0)
            ASSERT_TRUE(WriteBytes(root + "/var/lib/old", Pattern(200000, 30)));
        else
            ASSERT_TRUE(WriteBytes(root + "/var/lib/new", Pattern(5u << 20, 31)));
        const std::string image = m_pDir->File("fs" + std::to_string(state) + ".img");
        SProgramResult made = RunProgram({mkfs, "-q", "-F", "-b", "4096", "-E", "root_owner=0:0", "-U",
                                          "7f8e9d0c-1b2a-4c3d-8e4f-506172839405", "-d", root, image,
                                          std::to_string(size / 1024) + "k"},
                                         {"E2FSPROGS_FAKE_TIME=1700000000"});
        ASSERT_EQ(made.ExitCode, 0) << made.Err;
        images.push_back(ReadBytes(image));
        ASSERT_EQ(images.back().size(), size);
    }

    CStoreBuilder builder(m_Store, kVm);
    ASSERT_TRUE(builder.Ok());
    builder.AddDisk(kSystemDisk, "root.img", size);
    builder.WriteImage(kSystemDisk, images[0]);
    const uint64_t first = builder.Cut(1700000000);
    builder.WriteImage(kSystemDisk, images[1]);
    const uint64_t second = builder.Cut(1700000900);
    ASSERT_TRUE(builder.Finish());

    const uint64_t rps[] = {first, second};
    for (int state = 0; state < 2; ++state) {
        SCOPED_TRACE("RP " + std::to_string(rps[state]));
        std::unique_ptr<CNbdServer> server = Serve({"disk=root.img", "rp=" + std::to_string(rps[state])});
        ASSERT_TRUE(server->Running());
        const std::vector<uint8_t> copy = Copy(*server);
        EXPECT_EQ(Sha256(copy), Sha256(images[state]));
        const std::string copied = m_pDir->File("copy.img");
        SProgramResult checked = RunProgram({fsck, "-fn", copied});
        EXPECT_EQ(checked.ExitCode, 0) << checked.Out << checked.Err;
        EXPECT_EQ(server->Stop(), 0) << server->Log();
    }
}

#ifdef RPSTORE_TOOL_PATH
// The store made by `rpstore protect` from three states of an image file:
// each RP served has the sha256 that `rpstore export` prints for it, and
// `rpstore serve` serves the same bytes.
TEST_F(NbdTest, ServedImageOfEachRpHasTheSha256OfItsExport)
{
    const std::string tool = RPSTORE_TOOL_PATH;
    const std::vector<std::string> env = {"RPSTORE_LOG_FILE=" + m_pDir->File("library.log")};
    std::vector<uint8_t> image = Pattern((5u << 20) + 4096, 40);
    std::vector<std::string> imageShas;
    std::vector<uint64_t> rps;
    for (int state = 0; state < 3; ++state) {
        if (state == 1)
            std::fill(image.begin() + (1u << 20), image.begin() + (2u << 20), 0x5A);
        if (state == 2) {
            image.resize((7u << 20) + 512, 0);
            std::fill(image.begin() + (6u << 20), image.begin() + (6u << 20) + 12345, 0xC3);
        }
        const std::string dir = m_pDir->File("v" + std::to_string(state));
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(WriteBytes(dir + "/disk.img", image));
        imageShas.push_back(Sha256OfFile(dir + "/disk.img"));
        SProgramResult protect = RunProgram({tool, "protect", "--store", m_Store, "--vm", "web01", "--time",
                                             std::to_string(1700000000 + 900 * state), dir + "/disk.img"},
                                            env);
        ASSERT_EQ(protect.ExitCode, 0) << protect.Err;
        uint64_t rp = 0;
        ASSERT_EQ(std::sscanf(protect.Out.c_str(), "RP %" SCNu64, &rp), 1) << protect.Out;
        rps.push_back(rp);
    }

    for (size_t i = 0; i < rps.size(); ++i) {
        SCOPED_TRACE("RP " + std::to_string(rps[i]));
        const std::string exported = m_pDir->File("export.img");
        SProgramResult exportRun = RunProgram({tool, "export", "--store", m_Store, "--vm", "web01", "--rp",
                                               std::to_string(rps[i]), "--disk", "disk.img", "-o", exported,
                                               "--force"},
                                              env);
        ASSERT_EQ(exportRun.ExitCode, 0) << exportRun.Err;
        const size_t shaAt = exportRun.Out.rfind('\n', exportRun.Out.size() - 2);
        const std::string exportSha = exportRun.Out.substr(shaAt == std::string::npos ? 0 : shaAt + 1, 64);
        EXPECT_EQ(exportSha, imageShas[i]);

        std::unique_ptr<CNbdServer> server = Serve({"disk=disk.img", "rp=" + std::to_string(rps[i])}, {}, "web01");
        ASSERT_TRUE(server->Running());
        Copy(*server);
        EXPECT_EQ(Sha256OfFile(m_pDir->File("copy.img")), exportSha);
        EXPECT_EQ(server->Stop(), 0) << server->Log();
    }

    // rpstore serve checks what it is given and becomes the server.
    CNbdServer served;
    std::string error;
    ASSERT_TRUE(served.StartCommand({tool, "serve", "--store", m_Store, "--vm", "web01", "--rp",
                                     std::to_string(rps[1]), "--disk", "disk.img", "--socket",
                                     m_pDir->File("nbd.sock"), "--", "-P", m_pDir->File("nbd.pid")},
                                    m_pDir->Path(),
                                    {"RPSTORE_NBDKIT_PLUGIN=" + std::string(kPlugin),
                                     "RPSTORE_LOG_FILE=" + m_pDir->File("library.log")},
                                    &error))
        << error;
    Copy(served);
    EXPECT_EQ(Sha256OfFile(m_pDir->File("copy.img")), imageShas[1]);
    EXPECT_EQ(served.Stop(), 0) << served.Log();

    SProgramResult missing = RunProgram({tool, "serve", "--store", m_Store, "--vm", "web01", "--rp", "999",
                                         "--disk", "disk.img", "--socket", m_pDir->File("nbd.sock")},
                                        {"RPSTORE_NBDKIT_PLUGIN=" + std::string(kPlugin)});
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_NE(missing.Err.find("--rp: no RP with sequence number 999"), std::string::npos) << missing.Err;
    SProgramResult noSocket = RunProgram({tool, "serve", "--store", m_Store, "--vm", "web01", "--rp",
                                          std::to_string(rps[1]), "--disk", "disk.img"});
    EXPECT_EQ(noSocket.ExitCode, 2) << noSocket.Err;

    // A plugin nbdkit cannot load, or no nbdkit at all, fails before the
    // command says it serves anything.
    const std::string serveArgs[] = {"--store", m_Store, "--vm", "web01", "--rp", std::to_string(rps[1]),
                                     "--disk", "disk.img", "--socket", m_pDir->File("nbd.sock")};
    struct {
        std::vector<std::string> Extra;
        std::string Said;
    } const refusals[] = {
        {{"--plugin", m_pDir->File("no-such-plugin.so")}, "nbdkit cannot load the rpstore plugin"},
        {{"--plugin", std::string(kPlugin), "--nbdkit", m_pDir->File("no-nbdkit")}, "cannot run"},
    };
    for (const auto& refusal : refusals) {
        std::vector<std::string> args = {tool, "serve"};
        args.insert(args.end(), std::begin(serveArgs), std::end(serveArgs));
        args.insert(args.end(), refusal.Extra.begin(), refusal.Extra.end());
        SProgramResult refused = RunProgram(args);
        EXPECT_EQ(refused.ExitCode, 1) << refused.Err;
        EXPECT_NE(refused.Err.find(refusal.Said), std::string::npos) << refused.Err;
        EXPECT_EQ(refused.Out.find("serving"), std::string::npos) << refused.Out;
    }
}
#endif

// A writer in the server process rewrites the served disk and cuts RPs
// while a connection reads an older RP: the connection reads that RP's
// image all the same, and the writer's RPs are there afterwards.
TEST_F(NbdTest, ConcurrentWriterAndRpCutDoNotChangeWhatTheConnectionReads)
{
    CStoreBuilder builder(m_Store, kVm);
    ASSERT_NO_FATAL_FAILURE(BuildStore(&builder));
    const uint64_t rp = builder.Rps()[2];
    const std::vector<uint8_t> image = builder.Image(kSystemDisk, rp);
    const uint64_t newest = builder.Rps().back();
    ASSERT_TRUE(builder.Finish());

    const uint64_t rounds = 3;
    const std::string status = m_pDir->File("writer.status");
    std::unique_ptr<CNbdServer> server =
        Serve({"disk=system.img", "rp=" + std::to_string(rp), "writer-disk=" + std::string(kSystemDisk),
               "writer-size=" + std::to_string(image.size() / 512 * 512), "writer-rounds=" + std::to_string(rounds),
               "writer-status=" + status},
              {kWriterFilter});
    ASSERT_TRUE(server->Running());
    // One connection: its first read waits for the writer's first RP, the
    // rest run beside the later rounds.
    const std::vector<uint8_t> copy = Copy(*server, {"--connections=1", "--requests=8", "--request-size=262144"});
    EXPECT_EQ(Sha256(copy), Sha256(image));
    EXPECT_TRUE(copy == image);
    EXPECT_EQ(server->Stop(), 0) << server->Log();

    // The writer's rounds were committed as RPs after the served one.
    const std::string report = ReadFile(status);
    uint64_t firstRp = 0, lastRp = 0, doneRounds = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "rounds %" SCNu64 " first %" SCNu64 " last %" SCNu64, &doneRounds,
                          &firstRp, &lastRp),
              3)
        << report;
    EXPECT_EQ(doneRounds, rounds);
    EXPECT_GT(firstRp, newest);
    EXPECT_GT(lastRp, firstRp);

    // The newest RP holds the last round's bytes; the served RP is unchanged.
    CStoreBuilder reopened(m_Store, kVm);
    ASSERT_TRUE(reopened.Ok());
    std::list<CVmRpStore::RP> list;
    ASSERT_TRUE(reopened.Vm()->GetRpList(&list).Ok());
    EXPECT_EQ(list.size(), 4 + rounds);
    std::vector<uint8_t> data(1u << 20);
    CVmRpStore::CReader reader(reopened.Vm());
    ASSERT_TRUE(reopened.Vm()->Read(lastRp, 0, kSystemDisk, 0, data.data(), static_cast<uint32_t>(data.size())).Ok());
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [&](uint8_t b) { return b == 0x80 + rounds; }));
    std::fill(data.begin(), data.end(), 0);
    ASSERT_TRUE(reopened.Vm()->Read(rp, 0, kSystemDisk, 0, data.data(), static_cast<uint32_t>(data.size())).Ok());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin()));
}

// The server's view of the VM store while a replication service in another
// process goes on with it: the RP served reads as it was committed after
// the service pruned it away (its journal file gone from the store) and
// while the service ingests and cuts more RPs; an RP committed after the
// view opened is found by refreshing the view once.
TEST_F(NbdTest, ServesAnRpTheWriterProcessPrunesAwayAndOneNewerThanItsView)
{
    const uint64_t size = 4ull << 20;
    CWriterProcess writer(m_Store, kVm, kSystemDisk, size, m_pDir->Path());
    const uint64_t first = writer.Round();
    ASSERT_NE(first, 0u) << ReadFile(m_pDir->File("writer.log"));
    const std::string image = writer.SaveImage(first);
    ASSERT_FALSE(image.empty());
    const std::string imageSha = Sha256OfFile(image);

    std::unique_ptr<CNbdServer> server = Serve({"disk=system.img", "rp=" + std::to_string(first)});
    ASSERT_TRUE(server->Running());
    // The first connection opens the server's view of the store.
    EXPECT_EQ(Size(*server), size);
    // The service cuts more RPs and prunes the served one away with the
    // next three; the journal file that held it goes with them.
    uint64_t pruned = 0;
    for (int round = 0; round < 4; ++round)
        pruned = writer.Round();
    ASSERT_NE(pruned, 0u);
    ASSERT_NE(writer.Round(), 0u);  // pruning keeps the newest RP
    ASSERT_TRUE(writer.Prune(pruned));
    ASSERT_FALSE(writer.HasRp(first));
    ASSERT_FALSE(std::filesystem::exists(m_Store + "/" + kVm + "/Level_00/Journal.1"))
        << "the prune left the served RP's journal file";
    // The copy runs while the service ingests and cuts on.
    writer.QueueRounds(12);
    Copy(*server);
    EXPECT_EQ(Sha256OfFile(m_pDir->File("copy.img")), imageSha);
    EXPECT_NE(writer.WaitRounds(), 0u);
    EXPECT_EQ(server->Stop(), 0) << server->Log();

    // A server on the RP the service cuts next: its first connection opens
    // a view without it and fails; once the RP is cut the next connection
    // refreshes the view and is served.
    const uint64_t next = writer.NextRp();
    ASSERT_NE(next, 0u);
    server = Serve({"disk=system.img", "rp=" + std::to_string(next)});
    ASSERT_TRUE(server->Running());
    SProgramResult early = RunProgram({"nbdinfo", "--size", server->Uri()});
    EXPECT_NE(early.ExitCode, 0) << early.Out;
    EXPECT_NE(server->Log().find("no RP with sequence number " + std::to_string(next)), std::string::npos)
        << server->Log();
    ASSERT_EQ(writer.Round(), next);
    const std::string nextImage = writer.SaveImage(next);
    ASSERT_FALSE(nextImage.empty());
    writer.QueueRounds(12);
    Copy(*server);
    EXPECT_EQ(Sha256OfFile(m_pDir->File("copy.img")), Sha256OfFile(nextImage));
    EXPECT_NE(writer.WaitRounds(), 0u);
    EXPECT_EQ(server->Stop(), 0) << server->Log();
    EXPECT_TRUE(writer.Stop()) << ReadFile(m_pDir->File("writer.log"));
}

#ifdef RPSTORE_TOOL_PATH
// rpstore serve beside a replication service in another process: the RP
// served is merged away by the service and reads as it was committed while
// the service ingests and cuts more RPs.
TEST_F(NbdTest, RpstoreServeServesAnRpTheWriterProcessMergesAway)
{
    const uint64_t size = 4ull << 20;
    CWriterProcess writer(m_Store, kVm, kSystemDisk, size, m_pDir->Path());
    const uint64_t first = writer.Round();
    ASSERT_NE(first, 0u) << ReadFile(m_pDir->File("writer.log"));
    writer.QueueRounds(6);
    ASSERT_NE(writer.WaitRounds(), 0u);
    const std::string image = writer.SaveImage(first);
    ASSERT_FALSE(image.empty());

    CNbdServer served;
    std::string error;
    ASSERT_TRUE(served.StartCommand({RPSTORE_TOOL_PATH, "serve", "--store", m_Store, "--vm", kVm, "--rp",
                                     std::to_string(first), "--disk", "system.img", "--socket",
                                     m_pDir->File("nbd.sock"), "--", "-P", m_pDir->File("nbd.pid")},
                                    m_pDir->Path(),
                                    {"RPSTORE_NBDKIT_PLUGIN=" + std::string(kPlugin),
                                     "RPSTORE_LOG_FILE=" + m_pDir->File("library.log")},
                                    &error))
        << error;
    EXPECT_EQ(Size(served), size);
    ASSERT_TRUE(writer.Merge()) << ReadFile(m_pDir->File("writer.log"));
    ASSERT_FALSE(writer.HasRp(first));
    ASSERT_FALSE(std::filesystem::exists(m_Store + "/" + kVm + "/Level_00/Journal.1"))
        << "the merge left the served RP's journal file";
    writer.QueueRounds(12);
    Copy(served);
    EXPECT_EQ(Sha256OfFile(m_pDir->File("copy.img")), Sha256OfFile(image));
    EXPECT_NE(writer.WaitRounds(), 0u);
    EXPECT_EQ(served.Stop(), 0) << served.Log();
    EXPECT_TRUE(writer.Stop()) << ReadFile(m_pDir->File("writer.log"));
}
#endif

}  // namespace
