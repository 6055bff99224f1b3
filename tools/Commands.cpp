// The commands that look at a store or change its retention: vms, rps,
// info, export, diff, prune, snaps, merge. The ones that look open their VM
// read-only, as committed at the instant of the open, and so work beside a
// replication service writing it; the ones that change retention are the
// VM's writer while they run.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <set>
#include <system_error>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "ZOZ/RpStore/Status.h"
#include "tools/Commands.h"
#include "tools/DiskTable.h"
#include "tools/Format.h"
#include "tools/Os.h"
#include "tools/Progress.h"
#include "tools/Reading.h"
#include "tools/Retention.h"
#include "tools/Session.h"
#include "tools/Sha256.h"
#include "tools/ToolError.h"

namespace rpstool {

namespace fs = std::filesystem;

namespace {

// RunMerge writes this property and SavedMergeRules reads it back, so both must use the same key.
// Under a changed key, rules already saved in a store would no longer be found.
const char* const kMergeRulesProperty = "MergeRules";

// A sequence number the library no longer resolves to an RP yields 0, the same figure as a real
// level 0, so callers cannot tell the two apart.
uint32_t RpLevel(CVmRpStore* vm, uint64_t seqNum)
{
    boost::shared_ptr<CRecoveryPoint> rp = vm->GetRp(seqNum);
    return rp ? rp->GetLevel() : 0;
}

// The level is not part of the RP summary and is looked up through the VM for each RP, so the VM
// must still be open when this runs.
nlohmann::json RpJson(CVmRpStore* vm, const CVmRpStore::RP& rp)
{
    return {{"seq", rp.SeqNum},
            {"time", rp.Time},
            {"time_iso", IsoTime(static_cast<int64_t>(rp.Time))},
            {"size", rp.Size},
            {"consistent", rp.IsConsistent},
            {"snap", rp.IsSnap},
            {"level", RpLevel(vm, rp.SeqNum)}};
}

// The string is always two characters, so the column stays aligned: a consistent RP that is not
// snapped gives "C-", a snapped one that is not consistent gives "-S".
std::string Flags(const CVmRpStore::RP& rp)
{
    std::string flags;
    flags += rp.IsConsistent ? 'C' : '-';
    flags += rp.IsSnap ? 'S' : '-';
    return flags;
}

// As in RpJson, the level column asks the VM for each row, so the callers print before they close
// it.
void PrintRpTable(CVmRpStore* vm, const std::list<CVmRpStore::RP>& rps)
{
    std::printf("%12s  %-20s  %10s  %5s  %5s\n", "SEQ", "TIME", "SIZE", "FLAGS", "LEVEL");
    for (const CVmRpStore::RP& rp : rps)
        std::printf("%12" PRIu64 "  %-20s  %10s  %5s  %5u\n", rp.SeqNum, IsoTime(static_cast<int64_t>(rp.Time)).c_str(),
                    HumanSize(rp.Size).c_str(), Flags(rp).c_str(), RpLevel(vm, rp.SeqNum));
    std::printf("%zu RPs (C consistent, S snapped)\n", rps.size());
}

// Bytes of the journal files of one level, summed over the VM directories.
uint64_t JournalBytes(CVmRpStore* vm, unsigned level, uint64_t* pFiles)
{
    // Adds to *pFiles rather than setting it, so the caller must start it at zero.
    uint64_t bytes = 0;
    for (const std::string& vmDir : vm->GetVmDirs()) {
        std::error_code ec;
        const fs::path dir = fs::path(vmDir) / CVmRpStore::GetLevelDir(level);
        // The error_code forms keep a directory that is absent or unreadable from throwing: the
        // loop ends there and what was counted so far stands.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            // rfind with position 0 can match only at the start of the name, which makes it a
            // prefix test: "Journal.7" counts, "OldJournal.7" does not.
            if (it->path().filename().string().rfind("Journal.", 0) != 0)
                continue;
            // A service may be writing the store meanwhile, so a file can vanish between the
            // listing and this call. Such a file adds neither bytes nor a count.
            std::error_code sizeError;
            uintmax_t size = fs::file_size(it->path(), sizeError);
            if (!sizeError) {
                bytes += size;
                ++*pFiles;
            }
        }
    }
    return bytes;
}

// A property that was never set is not an error here: the string stays empty, and RunInfo takes
// that as no saved rules. Every other error throws.
std::string SavedMergeRules(CVmRpStore* vm)
{
    std::string rules;
    CLmError result = vm->getProperty(kMergeRulesProperty, &rules);
    if (result.IsError() && ErrorCode(result) != RPS_NOT_FOUND)
        Check(result, "reading property MergeRules");
    return rules;
}

// A range of the disk that --salvage could not read.
struct SUnreadable {
    // The range is half open: Offset is the first byte that could not be read, End the byte after
    // the last one, so End - Offset is its length.
    uint64_t Offset = 0;
    uint64_t End = 0;
    std::string Code;  // the library's status code of its first failed read
};

// What ExportImage hands back to RunExport for the report. It holds copies only, so it stays
// usable after the VM is closed.
struct SExportResult {
    uint64_t Size = 0;
    uint64_t DataBytes = 0;  // bytes written (the rest is holes)
    // Covers the raw image with its zeros, and is empty with --no-hash.
    std::string Digest;
    std::vector<SUnreadable> Unreadable;  // with --salvage: left as zeros
};

// Writes the disk as of the RP to the output, which appears only complete.
// The change reader is gone when this returns: closing the VM waits for
// readers.
// Converts the raw image at rawPath (removed afterwards, whatever comes of
// it) into `format` at `output` with qemu-img, through a temporary name, so
// that the output appears only complete.
void ConvertImage(const std::string& rawPath, const std::string& format, const std::string& output)
{
    // The temporary name sits beside the output, so the rename at the end stays within one
    // directory. The process id keeps two exports to the same output from sharing a name.
    const std::string temp = output + ".rpstore-tmp." + std::to_string(CurrentProcessId());
    CChildProcess convert;
    std::string error;
    const std::vector<std::string> args = {"qemu-img", "convert", "-q", "-f", "raw", "-O", format, rawPath, temp};
    // Stays -1 when the child cannot be started, so that case takes the same failure path as a
    // non-zero exit. The text in `error` then tells the two apart in the message.
    int exitCode = -1;
    if (convert.Start(
            [&args](CChildProcess&) {
                // This runs in the child. A successful exec does not return, so the lines after it
                // are reached only when qemu-img could not be run, and 127 is the shell's usual
                // code for that.
                const int err = ExecProgram(args);
                std::fprintf(stderr, "rpstore: cannot run qemu-img: %s (Debian: apt-get install qemu-utils)\n",
                             std::strerror(err));
                return 127;
            },
            &error))
        exitCode = convert.Wait();
    // The raw image goes before the exit code is looked at, so it is removed on success and on
    // failure alike. A removal that fails is ignored and does not hide the result of the
    // conversion.
    std::error_code ignored;
    std::filesystem::remove(rawPath, ignored);
    if (exitCode != 0) {
        std::filesystem::remove(temp, ignored);
        ThrowFailure("-O " + format + ": qemu-img convert " +
                     (error.empty() ? "failed (exit code " + std::to_string(exitCode) + ")" : "cannot start: " + error));
    }
    std::error_code renamed;
    std::filesystem::rename(temp, output, renamed);
    if (renamed) {
        std::filesystem::remove(temp, ignored);
        ThrowFailure("--output: cannot rename " + temp + " to " + output + ": " + renamed.message());
    }
}

// Two threads share the work. This one reads extents into pieces and queues them in `ready`, the
// writer thread hashes them and writes them out, then gives them back through `spare`. One mutex
// and one condition variable guard both queues, the end flag, the writer's failure and the byte
// counts.
SExportResult ExportImage(const boost::shared_ptr<CVmRpStore>& vm, const CVmRpStore::RP& rp, const SDiskEntry& disk,
                          const SExportOptions& options)
{
    SExportResult result;
    std::string error;
    // The change bits are requested at this same size, so bit N covers bytes N * 1 MiB up to (N +
    // 1) * 1 MiB. The lookup by offset / extent below relies on that, as does the size of each
    // piece's buffer.
    const uint32_t extent = 1u << 20;
    CDiskReader reader(vm);
    // The low bound 0 takes in the whole history up to the RP, so a clear bit means that no RP
    // held here wrote the extent and it can be exported as zeros without a read.
    std::map<std::string, SChangeBits> changes = reader.Changes(rp.SeqNum, 0, extent, "--rp");
    // A disk without any change up to this RP has no entry in the map. It gets empty bits instead.
    const SChangeBits held = changes.count(disk.Id) ? changes[disk.Id] : SChangeBits();
    // An explicit --size wins, then the size recorded for the disk as of this RP, and last the
    // reach of the data.
    uint64_t size = options.Size ? options.Size : disk.SizeAt(rp.SeqNum);
    if (size == 0) {
        // A disk the command did not record: as far as its data reaches.
        for (uint64_t bit = held.NumBits; bit > 0; --bit)
            if (held.Test(bit - 1)) {
                // The loop runs down from the top, so the first set bit is the highest. With bit 9
                // set and none above it, `bit` is 10 here and the size becomes 10 MiB. With no bit
                // set the size stays 0 and no extent is copied.
                size = bit * extent;
                break;
            }
    }

    // Where the bytes go: a file that appears only complete (raw, or the
    // raw image qemu-img converts afterwards), or a stream or device written
    // in order.
    const bool toStdout = options.Output == "-";
    SFileInfo outputInfo;
    // A failed StatPath counts as "not a device", and the attempt to create the file below then
    // reports its own error.
    const bool toDevice = !toStdout && StatPath(options.Output, &outputInfo, &error) && outputInfo.IsBlockDevice;
    const bool converted = options.Format != "raw";
    // With a conversion the raw image is only an intermediate file under its own name, and the
    // requested path is left alone until ConvertImage renames its result onto it.
    const std::string rawPath =
        converted ? options.Output + ".rpstore-raw." + std::to_string(CurrentProcessId()) : options.Output;
    // Just one of these two is opened. `inOrder` records which, and both the writer and the final
    // step choose by it.
    CAtomicOutputFile output;
    CSequentialOutput sequential;
    if (toStdout) {
        if (!sequential.OpenStdout(&error))
            ThrowFailure("--output: " + error);
    } else if (toDevice) {
        if (!sequential.OpenDevice(options.Output, size, &error))
            ThrowFailure("--output: " + error);
    } else if (!output.Create(rawPath, &error)) {
        ThrowFailure("--output: " + error);
    }
    const bool inOrder = toStdout || toDevice;

    // Reading from the store overlaps with hashing and writing: this thread
    // reads extent after extent into a few buffers, a second one hashes
    // them in order and writes them out.
    struct SPiece {
        uint64_t Offset = 0;
        uint64_t Length = 0;
        // When false, Data still holds bytes from an earlier use of the piece and must not be
        // looked at.
        bool Held = false;  // read from the store; else zeros the history never wrote
        std::vector<uint8_t> Data;
    };
    // The fixed number of pieces bounds the memory to 4 MiB of buffers and holds the reader back:
    // with all four queued or being written, it waits until one returns.
    const size_t kPieces = 4;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<SPiece>> ready;
    std::vector<std::unique_ptr<SPiece>> spare;
    for (size_t i = 0; i < kPieces; ++i) {
        spare.emplace_back(new SPiece);
        spare.back()->Data.resize(extent);
    }
    bool finished = false;  // no more pieces come
    // Guarded by the mutex while the writer runs. Once it is not empty the writer has stopped for
    // good, so the reader must test it whenever it waits for a spare piece.
    std::string failure;    // the writer's first failure
    uint64_t dataBytes = 0;
    uint64_t doneBytes = 0;
    // A null pointer stands for --no-hash, and each use below tests it.
    std::unique_ptr<CSha256> sha(options.NoHash ? nullptr : new CSha256);
    // Pieces are taken from the front of one queue by one thread, so the hash sees the image
    // strictly in order, which its result depends on. The thread ends when the reader has finished
    // and the queue is drained, or after its first failure.
    std::thread writer([&]() {
        for (;;) {
            std::unique_ptr<SPiece> piece;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The end flag alone does not stop the thread: pieces still queued when it is set
                // are processed first, and only an empty queue after waking means the end.
                changed.wait(lock, [&] { return !ready.empty() || finished; });
                if (ready.empty())
                    return;
                piece = std::move(ready.front());
                ready.pop_front();
            }
            // Hashing and writing run without the lock, so the reader can fill other pieces
            // meanwhile. The piece belongs to this thread alone until it is pushed to `spare`.
            std::string writeError;
            try {
                // An extent the history never wrote still counts in the digest as zeros, so the
                // digest matches that of the complete raw image. Nothing is written for it.
                if (!piece->Held) {
                    if (sha)
                        sha->UpdateZeros(piece->Length);
                } else {
                    if (sha)
                        sha->Update(piece->Data.data(), static_cast<size_t>(piece->Length));
                    // Only blocks holding data are written: the rest stays a
                    // hole (or is zeroed, on a stream or a device).
                    const uint64_t block = 4096;
                    for (uint64_t at = 0; at < piece->Length && writeError.empty(); at += block) {
                        const size_t length = static_cast<size_t>(std::min<uint64_t>(block, piece->Length - at));
                        const uint8_t* bytes = piece->Data.data() + at;
                        // Comparing the block with itself shifted by one byte proves that each
                        // byte equals its neighbour. With the first byte 0, all of them are 0. The
                        // hash above has already taken these bytes, so skipping the write does not
                        // change the digest.
                        if (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0)
                            continue;
                        if (!(inOrder ? sequential.WriteAt(piece->Offset + at, bytes, length, &writeError)
                                      : output.WriteAt(piece->Offset + at, bytes, length, &writeError)))
                            break;
                        std::lock_guard<std::mutex> lock(mutex);
                        dataBytes += length;
                    }
                }
            } catch (const CToolError& thrown) {
                // An exception leaving a thread's function would end the whole process, so a tool
                // error is turned into text here and reported by the main thread.
                writeError = thrown.what();
            }
            std::lock_guard<std::mutex> lock(mutex);
            // The failure is set in the same locked step that returns the piece and wakes the
            // reader, so a reader waiting for a spare piece sees the failure as soon as it wakes.
            if (!writeError.empty() && failure.empty())
                failure = "--output: " + writeError;
            doneBytes += piece->Length;
            spare.push_back(std::move(piece));
            changed.notify_all();
            if (!failure.empty())
                return;
        }
    });
    // Destroying a std::thread that is still joinable ends the process, so both the normal path
    // and the catch block go through this. It lets the writer drain the queue, and after the join
    // the shared values can be read without the lock.
    auto stopWriter = [&]() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        changed.notify_all();
        writer.join();
    };

    // Shown only to a person: not when standard error is redirected and not with --json.
    CProgress progress("exporting " + disk.Label(), size, StderrIsTerminal() && !options.Json);
    std::string readFailure;
    std::vector<SUnreadable>& unreadable = result.Unreadable;
    try {
    for (uint64_t offset = 0; offset < size && readFailure.empty(); offset += extent) {
        std::unique_ptr<SPiece> piece;
        uint64_t done = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // A failed writer takes no more pieces, so waiting for a spare one alone could block
            // forever. The failure is tested first after waking, and the loop ends without reading
            // further.
            changed.wait(lock, [&] { return !spare.empty() || !failure.empty(); });
            if (!failure.empty())
                break;
            piece = std::move(spare.back());
            spare.pop_back();
            // Copied under the lock, so progress is drawn outside it. The figure counts what the
            // writer has finished, not what has been read.
            done = doneBytes;
        }
        progress.Show(done);
        piece->Offset = offset;
        // Only the last piece can be shorter: a size of 2.5 MiB gives pieces of 1 MiB, 1 MiB and
        // 512 KiB.
        piece->Length = std::min<uint64_t>(extent, size - offset);
        piece->Held = held.Test(offset / extent);
        if (piece->Held) {
            // Reads are made in whole sectors. With 4096-byte sectors and a --size that leaves a
            // last piece of 512 bytes, 4096 are read, and the writer still hashes and writes only
            // the 512 of piece->Length.
            const uint32_t readLength =
                static_cast<uint32_t>((piece->Length + disk.SectorSize - 1) / disk.SectorSize * disk.SectorSize);
            // The buffers are reused, so without this, bytes of an earlier extent would remain
            // wherever the read fills nothing in.
            std::memset(piece->Data.data(), 0, readLength);
            const uint32_t code = reader.Read(disk.Id, rp.SeqNum, 0, offset, piece->Data.data(), readLength);
            if (code != 0 && !options.Salvage)
                readFailure =
                    "reading disk " + disk.Label() + " at " + std::to_string(offset) + ": " + RpsCodeName(code);
            // The whole extent is tried first and split only when that fails, so the small reads
            // cost nothing on healthy parts of the disk.
            if (code != 0 && options.Salvage) {
                // Piece by piece: what reads is kept, what does not is left
                // zeros and listed.
                const uint32_t step = std::max<uint32_t>(4096, disk.SectorSize);
                // Steps of at least 4096 bytes and at least one sector. An extent with one bad
                // spot thus loses only the steps that touch it, not the full 1 MiB.
                for (uint32_t at = 0; at < readLength; at += step) {
                    const uint32_t length = std::min(step, readLength - at);
                    // The failed read of the whole extent may have left part of its data here, so
                    // the step starts from zeros again.
                    std::memset(piece->Data.data() + at, 0, length);
                    const uint32_t pieceCode =
                        reader.Read(disk.Id, rp.SeqNum, 0, offset + at, piece->Data.data() + at, length);
                    if (pieceCode == 0)
                        continue;
                    // A failed read may have filled part of the range. Clearing it keeps the
                    // promise that listed ranges are zeros in the image.
                    std::memset(piece->Data.data() + at, 0, length);
                    const uint64_t from = offset + at;
                    // The rounding up to whole sectors can pass the end of the image, and the
                    // listed range must not.
                    const uint64_t to = std::min<uint64_t>(offset + at + length, size);
                    // Neighbouring failures grow into one range, also across extents, because the
                    // list outlives the loop. Failed steps at 4096 and 8192 of 4096 bytes each
                    // become 4096 .. 12288, and the range keeps the code of the first.
                    if (!unreadable.empty() && unreadable.back().End == from) {
                        unreadable.back().End = to;
                    } else {
                        unreadable.push_back({from, to, RpsCodeName(pieceCode)});
                    }
                }
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        // A piece whose read failed is not queued, so its contents never reach the output or the
        // hash. The loop condition then ends the reading.
        if (readFailure.empty())
            ready.push_back(std::move(piece));
        else
            spare.push_back(std::move(piece));
        changed.notify_all();
    }
    } catch (...) {
        // The writer uses locals of this function by reference, so it must be joined before the
        // exception unwinds them.
        stopWriter();
        throw;
    }
    // From here on only this thread is left, and `failure`, `dataBytes` and the hash have their
    // final values.
    stopWriter();
    // Both failures are tested before the output is finished, so an incomplete image is neither
    // committed nor converted.
    if (!readFailure.empty())
        ThrowFailure(readFailure);
    if (!failure.empty())
        ThrowFailure(failure);
    progress.Done(size);
    // The size is passed because trailing zero blocks were never written, so the last write may
    // end well before the end of the image.
    if (!(inOrder ? sequential.Finish(size, &error) : output.Commit(size, &error)))
        ThrowFailure("--output: " + error);
    // Must follow the commit: only then does the raw image exist under rawPath for qemu-img to
    // read. ConvertImage removes it.
    if (converted)
        ConvertImage(rawPath, options.Format, options.Output);
    result.Size = size;
    result.DataBytes = dataBytes;
    result.Digest = sha ? sha->HexDigest() : std::string();
    return result;
}

}  // namespace

