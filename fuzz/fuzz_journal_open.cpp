// Opening and recovering a journal directory built from the input: journal
// files with names, ids, headers and entries chosen by the input, spread over
// one to three level directories.
//
// Properties checked: a failed open leaves the journal without files; a
// successful one leaves exactly the files it knows on disk, a recovered
// newest file ends just behind the end marker it reports and reads back
// entry by entry up to its end, and the journal takes new entries that read
// back byte-exact after a clean close and reopen.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ZOZ/RpStore/Journal.h"

using rpsfuzz::EntryBytes;
using rpsfuzz::FileHeaderBytes;

namespace {

const uint64_t kFirstIds[] = {1, 2, 7, 4294967294ull, 4294967295ull, 4294967296ull, 18446744073709551613ull};
const char* const kOddNames[] = {"Journal.", "Journal.0", "Journal.01", "Journal.x", "Journal.1.bak",
                                 "Journal.18446744073709551616", "Journal.-1", "Journal. 3"};

// A journal that lives as long as the process, so that the process-wide
// flush pool is made once and not for every input.
CJournal* g_pKeeper = nullptr;

std::unique_ptr<CJournal> MakeJournal(const std::vector<std::string>& dirs)
{
    std::unique_ptr<CJournal> journal(new CJournal());
    CJournal::InitArgs args;
    args.Dirs = dirs;
    journal->Initialize(args);  // always succeeds
    return journal;
}

std::string Describe(const CStatus& status) { return status.ToStr(); }

// Reads the entry at pos whole.
CStatus ReadWhole(CJournal& journal, const CJournalPosition& pos, uint32_t* type, std::string* payload)
{
    uint32_t length = 0;
    CStatus status = journal.Read(pos, type, &length, nullptr, 0);
    if (!status.Ok() && status.GetCode() != RPS_BUFFER_TOO_SMALL)
        return status;
    payload->assign(length, '\0');
    CJournal::IoVec range = {&(*payload)[0], length};
    return journal.Read(pos, type, &length, length ? &range : nullptr, length ? 1 : 0);
}

// The names matching "Journal.*" in the directories.
std::multiset<std::string> NamesOnDisk(const std::vector<std::string>& dirs)
{
    std::multiset<std::string> names;
    for (const std::string& dir : dirs)
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("Journal.", 0) == 0)
                names.insert(name);
        }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    rpsfuzz::Initialize("journal_open");
    std::string dir = rpsfuzz::ScratchDir() + "/keeper";
    std::filesystem::create_directories(dir);
    g_pKeeper = MakeJournal({dir}).release();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string& root = rpsfuzz::NewCaseDir();

    std::vector<std::string> dirs;
    const uint32_t dirCount = input.ConsumeIntegralInRange<uint32_t>(1, 3);
    for (uint32_t i = 0; i < dirCount; ++i) {
        dirs.push_back(root + "/Level_00_" + std::to_string(i));
        std::filesystem::create_directories(dirs.back());
    }

    // The files, oldest first.
    uint64_t id = kFirstIds[input.ConsumeIntegralInRange<size_t>(0, sizeof(kFirstIds) / sizeof(kFirstIds[0]) - 1)];
    const uint32_t fileCount = input.ConsumeIntegralInRange<uint32_t>(0, 5);
    for (uint32_t i = 0; i < fileCount; ++i) {
        const uint8_t naming = input.ConsumeIntegral<uint8_t>();
        std::string name;
        if (naming < 8) {
            name = kOddNames[naming];
        } else {
            if (naming < 16)
                ++id;  // a gap
            else if (naming < 24 && i > 0)
                --id;  // the same id again
            name = CJournal::GetFileName(id);
        }
        const std::string& dir = dirs[input.ConsumeIntegralInRange<uint32_t>(0, dirCount - 1)];

        std::string bytes;
        const uint8_t shape = input.ConsumeIntegral<uint8_t>();
        if (shape < 24) {
            bytes = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, 200));
        } else {
            bytes = FileHeaderBytes(shape < 32 ? id + 1 : id);
            if (shape >= 32 && shape < 40)
                bytes[input.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] ^= 0x20;
            if (shape >= 40 && shape < 48)
                bytes.resize(input.ConsumeIntegralInRange<size_t>(0, bytes.size()));
            rpsfuzz::AppendEntries(input, &bytes, 12);
            // Older files normally end with their end marker, the newest one
            // when it was closed cleanly.
            if (input.ConsumeBool())
                bytes += EntryBytes(JE_FILE_END, std::string());
        }
        rpsfuzz::WriteFile(dir + "/" + name, bytes);
        ++id;
    }

    std::unique_ptr<CJournal> journal = MakeJournal(dirs);
    CStatus status = journal->Open();
    if (!status.Ok()) {
        FUZZ_CHECK(journal->GetFirstFileId() == CJournal::NO_FILE_ID &&
                       journal->GetFilePath(CJournal::NO_FILE_ID).empty(),
                   "files left after " + Describe(status));
        FUZZ_CHECK(!journal->GetCurPos().IsValid(), "current file left after " + Describe(status));
        return 0;
    }

    const uint64_t first = journal->GetFirstFileId();
    const uint64_t last = journal->GetLastFileId();
    // NO_FILE_ID is also an id a file may have.
    FUZZ_CHECK(!journal->GetFilePath(first).empty() && first <= last, "open succeeded without files");
    std::multiset<std::string> expected;
    for (uint64_t file = first; file - first <= last - first; ++file) {
        expected.insert(CJournal::GetFileName(file));
        if (file == last)
            break;  // the last id may be the largest one
    }
    FUZZ_CHECK(NamesOnDisk(dirs) == expected, "the files on disk are not the journal's files");

    const CJournalPosition cur = journal->GetCurPos();
    FUZZ_CHECK(cur.Id == last && cur.Offset >= CJournal::FILE_HEADER_SIZE, "current position outside the newest file");

    const CJournalPosition endPos = journal->GetLastEndRpPos();
    if (endPos.IsValid()) {
        // Recovered: the newest file ends just behind the reported end marker
        // and every entry up to there has a sound header.
        FUZZ_CHECK(endPos.Id == last && endPos.Offset + 32 + sizeof(CJournal::EndRp) == cur.Offset,
                   "recovery did not cut behind its end marker");
        uint32_t type = 0;
        std::string payload;
        status = ReadWhole(*journal, endPos, &type, &payload);
        FUZZ_CHECK(status.Ok() && type == JE_END_RP && payload.size() == sizeof(CJournal::EndRp),
                   "end marker unreadable: " + Describe(status));
        CJournal::EndRp marker = journal->GetLastEndRp();
        marker.HostToNetwork();
        FUZZ_CHECK(std::memcmp(&marker, payload.data(), sizeof(marker)) == 0, "reported end marker differs");
        CJournalPosition pos(last, CJournal::FILE_HEADER_SIZE);
        uint32_t steps = 0;
        while (pos < cur) {
            uint32_t length = 0;
            status = journal->Read(pos, &type, &length, nullptr, 0);
            FUZZ_CHECK(status.Ok() || status.GetCode() == RPS_BUFFER_TOO_SMALL, "recovered entry unreadable: " +
                                                                                    Describe(status));
            pos = journal->IncJrnlPos(pos, length);
            FUZZ_CHECK(++steps < 100000, "walk does not end");
        }
        FUZZ_CHECK(pos == cur, "recovered entries do not end at the current position");
    }

    // The journal goes on: new entries land at the current position and
    // survive a clean close and reopen.
    const std::string begin = std::string(40, '\0');
    const std::string cluster(1000, 'c');
    const std::string end = rpsfuzz::EndRpPayload(9, 1000, false);
    const std::string* payloads[] = {&begin, &cluster, &end};
    const uint32_t types[] = {JE_BEGIN_RP, JE_CLUSTER_DATA, JE_END_RP};
    CJournalPosition written[3];
    for (int i = 0; i < 3; ++i) {
        CJournal::IoVec range = {const_cast<char*>(payloads[i]->data()), static_cast<uint32_t>(payloads[i]->size())};
        status = journal->Write(types[i], &range, 1, &written[i]);
        FUZZ_CHECK(status.Ok(), "append after open failed: " + Describe(status));
    }
    FUZZ_CHECK(written[0] == cur, "first append not at the current position");
    status = journal->Flush();
    FUZZ_CHECK(status.Ok(), "flush failed: " + Describe(status));
    status = journal->Close();
    FUZZ_CHECK(status.Ok(), "close failed: " + Describe(status));

    std::unique_ptr<CJournal> reopened = MakeJournal(dirs);
    status = reopened->Open();
    FUZZ_CHECK(status.Ok(), "reopen after a clean close failed: " + Describe(status));
    FUZZ_CHECK(!reopened->GetLastEndRpPos().IsValid(), "a cleanly closed journal was recovered");
    FUZZ_CHECK(reopened->GetFirstFileId() == first && reopened->GetLastFileId() == last, "files changed on reopen");
    for (int i = 0; i < 3; ++i) {
        uint32_t type = 0;
        std::string payload;
        status = ReadWhole(*reopened, written[i], &type, &payload);
        FUZZ_CHECK(status.Ok() && type == types[i] && payload == *payloads[i],
                   "appended entry lost: " + Describe(status));
    }
    FUZZ_CHECK(reopened->GetCurPos() == reopened->IncJrnlPos(written[2], sizeof(CJournal::EndRp)),
               "reopened journal does not end behind its last entry");
    status = reopened->Close();
    FUZZ_CHECK(status.Ok(), "second close failed: " + Describe(status));
    return 0;
}
