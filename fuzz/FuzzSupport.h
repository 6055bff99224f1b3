// What the fuzz targets share: the scratch directory of the process, checks
// that stop the run with a report, and builders of journal files and entries
// from fuzz input.
//
// Every file a target writes lies in the scratch directory: a fresh directory
// under $TMPDIR (or /tmp) made when the process starts and removed when it
// ends. Names of files built from input come from fixed patterns only, never
// from input bytes, so no input can reach a path outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

namespace rpsfuzz {

// Once per process, from LLVMFuzzerInitialize: makes the scratch directory,
// sends the library's log into it, lets broken invariants of the library be
// reported and counted instead of aborting (they are spelled out for data
// that passed its checksums, which fuzz input can forge), and starts the lock
// manager.
void Initialize(const char* targetName);

// A fresh, empty directory for one input; the previous input's directory is
// removed first.
const std::string& NewCaseDir();

// The scratch directory of the process.
const std::string& ScratchDir();

// Reports a broken property of the library and aborts, so that libFuzzer
// keeps the input that showed it.
[[noreturn]] void Fail(const char* file, int line, const char* condition, const std::string& detail);

#define FUZZ_CHECK(condition, detail)                                        \
    do {                                                                     \
        if (!(condition))                                                    \
            ::rpsfuzz::Fail(__FILE__, __LINE__, #condition, (detail));       \
    } while (0)

// ---- Journal bytes ---------------------------------------------------------

// A well-formed journal file header for the id.
std::string FileHeaderBytes(uint64_t id);
// A journal entry: its 32-byte header followed by the payload. With
// `badHeader` the header checksum is wrong, with `badData` the payload
// checksum.
std::string EntryBytes(uint32_t type, const std::string& payload, bool badHeader = false, bool badData = false);
// An EndRp payload (80 bytes, network order).
std::string EndRpPayload(uint64_t rpId, uint64_t seqNum, bool checkPt);

// Appends to `out` a run of entries chosen by the input: mostly well-formed
// entries of every kind (so that mutations get past the checksums), now and
// then with a wrong checksum, a torn tail or raw input bytes. At most
// `maxEntries` entries.
void AppendEntries(FuzzedDataProvider& input, std::string* out, uint32_t maxEntries);

// Writes a whole file.
void WriteFile(const std::string& path, const std::string& bytes);
// Reads a whole file; empty when missing.
std::string ReadFile(const std::string& path);

}  // namespace rpsfuzz