// Each VM is opened, summed up and closed before the next one, so only one is open at a time. The
// JSON array is the single source for both kinds of output.
int RunVms(const SStoreOptions& options)
{
    CSession session(options.Store, false, options.CacheMiB << 20);
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& id : session.ListVms()) {
        boost::shared_ptr<CVmRpStore> vm = session.OpenVmReadOnly(id);
        const std::list<CVmRpStore::RP> rps = ListRps(vm.get());
        nlohmann::json entry = {{"vm", id}, {"rps", rps.size()}, {"disks", CDiskTable(vm.get()).Disks().size()}};
        // A VM without RPs gets none of these keys, so the table tests for the key and prints "-",
        // and a reader of the JSON must do the same.
        if (!rps.empty()) {
            entry["oldest_seq"] = rps.front().SeqNum;
            entry["newest_seq"] = rps.back().SeqNum;
            entry["newest_time"] = rps.back().Time;
            entry["newest_time_iso"] = IsoTime(static_cast<int64_t>(rps.back().Time));
        }
        out.push_back(entry);
        session.CloseVm(vm);
    }
    if (options.Json) {
        PrintJson(out);
        return 0;
    }
    std::printf("%-40s  %6s  %5s  %-20s\n", "VM", "RPS", "DISKS", "NEWEST RP");
    for (const nlohmann::json& entry : out)
        std::printf("%-40s  %6zu  %5zu  %-20s\n", entry["vm"].get<std::string>().c_str(), entry["rps"].get<size_t>(),
                    entry["disks"].get<size_t>(),
                    entry.contains("newest_time_iso") ? entry["newest_time_iso"].get<std::string>().c_str() : "-");
    return 0;
}

