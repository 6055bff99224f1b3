// rpstore protect: each image becomes the next state of a disk. Only the
// sectors that differ from the newest RP are written, then a consistent RP
// is cut with the image's time.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "ZOZ/RpStore/Status.h"
#include "tools/Commands.h"
#include "tools/DiskTable.h"
#include "tools/Format.h"
#include "tools/ImageSource.h"
#include "tools/Os.h"
#include "tools/Progress.h"
#include "tools/Reading.h"
#include "tools/Session.h"
#include "tools/ToolError.h"

namespace rpstool {

namespace {

const uint32_t kSectorSize = 512;      // the sector size of disks the library creates
const uint32_t kChunkSize = 1u << 20;  // image bytes compared at a time; also the change extent size

struct SImage {
    std::string Path;
    std::string Disk;  // the disk's name
    int64_t Time = 0;
    // What reads it, opened before anything is stored: a raw file directly,
    // a container through qemu-nbd, a URI from its server.
    std::shared_ptr<CImageSource> Source;
    uint64_t Size = 0;  // the disk's size the image gives
};

struct SImageResult {
    std::string Path;
    std::string DiskName;
    std::string DiskId;
    bool NewDisk = false;     // the image adds this disk to the VM
    uint64_t OldSize = 0;     // the disk's size as of the newest RP, when it changes
    uint64_t Size = 0;
    uint64_t BytesWritten = 0;
    uint64_t Writes = 0;
};

// The state of one protect run: the VM, its disks, the next sequence number.
class CProtector {
public:
    CProtector(const boost::shared_ptr<CVmRpStore>& vm, bool snap, bool progress)
        : m_pVm(vm), m_Disks(vm.get()), m_Reader(vm), m_bSnap(snap), m_bProgress(progress)
    {
        Check(vm->getLastSeqNum(&m_LastSeq), "reading the last sequence number");
        const std::list<CVmRpStore::RP> rps = ListRps(vm.get());
        if (!rps.empty()) {
            m_Newest = rps.back();
            m_bHasRp = true;
        }
    }

    uint64_t LastSeq() const { return m_LastSeq; }
    bool HasRp() const { return m_bHasRp; }
    const CVmRpStore::RP& Newest() const { return m_Newest; }

    // Writes accepted after the newest RP that no RP holds yet (a run that
    // was interrupted, or another writer): they are cut into an RP of their
    // own, not consistent, so that what follows is compared with what the
    // store really holds.
    bool CutLeftovers(int64_t fallbackTime, uint64_t* pSeqNum)
    {
        const uint64_t chainEnd = m_bHasRp ? m_Newest.SeqNum : 0;
        if (m_LastSeq <= chainEnd)
            return false;
        Cut(m_bHasRp ? static_cast<int64_t>(m_Newest.Time) : fallbackTime, false, false);
        *pSeqNum = m_LastSeq;
        return true;
    }

