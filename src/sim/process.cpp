#include "sim/process.h"

#include <fcntl.h>
#include <unistd.h>
#include <mutex>

#include "sys/spawn.h"

namespace vigilo::sim {

bool findExecutable(const std::string& name, std::string* path) {
    const std::string found = vigilo::findExecutable(name);
    if (found.empty()) return false;
    if (path) *path = found;
    return true;
}

namespace {

const std::string& setprivPath() {
    static std::once_flag once;
    static std::string path;
    std::call_once(once, [] {
        std::string found;
        if (findExecutable("setpriv", &found)) path = found;
    });
    return path;
}

}  // namespace

Helper startHelper(const std::vector<std::string>& argv, const HelperOptions& options) {
    Helper helper;
    if (argv.empty()) return helper;

    std::vector<std::string> full;
    if (options.dieWithParent && !setprivPath().empty()) {
        full = {setprivPath(), "--pdeathsig", "KILL", "--"};
    }
    full.insert(full.end(), argv.begin(), argv.end());
    vigilo::SpawnRequest request;
    request.path = vigilo::findExecutable(full[0]);
    request.argv = std::move(full);

    UniqueFd readEnd, writeEnd;
    if (options.pipeStdout) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return helper;
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }
    request.output = options.pipeStdout ? vigilo::ChildStream::descriptor(writeEnd.get()) : vigilo::ChildStream::null();
    request.error =
        options.stderrFile.empty() ? vigilo::ChildStream::null() : vigilo::ChildStream::appendTo(options.stderrFile);

    helper.process = ChildProcess::start(request, vigilo::WhenDropped::Kill);
    if (helper.running()) helper.output = std::move(readEnd);
    return helper;
}

bool runToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    Helper helper = startHelper(argv);
    if (!helper.running()) return false;
    if (!helper.process.waitExit(limit)) {
        helper.process.killAndReap();
        return false;
    }
    return helper.process.exitCode() == 0;
}

}  // namespace vigilo::sim
