/*
 * Creates a uniquely named directory with mkdtemp and deletes it recursively when the owning
 * object is destroyed; copying is disabled, so only one object ever removes it.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lodra::test {

// A private (0700) directory under $TMPDIR, removed with its contents at scope exit.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the six X characters in
        // place, which is why the string's own buffer is passed.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lodra-test-XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Removal errors go into ec, so the destructor never throws.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace lodra::test
