// Removal of superseded runtime folders from the family home's runtime store, after the gateway service has been
// switched and found healthy. It errs on the side of keeping: only folders that their own manifest names as runtime
// folders are considered, a folder stays when a path to keep or a running executable of this user lies inside it,
// and any doubt about which executables run stops the whole collection before anything is removed.
//
// Every call blocks its thread; failures are one English sentence.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bundled_runtime::retention {

inline constexpr std::string_view redirected_store_sentence = "Runtime store is redirected.";

// Where the running processes are read from, and whose count: the system's process file system and our effective
// user, unless a test names others.
struct ProcessTable {
    std::filesystem::path root = "/proc";
    uid_t user = ::geteuid();
};

// Removes every runtime folder of "tools/desktop-runtime" below `home` that no path of `keep` (each must exist) and
// no live executable lies inside. Nothing is removed unless the store, its candidates, the paths to keep and the
// process list could all be read; a removal that fails ends the collection, and folders removed before it stay
// removed.
std::expected<void, std::string> collect_after_healthy(const std::filesystem::path& home,
                                                       const std::vector<std::filesystem::path>& keep,
                                                       const ProcessTable& processes = {});

// The executables the user's processes run, as the system reports their links. A process of the user whose link
// cannot be read, and that is not a zombie, is a failure: it might run from any folder.
std::expected<std::vector<std::filesystem::path>, std::string> live_executables(const ProcessTable& processes = {});

}  // namespace bundled_runtime::retention