int RunRps(const SVmOptions& options)
{
    CSession session(options.Store, false, options.CacheMiB << 20);
    boost::shared_ptr<CVmRpStore> vm = session.OpenVmReadOnly(options.Vm);
    const std::list<CVmRpStore::RP> rps = ListRps(vm.get());
    if (options.Json) {
        nlohmann::json out = nlohmann::json::array();
        for (const CVmRpStore::RP& rp : rps)
            out.push_back(RpJson(vm.get(), rp));
        PrintJson(out);
    } else {
        PrintRpTable(vm.get(), rps);
    }
    return 0;
}

// The JSON object is always built in full, and the text report takes its level table from it, so
// the two outputs agree on those figures.
int RunInfo(const SVmOptions& options)
{
    CSession session(options.Store, false, options.CacheMiB << 20);
    boost::shared_ptr<CVmRpStore> vm = session.OpenVmReadOnly(options.Vm);
    const std::list<CVmRpStore::RP> rps = ListRps(vm.get());
    uint64_t lastSeq = 0;
    Check(vm->getLastSeqNum(&lastSeq), "reading the last sequence number");

    nlohmann::json out;
    out["vm"] = vm->GetId();
    out["app_id"] = vm->GetAppId();
    out["last_seq"] = lastSeq;
    out["rps"] = rps.size();
    const uint64_t chainEnd = rps.empty() ? 0 : rps.back().SeqNum;
    // With the newest RP at 40 and the last sequence number 45, writes exist that no RP covers
    // yet. Without any RP the chain ends at 0, so every write counts as uncommitted.
    out["uncommitted"] = lastSeq > chainEnd;
    if (!rps.empty()) {
        out["oldest"] = RpJson(vm.get(), rps.front());
        out["newest"] = RpJson(vm.get(), rps.back());
    }

    // Levels, with what their RPs and journals hold.
    std::vector<uint64_t> levelRps(vm->GetNumLevels(), 0);
    std::vector<uint64_t> levelBytes(vm->GetNumLevels(), 0);
    uint64_t rpBytes = 0;
    uint64_t wastedBytes = 0;
    uint64_t snapRps = 0;
    for (const CVmRpStore::RP& summary : rps) {
        boost::shared_ptr<CRecoveryPoint> rp = vm->GetRp(summary.SeqNum);
        // The list and this lookup are separate calls. An RP that cannot be looked up is left out
        // of every sum below, though out["rps"] still counts it.
        if (!rp)
            continue;
        // Guards the index into the per-level vectors. An RP on a level beyond them still counts
        // in the totals.
        if (rp->GetLevel() < levelRps.size()) {
            ++levelRps[rp->GetLevel()];
            levelBytes[rp->GetLevel()] += summary.Size;
        }
        rpBytes += summary.Size;
        wastedBytes += rp->GetWastedSize();
        snapRps += summary.IsSnap ? 1 : 0;
    }
    // A level's age and interval are the merge rules': the library keeps
    // rules only while the process that set them has the VM open (a read-only
    // view has its defaults), so those `rpstore merge` saved are taken, one
    // rule per level in the order of their ages, as they were set.
    std::vector<std::pair<uint32_t, uint32_t>> savedRules;
    {
        std::string text = SavedMergeRules(vm.get());
        size_t at = 0;
        // Splits at commas. For "1h:10m,7d:1h" the first rule ends at 6 and `at` becomes 7. The
        // second finds no comma, so it ends at the length, 12, and `at` becomes 13, which stops
        // the loop.
        while (!text.empty() && at <= text.size()) {
            const size_t comma = std::min(text.find(',', at), text.size());
            const std::string rule = text.substr(at, comma - at);
            const size_t colon = rule.find(':');
            uint32_t age = 0;
            uint32_t interval = 0;
            if (colon == std::string::npos || !ParseDuration(rule.substr(0, colon), &age) ||
                !ParseDuration(rule.substr(colon + 1), &interval)) {
                savedRules.clear();  // not what `merge` writes: the library's figures stand
                break;
            }
            savedRules.emplace_back(age, interval);
            at = comma + 1;
        }
        // RunMerge saves the rules in the order they were typed. Sorting the pairs by age makes
        // the index of a rule the level it belongs to.
        std::sort(savedRules.begin(), savedRules.end());
    }
    uint64_t journalBytes = 0;
    out["levels"] = nlohmann::json::array();
    for (uint32_t level = 0; level < vm->GetNumLevels(); ++level) {
        uint64_t files = 0;
        const uint64_t bytes = JournalBytes(vm.get(), level, &files);
        journalBytes += bytes;
        // With two saved rules and four levels, levels 0 and 1 show the saved figures, levels 2
        // and 3 the library's. The "rules" key tells which applies.
        const bool ruled = level < savedRules.size();
        out["levels"].push_back({{"level", level},
                                 {"rp_age", ruled ? savedRules[level].first : vm->GetLevelAge(level)},
                                 {"rp_interval", ruled ? savedRules[level].second : vm->GetLevelInterval(level)},
                                 {"rules", ruled ? "saved" : "library default"},
                                 {"rps", levelRps[level]},
                                 {"rp_bytes", levelBytes[level]},
                                 {"journal_files", files},
                                 {"journal_bytes", bytes}});
    }
    out["space"] = {{"journal_bytes", journalBytes},
                    {"rp_bytes", rpBytes},
                    {"wasted_bytes", wastedBytes},
                    {"snap_rps", snapRps},
                    {"oldest_seq", rps.empty() ? 0 : rps.front().SeqNum}};
    out["merge_rules"] = SavedMergeRules(vm.get());

    CDiskTable disks(vm.get());
    out["disks"] = nlohmann::json::array();
    for (const SDiskEntry& disk : disks.Disks()) {
        nlohmann::json entry = {{"id", disk.Id},
                                {"name", disk.Name},
                                {"size", disk.Size},
                                {"sector_size", disk.SectorSize},
                                {"cluster_size", disk.ClusterSize}};
        if (!disk.Damage.empty())
            entry["damage"] = disk.Damage;
        out["disks"].push_back(entry);
    }

    if (options.Json) {
        PrintJson(out);
        return 0;
    }
    std::printf("VM %s (application id %u)\n", vm->GetId().c_str(), vm->GetAppId());
    std::printf("  last sequence number %" PRIu64 "%s\n", lastSeq,
                lastSeq > chainEnd ? " (writes after the newest RP are not in an RP yet)" : "");
    if (rps.empty())
        std::printf("  no RPs\n");
    else
        std::printf("  %zu RPs, from %" PRIu64 " (%s) to %" PRIu64 " (%s)\n", rps.size(), rps.front().SeqNum,
                    IsoTime(static_cast<int64_t>(rps.front().Time)).c_str(), rps.back().SeqNum,
                    IsoTime(static_cast<int64_t>(rps.back().Time)).c_str());
    std::printf("Levels:\n  %5s  %8s  %8s  %6s  %10s  %10s\n", "LEVEL", "AGE", "INTERVAL", "RPS", "RP DATA", "JOURNAL");
    for (const nlohmann::json& level : out["levels"])
        std::printf("  %5u  %8s  %8s  %6" PRIu64 "  %10s  %10s\n", level["level"].get<uint32_t>(),
                    HumanDuration(level["rp_age"].get<uint32_t>()).c_str(),
                    HumanDuration(level["rp_interval"].get<uint32_t>()).c_str(), level["rps"].get<uint64_t>(),
                    HumanSize(level["rp_bytes"].get<uint64_t>()).c_str(),
                    HumanSize(level["journal_bytes"].get<uint64_t>()).c_str());
    // Printed when at least one level fell back to the library's figures.
    if (savedRules.size() < vm->GetNumLevels())
        std::printf("  (the ages and intervals of levels without rules saved by 'rpstore merge' are the library's "
                    "defaults; a replication service sets its own while it runs)\n");
    std::printf("Space: journals %s, RP data %s, superseded %s, %" PRIu64 " snapped RPs\n",
                HumanSize(journalBytes).c_str(), HumanSize(rpBytes).c_str(), HumanSize(wastedBytes).c_str(), snapRps);
    const std::string rules = SavedMergeRules(vm.get());
    std::printf("Merge rules: %s\n", rules.empty() ? "none set with 'rpstore merge'" : rules.c_str());
    std::printf("Disks:\n");
    if (disks.Disks().empty())
        std::printf("  none\n");
    for (const SDiskEntry& disk : disks.Disks()) {
        std::printf("  %-24s  %s  %10s  sector %u\n", disk.Name.empty() ? "(unnamed)" : disk.Name.c_str(),
                    disk.Id.c_str(), disk.Size ? HumanSize(disk.Size).c_str() : "size ?", disk.SectorSize);
        if (!disk.Damage.empty())
            std::printf("    damaged: %s\n", disk.Damage.c_str());
    }
    return 0;
}

