/*
 * Small POSIX helpers for tests: they start and reap child programs with posix_spawn and waitpid,
 * read and write whole files in binary mode, and probe TCP ports on the loopback address.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lodra::testing {

// argv[0] must be a path, because posix_spawn does no PATH search, and the child inherits this
// process's environment; the char pointers borrow from argv's strings, which must outlive the
// call.
pid_t start_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

int run_program(const std::vector<std::string>& argv) {
    pid_t pid = start_program(argv);
    int status = 0;
    // waitpid is called again until it succeeds; a child that ended by a signal yields -1 instead
    // of an exit code.
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pid of zero or less is ignored, so a handle that was never started can be passed; the waitpid
// reaps the child so it does not stay behind as a zombie.
void kill_program(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// The file is opened in binary mode, so the bytes come back without any newline translation.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back; the socket
// is closed before returning, so another process may take the port before the caller uses it.
unsigned short free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// There are 200 tries, 50 ms apart, with a fresh socket each time, closed whether or not the
// connect succeeded.
bool wait_for_port(unsigned short port) {
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace lodra::testing
