// Process-wide state a test changes for a while and puts back: environment variables and the working folder.
// Both are shared by every thread of the test program, so only one test at a time may hold either.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Sets or unsets variables while it lives and restores the earlier values afterwards, latest change first.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Changes the working folder while it lives.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;
    ~ScopedCwd();

private:
    std::filesystem::path old_;
};

}  // namespace test_support
