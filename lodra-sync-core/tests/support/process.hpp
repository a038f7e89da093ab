#pragma once

#include "../temp_dir.hpp"

#include <string>
#include <vector>

#include <sys/types.h>

namespace lodra::testing {

using test::TempDir;

// Runs a program with an argument vector (no shell) and waits; returns its exit status.
int run_program(const std::vector<std::string>& argv);

// Starts a program in the background; kill_program ends it by its pid.
pid_t start_program(const std::vector<std::string>& argv);
void kill_program(pid_t pid);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();
// Waits until something accepts connections on 127.0.0.1:port (up to about 10 s).
bool wait_for_port(unsigned short port);

}  // namespace lodra::testing
