#include "child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vigilo::e2e {

using Clock = std::chrono::steady_clock;

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name.rfind("VIGILO_", 0) == 0 || name == "XDG_RUNTIME_DIR" || extra.count(name)) continue;
        env.push_back(entry);
    }
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    if (argv.empty()) return;
    UniqueFd outRead, outWrite, errRead, errWrite;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    outRead.reset(fds[0]);
    outWrite.reset(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    errRead.reset(fds[0]);
    errWrite.reset(fds[1]);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;

    SpawnRequest request;
    request.path = findExecutable(argv[0]);
    request.argv = argv;
    request.output = ChildStream::descriptor(outWrite.get());
    request.error = ChildStream::descriptor(errWrite.get());
    request.environment = env;
    process_ = ChildProcess::start(request, WhenDropped::Kill);
    if (!process_.running()) return;
    pid_ = process_.pid();
    reader_ = std::thread([this, o = outRead.release(), e = errRead.release()] { readLoop(o, e); });
}

Child::~Child() {
    if (!status_) {
        process_.killAndReap();
        waitExit(milliseconds(0));
    }
    if (stopPipe_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopPipe_[1], &byte, 1);
    }
    if (reader_.joinable()) reader_.join();
    for (int fd : stopPipe_)
        if (fd >= 0) ::close(fd);
}

void Child::readLoop(int outFd, int errFd) {
    // A grandchild may keep the pipes open after the child has ended, so the loop also ends on
    // the stop pipe instead of waiting for end of file.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
                changed_.notify_all();
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0) ::close(fds[i].fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void Child::signal(int signo) {
    if (!status_) process_.signal(signo);
}

std::optional<int> Child::waitExit(milliseconds bound) {
    if (pid_ <= 0) return std::nullopt;
    if (!status_ && process_.waitExit(bound))
        status_ = process_.termSignal() != 0 ? 128 + process_.termSignal() : process_.exitCode();
    return status_;
}

std::string Child::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Child::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

bool Child::waitOutputClosed(milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return closed_; });
}

bool Child::waitOut(const std::string& needle, milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return out_.find(needle) != std::string::npos; });
}

RunResult runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env, milliseconds bound) {
    RunResult result;
    Child child(argv, env);
    result.status = child.waitExit(bound);
    child.waitOutputClosed(milliseconds(2000));
    result.out = child.out();
    result.err = child.err();
    return result;
}

bool waitUntil(const std::function<bool()>& condition, milliseconds bound) {
    const auto end = Clock::now() + bound;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

std::optional<double> probeDuration(const fs::path& file) {
    const RunResult r = runToEnd({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                  "default=noprint_wrappers=1:nokey=1", file.string()},
                                 childEnvironment({}), milliseconds(20000));
    if (r.status != 0) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(r.out.c_str(), &end);
    if (end == r.out.c_str()) return std::nullopt;
    return seconds;
}

}  // namespace vigilo::e2e
