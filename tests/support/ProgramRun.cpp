/*
 * Runs a program in a forked child whose output goes to temporary files, then returns its exit
 * code and both texts. The checksum helper builds on this: it finds sha256sum in a fixed list of
 * directories, runs it and keeps the digest. Setting file times stands apart from both.
 */
#include "support/ProgramRun.h"

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace rpstest {

SProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, unsigned limitSeconds)
{
    TempDir outputDir;
    const std::string outPath = outputDir / "out";
    const std::string errPath = outputDir / "err";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Files rather than pipes, so the parent can just wait: a full pipe would block a child
        // that prints much.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        if (out < 0 || err < 0 || in < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A pending alarm survives execv, so it limits the program itself.
        if (limitSeconds != 0)
            alarm(limitSeconds);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    SProgramRun run;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return run;
    // A program stopped by the limit gives 142, as SIGALRM is 14; one that execv could not start
    // gives 127.
    run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.Out = ReadFile(outPath);
    run.Err = ReadFile(errPath);
    return run;
}

std::string FindProgram(const std::string& name)
{
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

std::string Sha256Of(const std::string& path)
{
    const std::string program = FindProgram("sha256sum");
    if (program.empty())
        return std::string();
    SProgramRun run = RunProgram(program, {path});
    return run.Exit == 0 ? run.Out.substr(0, 64) : std::string();
}

bool SetModTime(const std::string& path, int64_t seconds)
{
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    return utimes(path.c_str(), times) == 0;
}

}  // namespace rpstest
