#include "support/program_module.hpp"

#include <dlfcn.h>

#include <string>

namespace support {

namespace fs = std::filesystem;

Result<void*> open_program_module(std::string_view file_name, const fs::path& build_path, const char* entry) {
    // A copy beside the program belongs to it, so a broken one is reported
    // rather than passed over for a build's copy that may not match it.
    std::string absent;
    fs::path path = build_path;
    std::error_code ec;
    if (const fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec) {
        fs::path beside = exe.parent_path().parent_path() / "lib" / file_name;
        if (fs::exists(beside, ec))
            path = std::move(beside);
        else
            absent = beside.string() + ": not found; ";
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* e = dlerror();
        return std::unexpected(absent + (e ? e : path.string() + ": cannot be loaded"));
    }
    void* found = dlsym(handle, entry);
    if (found == nullptr) {
        const char* e = dlerror();
        std::string error = e ? e : path.string() + ": no " + entry;
        dlclose(handle);
        return std::unexpected(std::move(error));
    }
    return found;
}

}  // namespace support