// Everything that can be judged from the options and the output path is checked before the store
// is opened. ExportImage does the copy, and the report follows after the VM is closed.
int RunExport(const SExportOptions& options)
{
    static const std::set<std::string> kFormats = {"raw", "qcow2", "vmdk", "vhdx", "vdi", "vpc"};
    if (!kFormats.count(options.Format))
        ThrowUsage("-O: '" + options.Format + "' is none of raw, qcow2, vmdk, vhdx, vdi, vpc");
    SFileInfo outputInfo;
    std::string error;
    const bool toStdout = options.Output == "-";
    if (!toStdout) {
        // A path that does not exist yet must not fail here, since that is the ordinary case:
        // Exists is tested separately below.
        if (!StatPath(options.Output, &outputInfo, &error))
            ThrowFailure("--output: " + error);
        if (outputInfo.Exists && !outputInfo.IsRegular && !outputInfo.IsBlockDevice)
            ThrowFailure("--output: " + options.Output + " exists and is neither a regular file nor a block device");
        // Comes before the general test for an existing output, so that a device gets the message
        // that says what --force would do to it.
        if (outputInfo.IsBlockDevice && !options.Force)
            ThrowFailure("--output: " + options.Output +
                         " is a block device: give --force to write the image onto it (what it holds is replaced)");
        if (outputInfo.Exists && !options.Force)
            ThrowFailure("--output: " + options.Output + " exists (give --force to replace it)");
    }
    // Conversion ends in a rename onto the output path, which neither a stream nor a device
    // allows. With standard output, outputInfo keeps its defaults, so toStdout is tested too.
    if ((toStdout || outputInfo.IsBlockDevice) && options.Format != "raw")
        ThrowUsage("-O " + options.Format + ": only a file takes another format than raw");
    if (options.Size % 512 != 0)
        ThrowUsage("--size: must be a multiple of 512 bytes");

    CSession session(options.Store, false, options.CacheMiB << 20);
    boost::shared_ptr<CVmRpStore> vm = session.OpenVmReadOnly(options.Vm);
    const CVmRpStore::RP rp = ChooseRp(vm.get(), options.Rp, options.At, "--rp");
    CDiskTable disks(vm.get());
    const SDiskEntry& disk = disks.Get(options.Disk, "--disk");

    // After a prune or a snap list the history starts later: what was written
    // only before its start is not in any RP any more.
    boost::shared_ptr<CRecoveryPoint> oldest = vm->GetOldestRp();
    // Stays 0 when there is no RP. Any other value brings the note in the report about sectors
    // that read as zeros.
    const uint64_t historyStart = oldest ? oldest->GetPrevSeqNum() : 0;
    const SExportResult result = ExportImage(vm, rp, disk, options);
    const uint64_t size = result.Size;
    const uint64_t dataBytes = result.DataBytes;
    const std::string& digest = result.Digest;
    // Can come before the report because ExportImage's reader is gone, and what follows uses only
    // copies and the disk table.
    session.CloseVm(vm);
    // With the image on standard output, the report goes to standard error.
    FILE* report = toStdout ? stderr : stdout;
    uint64_t unreadableBytes = 0;
    nlohmann::json unreadable = nlohmann::json::array();
    for (const SUnreadable& range : result.Unreadable) {
        unreadableBytes += range.End - range.Offset;
        unreadable.push_back({{"offset", range.Offset}, {"length", range.End - range.Offset}, {"code", range.Code}});
    }
    if (options.Json) {
        const nlohmann::json out = {{"vm", options.Vm},
                                    {"rp", rp.SeqNum},
                                    {"disk", disk.Label()},
                                    {"disk_id", disk.Id},
                                    {"output", options.Output},
                                    {"format", options.Format},
                                    {"size", size},
                                    {"data_bytes", dataBytes},
                                    {"history_starts_after", historyStart},
                                    {"sha256", options.NoHash ? nlohmann::json() : nlohmann::json(digest)},
                                    {"unreadable", unreadable},
                                    {"unreadable_bytes", unreadableBytes}};
        if (toStdout)
            std::fprintf(stderr, "%s\n", out.dump(2).c_str());
        else
            PrintJson(out);
    } else {
        std::fprintf(report, "exported disk %s as of RP %" PRIu64 " (%s): %s, %s of data%s\n", disk.Label().c_str(),
                     rp.SeqNum, IsoTime(static_cast<int64_t>(rp.Time)).c_str(), HumanSize(size).c_str(),
                     HumanSize(dataBytes).c_str(),
                     options.Format == "raw" ? "" : (", as " + options.Format).c_str());
        if (historyStart != 0)
            std::fprintf(report,
                         "note: the VM's history starts after RP %" PRIu64
                         "; sectors last written before it read as zeros\n",
                         historyStart);
        // The digest is that of the raw disk image in every output format.
        if (options.NoHash)
            std::fprintf(report, "(not hashed: --no-hash)  %s\n", options.Output.c_str());
        else
            std::fprintf(report, "%s  %s\n", digest.c_str(), options.Output.c_str());
        for (const SUnreadable& range : result.Unreadable)
            std::fprintf(report, "unreadable: %" PRIu64 " .. %" PRIu64 " (%s), left as zeros: %s\n", range.Offset,
                         range.End, HumanSize(range.End - range.Offset).c_str(), range.Code.c_str());
    }
    // The image was written in full, but with holes in its data, so the exit code still reports
    // failure. A script thus cannot take a partial salvage for a complete export.
    if (!result.Unreadable.empty()) {
        std::fprintf(stderr, "rpstore: --salvage: %s of disk %s could not be read, in %zu ranges (left as zeros)\n",
                     HumanSize(unreadableBytes).c_str(), disk.Label().c_str(), result.Unreadable.size());
        return kExitFailure;
    }
    return 0;
}

