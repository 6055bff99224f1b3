// Reading entries of a journal whose files hold entries chosen by the input:
// walks with Read and IncJrnlPos from the first entry, and reads at positions
// and into buffer lists chosen by the input.
//
// Every answer is compared with a reference reading of the files' bytes as
// they lie on disk after the open: the status (RPS_NOT_FOUND, RPS_NO_MORE,
// RPS_CORRUPT, RPS_BUFFER_TOO_SMALL or success), the kind and length, the
// payload in the caller's buffers (and nothing written beyond the part each
// buffer takes), and the position IncJrnlPos steps to.
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/RpStore/Journal.h"

namespace {

const uint8_t kUntouched = 0xAB;

CJournal* g_pKeeper = nullptr;  // keeps the process-wide flush pool alive

std::unique_ptr<CJournal> MakeJournal(const std::vector<std::string>& dirs)
{
    std::unique_ptr<CJournal> journal(new CJournal());
    CJournal::InitArgs args;
    args.Dirs = dirs;
    journal->Initialize(args);  // always succeeds
    return journal;
}

uint32_t Be32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return kxhtonl(value);
}

// The journal's files as they lie on disk, with the length the journal takes
// each to have.
struct Model {
    std::map<uint64_t, std::string> Bytes;
    std::map<uint64_t, uint32_t> Size;
    uint64_t Last = 0;
};

struct Expected {
    uint32_t Code = RPS_OK;
    uint32_t Type = 0;
    uint32_t Length = 0;
    bool Reported = false;  // kind and length are given
};

// What a read of the entry at pos with buffers of the given lengths must
// answer; fills the expected buffer contents on success.
Expected ReferenceRead(const Model& model, const CJournalPosition& pos, const std::vector<uint32_t>& lengths,
                       std::vector<std::string>* pBuffers)
{
    Expected result;
    auto file = model.Bytes.find(pos.Id);
    if (file == model.Bytes.end()) {
        result.Code = RPS_NOT_FOUND;
        return result;
    }
    const std::string& bytes = file->second;
    const uint64_t size = model.Size.at(pos.Id);
    if (static_cast<uint64_t>(pos.Offset) + 32 > size) {
        result.Code = RPS_NO_MORE;
        return result;
    }
    std::string header = bytes.substr(pos.Offset, 32);
    // Kind 0 is never written: a zeroed header passes its checksum.
    if (CJournal::Checksum(0, header.data(), 24) != Be32(header, 24) || Be32(header, 0) == 0) {
        result.Code = RPS_CORRUPT;
        return result;
    }
    result.Reported = true;
    result.Type = Be32(header, 0);
    result.Length = Be32(header, 4);
    uint64_t room = 0;
    for (uint32_t length : lengths)
        room += length;
    if (room < result.Length) {
        result.Code = RPS_BUFFER_TOO_SMALL;
        return result;
    }
    if (static_cast<uint64_t>(pos.Offset) + 32 + result.Length > size) {
        result.Code = RPS_NO_MORE;
        return result;
    }
    std::string payload = bytes.substr(pos.Offset + 32, result.Length);
    if (result.Length > 0 && CJournal::Checksum(0, payload.data(), payload.size()) != Be32(header, 20)) {
        result.Code = RPS_CORRUPT;
        return result;
    }
    size_t taken = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::string& buffer = (*pBuffers)[i];
        size_t piece = std::min<size_t>(lengths[i], payload.size() - taken);
        buffer.replace(0, piece, payload, taken, piece);
        taken += piece;
    }
    return result;
}

CJournalPosition ReferenceNext(const Model& model, const CJournalPosition& pos, uint32_t length)
{
    uint64_t next = static_cast<uint64_t>(pos.Offset) + 32 + length;
    auto size = model.Size.find(pos.Id);
    if (size != model.Size.end() && pos.Id != model.Last && next >= size->second)
        return CJournalPosition(pos.Id + 1, CJournal::FILE_HEADER_SIZE);
    return CJournalPosition(pos.Id, static_cast<uint32_t>(next));
}

std::string Where(const CJournalPosition& pos)
{
    return "[" + std::to_string(pos.Id) + " - " + std::to_string(pos.Offset) + "]";
}