    // Compares the image with the disk as of the newest RP and writes the
    // sectors that differ.
    SImageResult Store(const SImage& image)
    {
        SImageResult result;
        result.Path = image.Path;
        result.DiskName = image.Disk;
        result.NewDisk = m_Disks.Find(image.Disk) == nullptr;
        const SDiskEntry& disk = m_Disks.NameOrAdd(image.Disk);
        result.DiskId = disk.Id;
        result.Size = image.Size;
        if (!result.NewDisk && m_bHasRp) {
            const uint64_t before = disk.SizeAt(m_Newest.SeqNum);
            if (before != 0 && before != image.Size)
                result.OldSize = before;
        }
        CImageSource& input = *image.Source;
        std::string error;

        // Extents of the disk that the history holds anything for; the rest
        // reads as zeros.
        SChangeBits held;
        if (m_bHasRp) {
            std::map<std::string, SChangeBits> changes = m_Reader.Changes(m_Newest.SeqNum, 0, kChunkSize, "IMAGE");
            auto it = changes.find(disk.Id);
            if (it != changes.end())
                held = it->second;
        }

        std::vector<uint8_t> imageData(kChunkSize);
        std::vector<uint8_t> storeData(kChunkSize);
        const uint64_t end = (image.Size + kSectorSize - 1) / kSectorSize * kSectorSize;
        // Data the history holds beyond the image's end (a larger earlier
        // version) is left alone: an RP reads only up to its disk size, and
        // should the disk grow again, that data is compared and overwritten.
        CProgress progress("protecting " + image.Path, end, m_bProgress);
        for (uint64_t offset = 0; offset < end; offset += kChunkSize) {
            progress.Show(offset);
            const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, end - offset));
            if (!input.ReadAt(offset, imageData.data(), length, &error))
                ThrowFailure("IMAGE: " + image.Path + ": " + error);
            std::memset(storeData.data(), 0, length);
            if (held.Test(offset / kChunkSize)) {
                uint32_t code = m_Reader.Read(disk.Id, m_Newest.SeqNum, 0, offset, storeData.data(), length);
                if (code != 0)
                    ThrowFailure("reading disk " + disk.Label() + " as of RP " + std::to_string(m_Newest.SeqNum) +
                                 ": " + RpsCodeName(code));
            }
            WriteDifferences(disk, offset, imageData.data(), storeData.data(), length, &result);
        }
        progress.Done(end);
        m_Written[disk.Id] = image.Size;
        return result;
    }

    // Nothing to record: the images since the last cut left their disks as
    // they were.
    void ForgetWritten() { m_Written.clear(); }

    // Records the sizes of the disks written since the last cut and cuts a
    // consistent RP at `time`.
    uint64_t CutImages(int64_t time)
    {
        const uint64_t seqNum = m_LastSeq + 1;
        std::string names;
        for (const auto& written : m_Written) {
            m_Disks.SetSize(written.first, seqNum, written.second);
            const SDiskEntry* disk = m_Disks.Find(written.first);
            names += (names.empty() ? "" : ", ") + (disk ? disk->Label() : written.first);
        }
        m_Written.clear();
        Cut(time, true, m_bSnap, names.empty() ? "cutting an RP" : "cutting the RP of disk " + names);
        // Once an RP holds a disk's data, the library not having the disk
        // later is damage, not a disk that never held data.
        m_Disks.MarkStored();
        return seqNum;
    }

private:
    void WriteDifferences(const SDiskEntry& disk, uint64_t offset, const uint8_t* image, const uint8_t* store,
                          uint32_t length, SImageResult* pResult)
    {
        uint32_t sector = 0;
        const uint32_t sectors = length / kSectorSize;
        while (sector < sectors) {
            if (std::memcmp(image + sector * kSectorSize, store + sector * kSectorSize, kSectorSize) == 0) {
                ++sector;
                continue;
            }
            uint32_t runEnd = sector + 1;
            while (runEnd < sectors &&
                   std::memcmp(image + runEnd * kSectorSize, store + runEnd * kSectorSize, kSectorSize) != 0)
                ++runEnd;
            const uint32_t bytes = (runEnd - sector) * kSectorSize;
            Check(
                m_pVm->write(disk.Id, m_LastSeq + 1, offset + sector * kSectorSize, bytes, image + sector * kSectorSize),
                "writing disk " + disk.Label());
            ++m_LastSeq;
            pResult->BytesWritten += bytes;
            ++pResult->Writes;
            sector = runEnd;
        }
    }

    void Cut(int64_t time, bool consistent, bool snapped, const std::string& what = "cutting an RP")
    {
        Check(m_pVm->createRP(m_LastSeq + 1, time, consistent, snapped), what);
        ++m_LastSeq;
        m_Newest.SeqNum = m_LastSeq;
        m_Newest.Time = static_cast<uint64_t>(time);
        m_bHasRp = true;
    }