// The two RPs may be given in either order and are sorted first. The changed extents are then
// joined into ranges per disk, and both outputs are made from the resulting JSON object.
int RunDiff(const SDiffOptions& options)
{
    if (options.Extent == 0 || options.Extent % 512 != 0 || options.Extent > (1u << 30))
        ThrowUsage("--extent: must be a multiple of 512 bytes, at most 1 GiB");
    uint64_t given = 0;
    // A malformed --to fails before the store is opened. The parsed value itself is not used:
    // ChooseRp works from the text.
    if (options.ToText != "latest" && !ParseUnsigned(options.ToText, &given))
        ThrowUsage("--to: '" + options.ToText + "' is neither a sequence number nor 'latest'");

    CSession session(options.Store, false, options.CacheMiB << 20);
    boost::shared_ptr<CVmRpStore> vm = session.OpenVmReadOnly(options.Vm);
    const uint64_t toSeq = ChooseRp(vm.get(), options.ToText, std::string(), "--to").SeqNum;
    // With --from 80 and --to 50 this gives from = 50 and to = 80, the same result as the other
    // way round.
    uint64_t from = std::min(options.From, toSeq);
    uint64_t to = std::max(options.From, toSeq);
    if (from == to)
        ThrowUsage("--from and --to name the same RP");
    // After the swap, the flag in an error message must still be the one the user typed the number
    // for: with --from 80 and --to 50, a problem with RP 80 names --from.
    const CVmRpStore::RP newer = FindRp(vm.get(), to, toSeq == to ? "--to" : "--from");
    // 0 is not an RP but the beginning of the history, so there is nothing to look up.
    if (from != 0)
        FindRp(vm.get(), from, toSeq == to ? "--from" : "--to");
    CDiskTable disks(vm.get());
    // The changes after RP `from` up to RP `to`: the range's low bound is the
    // first sequence number after `from`.
    const uint64_t low = from == 0 ? 0 : from + 1;
    // The reader is a temporary and is gone at the end of this statement, well before CloseVm,
    // which waits for readers.
    std::map<std::string, SChangeBits> changes = CDiskReader(vm).Changes(newer.SeqNum, low, options.Extent, "--extent");

    nlohmann::json out;
    out["vm"] = options.Vm;
    out["from"] = from;
    out["to"] = to;
    out["extent_size"] = options.Extent;
    out["disks"] = nlohmann::json::array();
    for (const auto& change : changes) {
        // Null when the disk table has no such disk. Its changes are still listed, with an empty
        // name that the text shows as "(unnamed)".
        const SDiskEntry* disk = disks.Find(change.first);
        nlohmann::json entry;
        entry["id"] = change.first;
        entry["name"] = disk ? disk->Name : std::string();
        entry["ranges"] = nlohmann::json::array();
        uint64_t changed = 0;
        const SChangeBits& bits = change.second;
        // Joins runs of set bits. With extents of 65536 bytes, bits 3 to 5 give end = 6 and one
        // range at offset 196608 with length 196608. Ranges are whole extents, so they tell where
        // something changed, not how many bytes were written.
        for (uint64_t bit = 0; bit < bits.NumBits; ++bit) {
            if (!bits.Test(bit))
                continue;
            uint64_t end = bit + 1;
            while (end < bits.NumBits && bits.Test(end))
                ++end;
            entry["ranges"].push_back({{"offset", bit * options.Extent}, {"length", (end - bit) * options.Extent}});
            changed += (end - bit) * options.Extent;
            // `end` is a clear bit or the end of the bits, so the loop's own increment past it
            // misses nothing.
            bit = end;
        }
        entry["changed_bytes"] = changed;
        out["disks"].push_back(entry);
    }
    session.CloseVm(vm);
    if (options.Json) {
        PrintJson(out);
        return 0;
    }
    std::printf("changes after RP %" PRIu64 " up to RP %" PRIu64 ", in extents of %s\n", from, to,
                HumanSize(options.Extent).c_str());
    for (const nlohmann::json& entry : out["disks"]) {
        const std::string name = entry["name"].get<std::string>();
        std::printf("disk %s (%s): %s changed in %zu ranges\n", name.empty() ? "(unnamed)" : name.c_str(),
                    entry["id"].get<std::string>().c_str(), HumanSize(entry["changed_bytes"].get<uint64_t>()).c_str(),
                    entry["ranges"].size());
        for (const nlohmann::json& range : entry["ranges"]) {
            const uint64_t offset = range["offset"].get<uint64_t>();
            const uint64_t length = range["length"].get<uint64_t>();
            // Exact byte offsets first (what a copy tool takes), sizes for
            // the eye after them.
            std::printf("  %14" PRIu64 " .. %-14" PRIu64 " %10s  (%s .. %s)\n", offset, offset + length,
                        HumanSize(length).c_str(), HumanSize(offset).c_str(), HumanSize(offset + length).c_str());
        }
    }
    return 0;
}

