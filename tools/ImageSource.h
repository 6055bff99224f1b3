// The images `rpstore protect` reads: a raw file or block device read
// directly (the fast path), an image in a container format (qcow2, vmdk,
// vhdx, vdi, vpc, qed) read through qemu-nbd started by libnbd under socket
// activation, or an NBD server named by its URI. Each gives its virtual
// size and reads at offsets; bytes beyond the size read as zeros.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace rpstool {

class CImageSource {
public:
    virtual ~CImageSource() = default;
    // The image's virtual size in bytes (for a container, the disk it
    // holds, not the file).
    virtual uint64_t Size() const = 0;
    // "raw", "qcow2", ... or "nbd" for a URI.
    virtual const std::string& Format() const = 0;
    // Reads exactly `size` bytes at `offset`; false with the reason.
    virtual bool ReadAt(uint64_t offset, void* data, size_t size, std::string* pError) = 0;
};

// Whether the text names an NBD server (nbd://, nbds://, nbd+unix://,
// nbds+unix://, nbd+vsock://) rather than a file.
bool IsNbdUri(const std::string& text);

// The format a file's first and last sectors show: "raw" when they show no
// container format. `fileSize` is the file's size (a block device's too).
// False with the reason when the file cannot be read; a format that cannot
// be served as a disk (an encrypted LUKS volume) is refused with its name.
bool DetectImageFormat(const std::string& path, uint64_t fileSize, std::string* pFormat, std::string* pError);

// Opens what `path` names: a URI through libnbd; a file in `format` ("raw",
// or a container format that qemu-nbd reads: the file is handed to it as a
// file name only, never parsed as one of qemu's option strings). Null with
// the reason (what to install, what is wrong) when it cannot.
std::unique_ptr<CImageSource> OpenImageSource(const std::string& path, const std::string& format,
                                              uint64_t fileSize, std::string* pError);

}  // namespace rpstool