    boost::shared_ptr<CVmRpStore> m_pVm;
    CDiskTable m_Disks;
    CDiskReader m_Reader;
    uint64_t m_LastSeq = 0;
    CVmRpStore::RP m_Newest;
    bool m_bHasRp = false;
    bool m_bSnap;
    bool m_bProgress;
    std::map<std::string, uint64_t> m_Written;  // disk id -> image size, since the last cut
};

// Stores the images and cuts their RPs; what was done, for the output.
// The protector's change reader is gone when this returns: closing the VM
// waits for readers.
nlohmann::json ProtectImages(const boost::shared_ptr<CVmRpStore>& vm, const SProtectOptions& options,
                             const std::vector<SImage>& images)
{
    nlohmann::json out;
    CProtector protector(vm, options.Snap, StderrIsTerminal() && !options.Json);

    out["vm"] = options.Vm;
    out["rps"] = nlohmann::json::array();
    uint64_t leftoverRp = 0;
    int64_t earliest = images.front().Time;
    for (const SImage& image : images)
        earliest = std::min(earliest, image.Time);
    if (protector.CutLeftovers(earliest, &leftoverRp)) {
        out["interrupted_rp"] = leftoverRp;
        if (!options.Json)
            std::printf("RP %" PRIu64 ": writes of an interrupted run, kept as an inconsistent RP\n", leftoverRp);
    }

    auto checkTime = [&](int64_t time, const std::string& path) {
        if (protector.HasRp() && time < static_cast<int64_t>(protector.Newest().Time))
            ThrowFailure("IMAGE: " + path + ": its time " + IsoTime(time) + " is before the newest RP (" +
                         IsoTime(static_cast<int64_t>(protector.Newest().Time)) + "); give --time");
    };
    auto report = [&](const std::vector<SImageResult>& results, uint64_t seqNum, int64_t time) {
        nlohmann::json rp;
        rp["seq"] = seqNum;
        rp["time"] = time;
        rp["time_iso"] = IsoTime(time);
        rp["snap"] = options.Snap;
        rp["images"] = nlohmann::json::array();
        for (const SImageResult& result : results) {
            rp["images"].push_back({{"path", result.Path},
                                    {"disk", result.DiskName},
                                    {"disk_id", result.DiskId},
                                    {"size", result.Size},
                                    {"new_disk", result.NewDisk},
                                    {"size_before", result.OldSize ? nlohmann::json(result.OldSize) : nlohmann::json()},
                                    {"bytes_written", result.BytesWritten},
                                    {"writes", result.Writes}});
            if (options.Json)
                continue;
            std::string note;
            if (result.NewDisk)
                note = " (a new disk of the VM)";
            else if (result.OldSize != 0)
                note = std::string(" (the disk ") + (result.Size > result.OldSize ? "grows" : "shrinks") + " from " +
                       HumanSize(result.OldSize) + ")";
            std::printf("RP %" PRIu64 "  %s  %s -> disk %s: %s of %s changed%s\n", seqNum, IsoTime(time).c_str(),
                        result.Path.c_str(), result.DiskName.c_str(), HumanSize(result.BytesWritten).c_str(),
                        HumanSize(result.Size).c_str(), note.c_str());
        }
        out["rps"].push_back(rp);
    };
    // With --skip-unchanged, images identical to their disks' newest state
    // (same bytes, same size, no new disk) get no RP of their own.
    out["skipped"] = nlohmann::json::array();
    auto unchanged = [&](const std::vector<SImageResult>& results) {
        if (!options.SkipUnchanged || !protector.HasRp())
            return false;
        for (const SImageResult& result : results)
            if (result.BytesWritten != 0 || result.NewDisk || result.OldSize != 0)
                return false;
        for (const SImageResult& result : results) {
            out["skipped"].push_back({{"path", result.Path}, {"disk", result.DiskName}});
            if (!options.Json)
                std::printf("unchanged  %s -> disk %s: no RP (--skip-unchanged)\n", result.Path.c_str(),
                            result.DiskName.c_str());
        }
        protector.ForgetWritten();
        return true;
    };

    if (options.OneRp) {
        int64_t time = 0;
        for (const SImage& image : images)
            time = std::max(time, image.Time);
        checkTime(time, images.back().Path);
        std::vector<SImageResult> results;
        for (const SImage& image : images)
            results.push_back(protector.Store(image));
        if (!unchanged(results))
            report(results, protector.CutImages(time), time);
    } else {
        for (const SImage& image : images) {
            checkTime(image.Time, image.Path);
            std::vector<SImageResult> results{protector.Store(image)};
            if (!unchanged(results))
                report(results, protector.CutImages(image.Time), image.Time);
        }
    }
    return out;
}

}  // namespace