int RunPrune(const SPruneOptions& given)
{
    // Both sides are equal when neither option is given and when both are, so this one test
    // rejects both cases. A sequence number of 0 stands for "not given".
    if ((given.UpTo == 0) == given.At.empty())
        ThrowUsage("prune: give --upto SEQ or --at TIME, one of them");
    CSession session(given.Store, false, given.CacheMiB << 20);
    // A dry run opens the VM read-only, so it can change nothing and works beside a running
    // service. A real prune needs the VM as its writer.
    boost::shared_ptr<CVmRpStore> vm =
        given.DryRun ? session.OpenVmReadOnly(given.Vm) : session.OpenVm(given.Vm, false);
    // --at names the newest RP at or before the time as the last to go.
    SPruneOptions options = given;
    // The options are copied so that the rest of the command sees only a sequence number,
    // whichever way it was given.
    if (!given.At.empty())
        options.UpTo = ChooseRp(vm.get(), std::string(), given.At, "--at").SeqNum;
    // Taken before anything is deleted: the reported number of deleted RPs is the difference from
    // the list afterwards.
    const size_t before = ListRps(vm.get()).size();
    std::list<CVmRpStore::RP> rps;
    if (options.DryRun) {
        // The checks of a prune, and the RPs it would leave.
        const std::list<CVmRpStore::RP> all = ListRps(vm.get());
        FindRp(vm.get(), options.UpTo, "--upto");
        if (all.back().SeqNum == options.UpTo)
            ThrowFailure("--upto: RP " + std::to_string(options.UpTo) + " is the newest RP; pruning always keeps it");
        // RP UpTo itself goes too: with RPs 10, 20, 30 and --upto 20, only 30 stays.
        for (const CVmRpStore::RP& rp : all)
            if (rp.SeqNum > options.UpTo)
                rps.push_back(rp);
    } else {
        PruneChanges(vm.get(), options.UpTo, "--upto");
        rps = ListRps(vm.get());
    }
    if (options.Json) {
        nlohmann::json out = {{"vm", options.Vm},
                              {"dry_run", options.DryRun},
                              {"deleted", before - rps.size()},
                              {"rps", nlohmann::json::array()}};
        for (const CVmRpStore::RP& rp : rps)
            out["rps"].push_back(RpJson(vm.get(), rp));
        PrintJson(out);
    } else if (options.DryRun) {
        std::printf("dry run: %zu RPs would be deleted; the history would start after RP %" PRIu64
                    " (what only they held would read as zeros); nothing changed\n",
                    before - rps.size(), options.UpTo);
        PrintRpTable(vm.get(), rps);
    } else {
        std::printf("deleted %zu RPs; the history now starts after RP %" PRIu64 "\n", before - rps.size(),
                    options.UpTo);
        PrintRpTable(vm.get(), rps);
    }
    // Closed only after the report, since RpJson and PrintRpTable ask the VM for each RP's level.
    session.CloseVm(vm);
    return 0;
}

