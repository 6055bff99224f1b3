/*
 * Gives raw files, container images and NBD servers one interface for size and reads.
 * DetectImageFormat tells a format by its magic bytes; OpenImageSource takes such a name and picks
 * the reader: direct file reads for "raw", otherwise a libnbd connection, either to the given URI
 * or to a qemu-nbd process started for the file. An image is handed out only after its open or
 * connect step has succeeded, so Size and ReadAt can rely on it.
 */
#include "tools/ImageSource.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <libnbd.h>

#include "tools/Os.h"

namespace rpstool {

namespace {

const size_t kSector = 512;
// The largest request an NBD server must take (qemu-nbd takes 32 MiB).
const size_t kMaxNbdRequest = 32u << 20;

// Reads the file directly. The size is the one the caller passes in, not one measured here, and
// Open has to succeed before ReadAt is used.
class CRawImage : public CImageSource {
public:
    CRawImage(uint64_t size) : m_Size(size) {}
    bool Open(const std::string& path, std::string* pError) { return m_File.Open(path, pError); }
    uint64_t Size() const override { return m_Size; }
    const std::string& Format() const override { return m_Format; }
    bool ReadAt(uint64_t offset, void* data, size_t size, std::string* pError) override
    {
        return m_File.ReadAt(offset, data, size, pError);
    }

private:
    CInputFile m_File;
    uint64_t m_Size;
    const std::string m_Format = "raw";
};

// Owns a libnbd handle, which is why it cannot be copied: two copies would close the same handle.
// Connect is to be called once, before Size and ReadAt, as a second call would overwrite the
// handle without closing it. After a failed Connect the destructor still closes a handle that was
// created.
class CNbdImage : public CImageSource {
public:
    CNbdImage(const std::string& format, const std::string& label) : m_Format(format), m_Label(label) {}
    ~CNbdImage() override
    {
        if (m_pHandle) {
            nbd_shutdown(m_pHandle, 0);  // result ignored: the server goes with the handle
            nbd_close(m_pHandle);        // also ends a qemu-nbd it started
        }
    }
    CNbdImage(const CNbdImage&) = delete;
    CNbdImage& operator=(const CNbdImage&) = delete;

    // Connects to a server by its URI, or starts `argv` (a server taking a
    // socket by systemd's socket activation) and connects to it.
    bool Connect(const std::string& uri, std::vector<std::string> argv, std::string* pError)
    {
        m_pHandle = nbd_create();
        if (!m_pHandle)
            return Fail("cannot start an NBD client", pError);
        // Local files named in a URI's query (tls-psk-file=...) stay refused,
        // as libnbd has it by default.
        int rc = 0;
        if (!uri.empty()) {
            rc = nbd_connect_uri(m_pHandle, uri.c_str());
        } else {
            // libnbd takes a null-terminated array of mutable C strings, as execvp does. The
            // pointers lead into argv's own strings, which live until this method returns.
            std::vector<char*> args;
            for (std::string& arg : argv)
                args.push_back(&arg[0]);
            args.push_back(nullptr);
            rc = nbd_connect_systemd_socket_activation(m_pHandle, args.data());
        }
        if (rc != 0)
            return Fail("cannot connect", pError);
        const int64_t size = nbd_get_size(m_pHandle);
        // -1 stands for an error and has to be caught before the cast makes it a huge unsigned
        // size.
        if (size < 0)
            return Fail("cannot read its size", pError);
        m_Size = static_cast<uint64_t>(size);
        return true;
    }

    uint64_t Size() const override { return m_Size; }
    const std::string& Format() const override { return m_Format; }

    bool ReadAt(uint64_t offset, void* data, size_t size, std::string* pError) override
    {
        uint8_t* out = static_cast<uint8_t*>(data);
        while (size > 0) {
            // Past the end there is nothing to ask the server for. With a size of 1000, a read of
            // 300 bytes at 900 takes 100 from the server and fills the other 200 with zeros.
            if (offset >= m_Size) {
                std::memset(out, 0, size);
                return true;
            }
            // Longer reads are split into several requests. The minimum is at most 32 MiB, so the
            // cast to size_t loses nothing.
            const size_t take = static_cast<size_t>(std::min<uint64_t>({size, m_Size - offset, kMaxNbdRequest}));
            if (nbd_pread(m_pHandle, out, take, offset, 0) != 0)
                return Fail("read of " + std::to_string(take) + " bytes at " + std::to_string(offset) + " failed",
                            pError);
            out += take;
            offset += take;
            size -= take;
        }
        return true;
    }

private:
    bool Fail(const std::string& what, std::string* pError)
    {
        // libnbd keeps the message of the last failure for each thread, so it is fetched before
        // another libnbd call can replace it.
        const char* said = nbd_get_error();
        *pError = m_Label + ": " + what + (said && *said ? std::string(": ") + said : std::string());
        return false;
    }

