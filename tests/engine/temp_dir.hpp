// A fresh temporary folder for one test, removed afterwards; restores the working directory.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

// The member initialiser records the working directory before the constructor body runs, so the
// destructor can go back to it.
struct TempDir {
    std::filesystem::path path;
    std::filesystem::path old_cwd = std::filesystem::current_path();
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "alder-test-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so it needs a writable string.
        path = mkdtemp(tmpl.data());
        // Symbolic links are resolved so that comparisons with current_path() match.
        path = std::filesystem::canonical(path);
    }
    ~TempDir() {
        // Leaves the folder before deleting it.
        std::filesystem::current_path(old_cwd);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path make(const std::string& rel) const {
        std::filesystem::create_directories(path / rel);
        return path / rel;
    }
    void touch(const std::string& rel) const;
};

#include <fstream>
inline void TempDir::touch(const std::string& rel) const {
    std::filesystem::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << "x";
}
