// Process services for the tools and the benchmark driver: environment
// variables, the resident memory of this process, dropping a file's pages
// from the page cache, and running a program as a child process. The library
// itself does not use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZOZ/Platform/LmError.h"

class KxProcess {
public:
    // Sets (overwrites) an environment variable of this process. Call before
    // other threads read the environment. False when the variable cannot be
    // set.
    static bool SetEnv(const std::string& name, const std::string& value);
    // The variable's value, or `fallback` when it is not set.
    static std::string GetEnv(const std::string& name, const std::string& fallback = std::string());

    // Bytes of resident memory now, and the most resident since the process
    // started or since the last ResetPeakRss; 0 when the kernel does not
    // report them.
    static uint64_t GetRss();
    static uint64_t GetPeakRss();
    // Starts a new peak: from now on GetPeakRss reports the most resident
    // since this call. False when the kernel does not offer the reset.
    static bool ResetPeakRss();
    // Gives the heap's free memory back to the system, so that a new peak
    // starts from what is really in use.
    static void ReleaseFreeMemory();

    // Writes the file's dirty pages back and drops its pages from the page
    // cache, so that the next read comes from the device.
    static CLmError DropCachedPages(const std::string& path);

    // The path of the running executable; empty when it cannot be found.
    static std::string GetSelfPath();
    // Starts `argv[0]` with the arguments (the environment is inherited);
    // *pid receives the child's process id.
    static CLmError Spawn(const std::vector<std::string>& argv, int64_t* pid);
    // Waits for the child to end. *exitCode receives its exit code, or 128
    // plus the signal number when a signal ended it.
    static CLmError Wait(int64_t pid, int* exitCode);
};
