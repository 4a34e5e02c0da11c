/*
 * Saves the old value before each change to the environment or working folder, and restores it in
 * the destructor.
 */
#include "test_support/env.hpp"

#include <cstdlib>
#include <system_error>

namespace test_support {

ScopedEnv::~ScopedEnv() {
    // If an unset variable is set to "1" and then "2", going backwards restores "1" first and then
    // unsets it.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

void ScopedEnv::remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    // Copied, since later changes may invalidate getenv's pointer; none differs from an empty
    // value.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ignored;
    // The overload with an error code does not throw for a vanished folder, as a destructor must
    // not.
    std::filesystem::current_path(old_, ignored);
}

}  // namespace test_support
