// Running programs from tests the way a user runs them: the command's exit
// code, standard output and standard error, with standard input from
// /dev/null (never a terminal), and the programs of e2fsprogs that the tool
// suites make and check file system images with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rpstest {

struct SProgramRun {
    int Exit = -1;  // the exit code, or 128 + the signal that ended it
    std::string Out;
    std::string Err;
};

// Runs the program with the arguments and waits for it; after limitSeconds
// (0: none) it gets SIGALRM, so that a program that hangs ends the case.
SProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, unsigned limitSeconds = 0);
// The path of a program in the system's directories (e2fsprogs live in
// sbin, which a user's PATH may lack); empty when there is none.
std::string FindProgram(const std::string& name);
// The sha256 of a file as sha256sum prints it; empty when it cannot be had.
std::string Sha256Of(const std::string& path);
// Sets a file's access and modification times; false when it cannot.
bool SetModTime(const std::string& path, int64_t seconds);

}  // namespace rpstest
