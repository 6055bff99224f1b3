/*
 * Turns failures into the CToolError that ends a command, and library errors into text for its
 * message. The three throwing functions differ in the exit code they attach. Check joins the
 * pieces: it tests a library result, has ErrorText name the code, and throws through ThrowFailure.
 */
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
        // The system's words are taken from behind the first "]: ", three characters long, so a
        // text ending in "]: Disk quota exceeded" adds " (Disk quota exceeded)". Without that
        // mark, or with nothing after it, the code's name stands alone.
        const size_t at = said.find("]: ");
        if (at != std::string::npos && at + 3 < said.size())
            text += " (" + said.substr(at + 3) + ")";
    }
    return text;
}

std::string OpenRefusalMeaning(uint32_t code)
{
    switch (code) {
    case RPS_CORRUPT:
        return "the VM's store is damaged: its database or its journals fail their checks or disagree with each "
               "other (the library's log names what; 'rpstore verify' lists the problems, 'rpstore repair' fixes "
               "what can be fixed without guessing); nothing was changed";
    case RPS_INCOMPLETE:
        return "part of the VM's store is missing (its database, or its directory on a store path) while other "
               "parts are there";
    case RPS_INVALID:
        return "the VM's store is of a form this version does not open (a newer format version, or another "
               "application's store)";
    case RPS_FAILED:
        return "the VM's files are in a state the library does not open (a second database, a file under a "
               "journal's name that is no journal file, a journal file missing)";
    // CSession::Open explains this code itself for read-only opens, so from there only an open for
    // writing gets this text.
    case RPS_DB_ERROR:
        return "the VM's database cannot be read";
    // CSession::Open asks for this meaning only when the database file exists; without the file it
    // reports that there is no such VM.
    case RPS_NOT_FOUND:
        return "the VM's database holds no complete store (its creation never completed, or the store's own "
               "records are missing)";
    case RPS_IN_USE:
        return "another process has the VM open for changing it";
    case RPS_NO_SPACE:
        return "the file system is full";
    case RPS_OS_ERROR:
    case RPS_PLATFORM_ERROR:
        return "a file or directory of the VM's store cannot be read or written";
    case RPS_NO_MEMORY:
        return "the library ran out of memory";
    default:
        // The empty string tells the caller to add no explanation after the code's name.
        return std::string();
    }
}

void Check(const CLmError& error, const std::string& what)
{
    if (error.IsError())
        ThrowFailure(what + ": " + ErrorText(error));
}

}  // namespace rpstool
