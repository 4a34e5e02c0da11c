// A private node state directory for the file-reader targets: made once per process in the temporary folder,
// named by ORMEL_NODE_STATE_DIR and TARNWICK_STATE_DIR, with the credential store switched off so that only
// files are read; removed when the process runs its exit handlers (libFuzzer does not always, so scripts/fuzz
// points TMPDIR into the build folder).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fuzz {

inline const std::filesystem::path& node_state_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "ormel-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::filesystem::path made(pattern);
        ::setenv("ORMEL_NODE_STATE_DIR", made.c_str(), 1);
        ::setenv("TARNWICK_STATE_DIR", made.c_str(), 1);
        ::setenv("ORMEL_NODE_NO_KEYCHAIN", "1", 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(node_state_dir(), ignored);
        });
        return made;
    }();
    return dir;
}

inline void write_state_file(std::string_view name, std::string_view bytes) {
    std::ofstream out(node_state_dir() / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

inline void remove_state_file(std::string_view name) {
    std::error_code ignored;
    std::filesystem::remove(node_state_dir() / name, ignored);
}

}  // namespace fuzz