// Reads at pos with the buffers and compares with the reference; the status
// code of the read is returned and its kind and length stored.
uint32_t CheckRead(CJournal& journal, const Model& model, const CJournalPosition& pos,
                   const std::vector<uint32_t>& lengths, bool askLength, uint32_t* pType, uint32_t* pLength)
{
    std::vector<std::string> expected;
    for (uint32_t length : lengths)
        expected.emplace_back(length, static_cast<char>(kUntouched));
    Expected want = ReferenceRead(model, pos, lengths, &expected);

    // Each buffer its own allocation of exactly its length, so that a write
    // beyond it is caught by the address sanitizer.
    std::vector<std::unique_ptr<uint8_t[]>> memory;
    std::vector<CJournal::IoVec> vecs;
    for (uint32_t length : lengths) {
        memory.emplace_back(new uint8_t[length ? length : 1]);
        std::memset(memory.back().get(), kUntouched, length);
        vecs.push_back(CJournal::IoVec{length ? memory.back().get() : nullptr, length});
    }
    uint32_t type = 0xFFFFFFFFu;
    uint32_t length = 0xFFFFFFFFu;
    CStatus status = journal.Read(pos, &type, askLength ? &length : nullptr, vecs.empty() ? nullptr : vecs.data(),
                                  static_cast<uint32_t>(vecs.size()));
    const std::string what = "read at " + Where(pos) + ": " + status.ToStr() + ", expected code " +
                             std::to_string(want.Code);
    FUZZ_CHECK(status.GetCode() == want.Code, what);
    if (want.Reported) {
        FUZZ_CHECK(type == want.Type, what + ": kind");
        if (askLength)
            FUZZ_CHECK(length == want.Length, what + ": length");
    }
    if (want.Code == RPS_OK) {
        for (size_t i = 0; i < lengths.size(); ++i)
            FUZZ_CHECK(std::memcmp(memory[i].get(), expected[i].data(), lengths[i]) == 0,
                       what + ": buffer " + std::to_string(i) + " differs");
    }
    *pType = want.Type;
    *pLength = want.Length;
    return want.Code;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    rpsfuzz::Initialize("journal_read");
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
    const uint32_t dirCount = input.ConsumeIntegralInRange<uint32_t>(1, 2);
    for (uint32_t i = 0; i < dirCount; ++i) {
        dirs.push_back(root + "/Level_00_" + std::to_string(i));
        std::filesystem::create_directories(dirs.back());
    }

    // Files 1 to n, each ending with its end marker unless the input says
    // otherwise (an older file without one makes the open fail; the newest
    // one without one is recovered).
    const uint32_t fileCount = input.ConsumeIntegralInRange<uint32_t>(1, 3);
    for (uint32_t id = 1; id <= fileCount; ++id) {
        std::string bytes = rpsfuzz::FileHeaderBytes(id);
        rpsfuzz::AppendEntries(input, &bytes, 16);
        if (input.ConsumeIntegral<uint8_t>() >= 16)
            bytes += rpsfuzz::EntryBytes(JE_FILE_END, std::string());
        rpsfuzz::WriteFile(dirs[(id - 1) % dirCount] + "/" + CJournal::GetFileName(id), bytes);
    }

    std::unique_ptr<CJournal> journal = MakeJournal(dirs);
    CStatus status = journal->Open();
    if (!status.Ok())
        return 0;

    Model model;
    model.Last = journal->GetLastFileId();
    const CJournalPosition cur = journal->GetCurPos();
    for (uint64_t id = journal->GetFirstFileId(); id <= model.Last; ++id) {
        model.Bytes[id] = rpsfuzz::ReadFile(journal->GetFilePath(id));
        model.Size[id] = id == model.Last ? cur.Offset : static_cast<uint32_t>(model.Bytes[id].size());
    }
    FUZZ_CHECK(cur.Offset <= model.Bytes[model.Last].size(), "current position beyond the newest file");

    // A walk from the first entry, kind and length only, as the journal's
    // walkers do.
    CJournalPosition pos(journal->GetFirstFileId(), CJournal::FILE_HEADER_SIZE);
    for (int step = 0; step < 64; ++step) {
        uint32_t type = 0;
        uint32_t length = 0;
        uint32_t code = CheckRead(*journal, model, pos, {}, true, &type, &length);
        if (code != RPS_OK && code != RPS_BUFFER_TOO_SMALL)
            break;
        if (static_cast<uint64_t>(pos.Offset) + 32 + length > 0xFFFFFFFFull)
            break;  // no file of the journal reaches that far
        CJournalPosition next = journal->IncJrnlPos(pos, length);
        FUZZ_CHECK(next == ReferenceNext(model, pos, length), "IncJrnlPos from " + Where(pos) + " gave " + Where(next));
        pos = next;
    }

    // Reads at positions and into buffer lists of the input's choosing.
    const uint32_t reads = input.ConsumeIntegralInRange<uint32_t>(0, 12);
    for (uint32_t i = 0; i < reads && input.remaining_bytes() > 0; ++i) {
        CJournalPosition at;
        at.Id = input.ConsumeIntegralInRange<uint64_t>(0, model.Last + 1);
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            at.Offset = input.ConsumeIntegral<uint32_t>();
            break;
        case 1:
            at.Offset = input.ConsumeIntegralInRange<uint32_t>(0, 200);
            break;
        default: {
            auto known = model.Size.find(at.Id);
            uint32_t end = known == model.Size.end() ? 200 : known->second;
            at.Offset = input.ConsumeIntegralInRange<uint32_t>(0, end + 40);
            break;
        }
        }
        std::vector<uint32_t> lengths;
        const uint32_t buffers = input.ConsumeIntegralInRange<uint32_t>(0, 4);
        for (uint32_t b = 0; b < buffers; ++b)
            lengths.push_back(input.ConsumeIntegralInRange<uint32_t>(0, 160));
        uint32_t type = 0;
        uint32_t length = 0;
        CheckRead(*journal, model, at, lengths, input.ConsumeBool(), &type, &length);
        if (input.ConsumeBool()) {
            CJournalPosition next = journal->IncJrnlPos(at, length);
            if (static_cast<uint64_t>(at.Offset) + 32 + length <= 0xFFFFFFFFull)
                FUZZ_CHECK(next == ReferenceNext(model, at, length),
                           "IncJrnlPos from " + Where(at) + " gave " + Where(next));
        }
    }

    status = journal->Close();
    FUZZ_CHECK(status.Ok(), "close failed: " + status.ToStr());
    return 0;
}
