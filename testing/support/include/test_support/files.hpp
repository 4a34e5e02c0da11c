// Temporary folders and small file helpers for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A fresh private folder under $TMPDIR (or /tmp), removed with everything in it when the object goes, folders
// a test made read-only included. Throws std::system_error when no folder can be made, so that a test never
// goes on with an empty path (which would put its files into the working folder).
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "ormel-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's content, making its folders first.
void write_file(const std::filesystem::path& path, const std::string& text);
// The permission bits (07777) of the file; 0 when it does not exist.
unsigned file_mode(const std::filesystem::path& path);
// Names in the folder that start with the prefix (files set aside, for instance).
std::vector<std::string> names_starting_with(const std::filesystem::path& dir, const std::string& prefix);

}  // namespace test_support
