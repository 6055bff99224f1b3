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
    return RpsCodeName(ErrorCode(error));
}

void Check(const CLmError& error, const std::string& what)
{
    if (error.IsError())
        ThrowFailure(what + ": " + ErrorText(error));
}

}  // namespace rpstool
