// How the rpstore command reports a failure: one line on standard error and
// an exit code (2 for a usage error, 3 for a VM store another process is
// changing, 1 for anything else). Commands throw a CToolError; main prints
// it and returns its code.
#pragma once

#include <stdexcept>
#include <string>

#include "ZOZ/Platform/LmError.h"

namespace rpstool {

const int kExitFailure = 1;
const int kExitUsage = 2;
// A command that changes a VM store met it held by another process (a
// replication service, another changing command): it stopped at once and
// changed nothing, and may be run again once that process has let go.
const int kExitInUse = 3;

class CToolError : public std::runtime_error {
public:
    CToolError(int exitCode, const std::string& message) : std::runtime_error(message), m_ExitCode(exitCode) {}
    int ExitCode() const { return m_ExitCode; }

private:
    int m_ExitCode;
};

// A malformed or contradictory argument: exit code 2. The message names the
// argument ("--rp: ...").
[[noreturn]] void ThrowUsage(const std::string& message);
// Anything that went wrong with well-formed arguments: exit code 1.
[[noreturn]] void ThrowFailure(const std::string& message);
// The VM store is held by another process's writer: exit code 3.
[[noreturn]] void ThrowInUse(const std::string& message);
// The text of a library error: the status code's name ("RPS_NOT_FOUND").
std::string ErrorText(const CLmError& error);
// What a status code means when the library refuses to open a VM store, in
// words for the user ("the VM's store is damaged: ..."); empty for a code
// without a meaning of its own there.
std::string OpenRefusalMeaning(uint32_t code);
// The status code a library error carries (0 for success).
uint32_t ErrorCode(const CLmError& error);
// Throws a failure "what: RPS_..." when the call failed.
void Check(const CLmError& error, const std::string& what);

}  // namespace rpstool