    nbd_handle* m_pHandle = nullptr;
    uint64_t m_Size = 0;
    std::string m_Format;
    std::string m_Label;
};

// Compares up to the NUL that ends `text`, so `data` must hold at least that many bytes. A NUL
// that belongs to a magic needs its own test, as for QED.
bool StartsWith(const uint8_t* data, const char* text)
{
    return std::memcmp(data, text, std::strlen(text)) == 0;
}

// The program in PATH, or empty.
std::string FindInPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    // "<=" matters only for ending cleanly: in "/usr/bin:/bin" the colon is at 8, the second
    // folder runs from 9 to the size 13, and `at` then becomes 14.
    while (at <= dirs.size()) {
        const size_t colon = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = dirs.substr(at, colon - at);
        // An empty element, which a shell takes for the current directory, is skipped.
        if (!dir.empty()) {
            std::error_code ec;
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            const std::filesystem::file_status status = std::filesystem::status(candidate, ec);
            const std::filesystem::perms exec = std::filesystem::perms::owner_exec |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec;
            // One execute bit is enough, whether or not it applies to the current user. The status
            // follows symbolic links, so a link to a program counts.
            if (!ec && std::filesystem::is_regular_file(status) &&
                (status.permissions() & exec) != std::filesystem::perms::none)
                return candidate.string();
        }
        at = colon + 1;
    }
    return std::string();
}

// One value of qemu's key=value option syntax: a comma is written twice.
std::string QemuOptionValue(const std::string& text)
{
    // "a,b" becomes "a,,b"; with a single comma qemu would take "b" for the start of another
    // option.
    std::string out;
    for (char c : text) {
        out += c;
        if (c == ',')
            out += ',';
    }
    return out;
}

}  // namespace

bool IsNbdUri(const std::string& text)
{
    for (const char* scheme : {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://", "nbd+vsock://", "nbds+vsock://"})
        if (text.rfind(scheme, 0) == 0)
            return true;
    return false;
}

bool DetectImageFormat(const std::string& path, uint64_t fileSize, std::string* pFormat, std::string* pError)
{
    CInputFile file;
    if (!file.Open(path, pError))
        return false;
    uint8_t head[kSector];
    if (!file.ReadAt(0, head, sizeof(head), pError))
        return false;
    uint32_t vdiMagic = 0;
    // Copied in the machine's byte order: on a little-endian one the bytes 7f 10 da be give
    // 0xbeda107f.
    std::memcpy(&vdiMagic, head + 0x40, 4);
    if (StartsWith(head, "QFI\xfb")) {
        // The version is big-endian, unlike the VDI magic. Version 1 is the older format with a
        // driver of its own; 2 and 3 are both "qcow2".
        const uint32_t version = (uint32_t(head[4]) << 24) | (uint32_t(head[5]) << 16) | (uint32_t(head[6]) << 8) |
                                 uint32_t(head[7]);
        *pFormat = version == 1 ? "qcow" : "qcow2";
    } else if (StartsWith(head, "KDMV") || StartsWith(head, "# Disk DescriptorFile")) {
        *pFormat = "vmdk";
    } else if (StartsWith(head, "vhdxfile")) {
        *pFormat = "vhdx";
    } else if (vdiMagic == 0xbeda107fu) {
        *pFormat = "vdi";
    } else if (StartsWith(head, "conectix")) {
        *pFormat = "vpc";  // a dynamic VHD: a copy of its footer comes first
    } else if (StartsWith(head, "QED") && head[3] == 0) {
        *pFormat = "qed";
    } else if (StartsWith(head, "LUKS\xba\xbe")) {
        *pError = path + " is an encrypted LUKS volume; give the opened device (/dev/mapper/...) instead";
        return false;
    } else {
        *pFormat = "raw";
        // A fixed VHD is the disk followed by a 512-byte footer.
        if (fileSize >= 2 * kSector && fileSize % kSector == 0) {
            // The file has at least two sectors here, so the last one is not the sector already
            // read into `head`.
            uint8_t tail[kSector];
            if (!file.ReadAt(fileSize - kSector, tail, sizeof(tail), pError))
                return false;
            if (StartsWith(tail, "conectix"))
                *pFormat = "vpc";
        }
    }
    return true;
}

std::unique_ptr<CImageSource> OpenImageSource(const std::string& path, const std::string& format, uint64_t fileSize,
                                              std::string* pError)
{
    // Tested first, since a URI is not a file; `format` and `fileSize` play no part for it.
    if (IsNbdUri(path)) {
        std::unique_ptr<CNbdImage> image(new CNbdImage("nbd", path));
        if (!image->Connect(path, {}, pError))
            return nullptr;
        return image;
    }
    if (format == "raw") {
        std::unique_ptr<CRawImage> image(new CRawImage(fileSize));
        if (!image->Open(path, pError))
            return nullptr;
        return image;
    }
    const std::string server = FindInPath("qemu-nbd");
    if (server.empty()) {
        *pError = path + " is a " + format + " image; reading it needs qemu-nbd (Debian: apt-get install qemu-utils)";
        return nullptr;
    }
    SFileInfo info;
    std::string statError;
    // A failed stat counts as "not a device" and its message is dropped; opening the file is then
    // left to qemu-nbd.
    const bool device = StatPath(path, &info, &statError) && info.IsBlockDevice;
    // The file is named as an option value, so that qemu never takes its
    // name for one of its own protocol or option strings (a file named
    // "json:{...}" or "nbd:..." stays a file).
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(path, ec).string();
    // A qcow2 file /img/a,b gives "driver=qcow2,file.driver=file,file.filename=/img/a,,b". Naming
    // the driver also keeps qemu from probing the format itself.
    const std::string options = "driver=" + format + ",file.driver=" + (device ? "host_device" : "file") +
                                ",file.filename=" + QemuOptionValue(ec ? path : absolute);
    std::unique_ptr<CNbdImage> image(new CNbdImage(format, path));
    // The empty URI makes Connect start the given command. Returning null destroys the image,
    // which closes its handle.
    if (!image->Connect(std::string(), {server, "--read-only", "--image-opts", options}, pError))
        return nullptr;
    return image;
}

}  // namespace rpstool