int RunSnaps(const SSnapsOptions& options)
{
    CSession session(options.Store, false, options.CacheMiB << 20);
    boost::shared_ptr<CVmRpStore> vm =
        options.DryRun ? session.OpenVmReadOnly(options.Vm) : session.OpenVm(options.Vm, false);
    // Sorted and without duplicates: 30, 10, 30 becomes 10, 30. The dry run depends on the order,
    // for keep.front() as the oldest listed RP and for the binary search.
    std::vector<uint64_t> keep = options.Keep;
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    // The library deletes from the oldest RP up to the next snap point: an
    // RP named here that is not one would let everything after it go too.
    for (uint64_t seqNum : keep)
        if (!FindRp(vm.get(), seqNum, "--keep").IsSnap)
            ThrowFailure("--keep: RP " + std::to_string(seqNum) + " is not a snap point (protect --snap makes them)");
    const std::list<CVmRpStore::RP> all = ListRps(vm.get());
    const size_t before = all.size();
    std::list<CVmRpStore::RP> rps;
    if (options.DryRun) {
        // What setSnapList would leave: the RPs from the oldest listed one
        // on, the listed ones still snapped and the other snap points not.
        for (CVmRpStore::RP rp : all) {
            // With RPs 10 (snapped), 20, 30 (snapped), 40 and --keep 30, the RPs 10 and 20 go,
            // while 30 and 40 stay. An empty list keeps nothing.
            if (keep.empty() || rp.SeqNum < keep.front())
                continue;
            rp.IsSnap = rp.IsSnap && std::binary_search(keep.begin(), keep.end(), rp.SeqNum);
            rps.push_back(rp);
        }
    } else {
        // An empty list deletes every RP, so it needs consent. A dry run or a VM without RPs has
        // nothing to lose and is not asked.
        if (keep.empty() && before != 0)
            RequireConfirmation(options.Yes, "snaps --none deletes every RP of VM " + options.Vm + ", the newest too;");
        CLmError result = vm->setSnapList(std::list<uint64_t>(keep.begin(), keep.end()));
        if (result.IsError()) {
            // A busy VM gets its own message because it is a passing state and not a problem with
            // the RPs that were listed.
            if (ErrorCode(result) == RPS_BUSY)
                ThrowFailure("--keep: the VM is busy (a change reader or maintenance call is active)");
            ThrowFailure("--keep: cannot set the snap list: " + ErrorText(result));
        }
        rps = ListRps(vm.get());
    }
    if (options.Json) {
        nlohmann::json out = {{"vm", options.Vm},
                              {"dry_run", options.DryRun},
                              {"deleted", before - rps.size()},
                              {"rps", nlohmann::json::array()}};
        for (const CVmRpStore::RP& rp : rps)
            out["rps"].push_back(RpJson(vm.get(), rp));
        PrintJson(out);
    } else if (options.DryRun) {
        std::printf("dry run: %zu RPs would be deleted; nothing changed. The RPs that would stay:\n",
                    before - rps.size());
        PrintRpTable(vm.get(), rps);
    } else {
        std::printf("snap list set; %zu RPs deleted\n", before - rps.size());
        PrintRpTable(vm.get(), rps);
    }
    session.CloseVm(vm);
    return 0;
}

