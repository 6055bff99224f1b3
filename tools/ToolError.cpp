#include "tools/ToolError.h"

#include "ZOZ/RpStore/Status.h"

namespace rpstool {

void ThrowUsage(const std::string& message)
{
    throw CToolError(kExitUsage, message);
}

void ThrowFailure(const std::string& message)
{
    throw CToolError(kExitFailure, message);
}

void ThrowInUse(const std::string& message)
{
    throw CToolError(kExitInUse, message);
}

uint32_t ErrorCode(const CLmError& error)
{
    return StatusCodeFromLmError(error);
}

std::string ErrorText(const CLmError& error)
{
    if (!error.IsError())
        return "success";
    const uint32_t code = ErrorCode(error);
    std::string text = RpsCodeName(code);
    // What the system said, for the errors that come from it: "No space left
    // on device" rather than a bare code.
    if (code == RPS_OS_ERROR || code == RPS_NO_SPACE) {
        const std::string said = error.AsString();
        const size_t at = said.find("]: ");
        if (at != std::string::npos && at + 3 < said.size())
            text += " (" + said.substr(at + 3) + ")";
    }
    return text;
}

void Check(const CLmError& error, const std::string& what)
{
    if (error.IsError())
        ThrowFailure(what + ": " + ErrorText(error));
}

}  // namespace rpstool
