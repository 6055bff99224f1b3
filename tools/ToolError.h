// How the rpstore command reports a failure: one line on standard error and
// an exit code (2 for a usage error, 1 for anything else). Commands throw a
// CToolError; main prints it and returns its code.
#pragma once

#include <stdexcept>
#include <string>

#include "ZOZ/Platform/LmError.h"

namespace rpstool {

const int kExitUsage = 2;
const int kExitFailure = 1;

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
// The text of a library error: the status code's name ("RPS_NOT_FOUND").
std::string ErrorText(const CLmError& error);
// The status code a library error carries (0 for success).
uint32_t ErrorCode(const CLmError& error);
// Throws a failure "what: RPS_..." when the call failed.
void Check(const CLmError& error, const std::string& what);

}  // namespace rpstool
