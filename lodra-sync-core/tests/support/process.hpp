#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace lodra::testing {

// Runs a program with an argument vector (no shell) and waits; returns its exit status.
int run_program(const std::vector<std::string>& argv);

// Starts a program in the background; kill_program ends it by its pid.
pid_t start_program(const std::vector<std::string>& argv);
void kill_program(pid_t pid);

// A fresh private directory (mode 0700) under TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();
// Waits until something accepts connections on 127.0.0.1:port (up to about 10 s).
bool wait_for_port(unsigned short port);

}  // namespace lodra::testing