int RunProtect(const SProtectOptions& options)
{
    int64_t fixedTime = -1;
    if (!options.Time.empty() && !ParseTime(options.Time, &fixedTime))
        ThrowUsage("--time: '" + options.Time + "' is neither ISO 8601 UTC (2024-05-01T12:00:00Z) nor seconds");

    static const std::set<std::string> kFormats = {"raw", "qcow2", "qcow", "vmdk", "vhdx", "vdi", "vpc", "qed"};
    if (!options.Format.empty() && !kFormats.count(options.Format))
        ThrowUsage("--format: '" + options.Format + "' is none of raw, qcow2, qcow, vmdk, vhdx, vdi, vpc, qed");
    const int64_t now = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

    // Every image is checked and opened before the store is touched: one
    // that cannot be read stops the run with nothing stored.
    std::vector<SImage> images;
    std::set<std::string> names;
    for (const std::string& path : options.Images) {
        SImage image;
        image.Path = path;
        std::string error;
        std::string format = "nbd";
        uint64_t fileSize = 0;
        if (IsNbdUri(path)) {
            // The disk is named after the export unless --disk names it.
            std::string exportName = path.substr(path.find("://") + 3);
            const size_t slash = exportName.find('/');
            exportName = slash == std::string::npos ? std::string() : exportName.substr(slash + 1);
            exportName = exportName.substr(0, exportName.find('?'));
            image.Disk = options.Disk.empty() ? exportName : options.Disk;
            if (image.Disk.empty())
                ThrowUsage("IMAGE: " + path + " names no export to name the disk after; give --disk");
            image.Time = fixedTime >= 0 ? fixedTime : now;
        } else {
            SFileInfo info;
            if (!StatPath(path, &info, &error))
                ThrowFailure("IMAGE: " + error);
            if (!info.Exists)
                ThrowUsage("IMAGE: " + path + ": no such file");
            if (!info.IsRegular && !info.IsBlockDevice)
                ThrowUsage("IMAGE: " + path + " is neither a file nor a block device");
            fileSize = info.Size;
            format = options.Format;
            if (format.empty() && !DetectImageFormat(path, fileSize, &format, &error))
                ThrowFailure("IMAGE: " + error);
            image.Disk = options.Disk.empty() ? std::filesystem::path(path).filename().string() : options.Disk;
            image.Time = fixedTime >= 0 ? fixedTime : info.ModTime;
        }
        std::unique_ptr<CImageSource> source = OpenImageSource(path, format, fileSize, &error);
        if (!source)
            ThrowFailure("IMAGE: " + error);
        image.Size = source->Size();
        image.Source = std::move(source);
        if (options.OneRp && !names.insert(image.Disk).second)
            ThrowUsage("--one-rp: disk '" + image.Disk + "' is given twice; one RP holds one state per disk");
        images.push_back(image);
    }

    CSession session(options.Store, true, options.CacheMiB << 20, options.Create);
    boost::shared_ptr<CVmRpStore> vm = session.OpenVm(options.Vm, true);
    const nlohmann::json out = ProtectImages(vm, options, images);
    session.CloseVm(vm);
    if (options.Json)
        PrintJson(out);
    return 0;
}

}  // namespace rpstool
