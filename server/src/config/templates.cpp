#include "server/templates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "server/banner.hpp"
#include "support/owned_fd.hpp"

namespace server {

// Each entry is a path relative to the project directory plus its exact contents. The open call in
// write_new_file does not create parent directories, so run_init must make the directories for the
// nested paths before it writes these files.
const std::array<InitTemplate, 4> kInitTemplates = {{
    {"quillspar.toml",
     "fps = 24\n"
     "\n"
     "# Prologue is automatically included into any scene file\n"
     "prologue = \"prologue.py\"\n"},
    {"prologue.py",
     "from quillspar import *\n"
     "\n"
     "set_default_scene(width=300, height=200, color=\"white\", cue_at_start=True)\n"},
    {"scenes/scene1.qspy",
     "with Scene():\n"
     "    stext(\"Hello world!\").fade_out()\n"},
    {"sequences/sequence1.qssq",
     "{\n"
     "  \"scene_files\": [\n"
     "    \"scenes/scene1.qspy\"\n"
     "  ]\n"
     "}\n"},
}};

namespace {

// The command's lines are coloured whatever NO_COLOR says.
using namespace banner;

void print_error(std::ostream& out, std::ostream& err, std::string_view what, const std::filesystem::path& path,
                 std::string_view reason) {
    // Standard output is flushed before the error goes to the error stream, so that on a shared
    // terminal the error appears after the lines already printed.
    out.flush();
    err << "  " << kRed << kBold << "error:" << kReset << ' ' << what << ' ' << path.string() << ": " << reason
        << '\n';
    err.flush();
}

// Creates `dir` with its missing parents; an existing directory is fine.
support::Result<void> create_directory_all(const std::filesystem::path& dir) {
    // Nothing to create for an empty path: the files go to the working directory.
    if (dir.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace

support::Result<bool> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL fails on anything already there, links included, without following them.
    support::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        // EEXIST is the only errno that means "skip". Every other open failure becomes an error
        // carrying the strerror text.
        if (errno == EEXIST) return false;
        return std::unexpected(std::string(std::strerror(errno)));
    }
    std::size_t written = 0;
    // A write may take only part of the buffer, so the loop resumes from the offset reached. It
    // retries when a signal interrupts the call, and it stops at the first other failure.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before strerror runs.
            const int e = errno;
            return std::unexpected(std::string(std::strerror(e)));
        }
        written += static_cast<std::size_t>(n);
    }
    // The close result is checked because a write error can first be reported at close. A failed
    // close fails the whole file even though all bytes were passed to write.
    if (fd.close() != 0) return std::unexpected(std::string(std::strerror(errno)));
    return true;
}

int run_init(const std::filesystem::path& directory, std::ostream& out, std::ostream& err) {
    // The program name is printed before any filesystem work. It appears even if the first
    // directory cannot be made.
    write_name(out);
    out << '\n';

    // The directories are made before any file. The first failure stops the command with status 1,
    // and no file is written.
    if (auto made = create_directory_all(directory); !made) {
        print_error(out, err, "failed to create directory", directory, made.error());
        return 1;
    }
    for (std::string_view name : kInitSubdirectories) {
        const std::filesystem::path sub = directory / name;
        if (auto made = create_directory_all(sub); !made) {
            print_error(out, err, "failed to create directory", sub, made.error());
            return 1;
        }
    }

    for (const InitTemplate& entry : kInitTemplates) {
        const std::filesystem::path path = directory / entry.path;
        // Not following links: a dangling link counts as existing too.
        std::error_code ec;
        // The error code is ignored. If the lookup fails, the status is unknown and counts as not
        // existing, so write_new_file makes the final call and reports any real failure.
        const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
        // A path found here is not opened at all. If something appears between this check and the
        // open, O_EXCL still turns it into a skip rather than an overwrite.
        auto written = exists ? support::Result<bool>(false) : write_new_file(path, entry.text);
        if (!written) {
            print_error(out, err, "failed to create", path, written.error());
            return 1;
        }
        // A false result is a skip, not a failure. The warning goes to the error stream, and the
        // remaining templates are still written.
        if (!*written) {
            out.flush();
            err << "  " << kYellow << kBold << "warning:" << kReset << ' ' << path.string()
                << " already exists, skipping\n";
            continue;
        }
        out << "  " << kGreen << "created" << kReset << ' ' << path.string() << '\n';
    }

    // This summary is reached only when no directory or file failed. Skipped files still end in
    // success with status 0.
    out << '\n'
        << "  " << kBold << kGreen << "initialized" << kReset << " project in " << kBold << directory.string()
        << kReset << '\n'
        << '\n'
        << "  open your project with:\n"
        << '\n'
        << "     " << kBold << "quillspar open " << directory.string() << kReset << '\n'
        << '\n';
    out.flush();
    return 0;
}

}  // namespace server