// Rules are parsed and checked in full before the VM is opened. Then merging is switched on,
// awaited and switched off again, so this is one pass, and the rules stay saved for RunInfo to
// show.
int RunMerge(const SMergeOptions& options)
{
    // Keyed by age, so the rules reach the library in ascending order of age however they were
    // typed.
    std::map<int32_t, int32_t> rules;
    std::string text;
    for (const std::string& rule : options.Rules) {
        const size_t colon = rule.find(':');
        uint32_t age = 0;
        uint32_t interval = 0;
        if (colon == std::string::npos || !ParseDuration(rule.substr(0, colon), &age) ||
            !ParseDuration(rule.substr(colon + 1), &interval))
            ThrowUsage("--rules: '" + rule + "' is not AGE:INTERVAL (durations such as 90s, 10m, 1h, 7d)");
        // The key is the parsed age, so two spellings of one duration, such as 60m and 1h, collide
        // as well.
        if (!rules.emplace(static_cast<int32_t>(age), static_cast<int32_t>(interval)).second)
            ThrowUsage("--rules: two rules for the age " + HumanDuration(age));
        // Built again from the parsed values in the AGE:INTERVAL form, joined by commas, that
        // RunInfo splits.
        text += (text.empty() ? "" : ",") + HumanDuration(age) + ":" + HumanDuration(interval);
    }
    if (rules.size() < 2)
        ThrowUsage("--rules: give at least two rules: one for level 0 and one for each level RPs merge into");
    // Tested before the VM is opened as its writer, so an attempt that cannot work neither takes
    // the VM nor saves rules.
    if (!CanMerge())
        ThrowFailure("merge: this build of the library does not merge RPs in the background");

    CSession session(options.Store, false, options.CacheMiB << 20);
    boost::shared_ptr<CVmRpStore> vm = session.OpenVm(options.Vm, false);
    const size_t before = ListRps(vm.get()).size();
    // The rules must be in place before merging is switched on, or it would begin under the
    // library's own. They are saved only once the library has accepted them.
    Check(vm->setMergeRules(rules), "--rules: setting the merge rules");
    Check(vm->setProperty(kMergeRulesProperty, text), "saving the merge rules");
    Check(vm->enableRPMerging(true), "--rules: switching merging on");
    // Merging runs in the background, so without this wait it would be switched off at once and
    // the list below would be taken too early.
    WaitForMerges(vm.get());
    Check(vm->enableRPMerging(false), "switching merging off");
    const std::list<CVmRpStore::RP> rps = ListRps(vm.get());
    if (options.Json) {
        nlohmann::json out = {
            {"vm", options.Vm}, {"rules", text}, {"rps_before", before}, {"rps", nlohmann::json::array()}};
        for (const CVmRpStore::RP& rp : rps)
            out["rps"].push_back(RpJson(vm.get(), rp));
        PrintJson(out);
    } else {
        std::printf("merge rules %s applied: %zu RPs before, %zu after\n", text.c_str(), before, rps.size());
        PrintRpTable(vm.get(), rps);
    }
    session.CloseVm(vm);
    return 0;
}

}  // namespace rpstool
