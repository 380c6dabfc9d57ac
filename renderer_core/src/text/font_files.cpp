#include "font_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "renderer_core/resources.hpp"

namespace renderer_core {

std::vector<std::filesystem::path> walk_font_dir(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> result;
    std::vector<std::filesystem::path> stack{dir};
    // Directories already listed, by identity: links may lead back up the tree.
    std::set<std::pair<dev_t, ino_t>> visited;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) visited.emplace(st.st_dev, st.st_ino);

    while (!stack.empty()) {
        std::filesystem::path current = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        std::filesystem::directory_iterator it(current, ec);
        if (ec) continue;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::filesystem::path full = current / it->path().filename();
            if (::stat(full.c_str(), &st) != 0) {
                result.push_back(std::move(full));  // unreadable metadata: the read reports it
            } else if (S_ISDIR(st.st_mode)) {
                if (visited.emplace(st.st_dev, st.st_ino).second) stack.push_back(std::move(full));
            } else if (S_ISREG(st.st_mode)) {
                result.push_back(std::move(full));
            }
            // FIFOs, sockets and devices are never fonts; reading one could block.
        }
    }
    return result;
}

namespace fonts {

bool has_font_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "..") return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
    static constexpr std::array<std::string_view, 6> accepted{"ttf", "otf", "ttc", "otc", "woff", "woff2"};
    return std::find(accepted.begin(), accepted.end(), ext) != accepted.end();
}

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

support::Result<std::vector<unsigned char>> read_font_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (static_cast<unsigned long long>(st.st_size) > kMaxFontFileBytes)
        return std::unexpected(std::string("file is larger than the 256 MiB limit for font files"));

    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            // The file may have grown since fstat; keep reading up to the limit.
            if (bytes.size() >= kMaxFontFileBytes + 1) break;
            bytes.resize(std::min(kMaxFontFileBytes + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > kMaxFontFileBytes)
        return std::unexpected(std::string("file is larger than the 256 MiB limit for font files"));
    bytes.resize(done);
    return bytes;
}

bool is_woff_data(const std::vector<unsigned char>& bytes) {
    if (bytes.size() < 4) return false;
    const std::string_view tag(reinterpret_cast<const char*>(bytes.data()), 4);
    return tag == "wOFF" || tag == "wOF2";
}

namespace {

struct Components {
    bool absolute = false;
    std::vector<std::string_view> parts;
};

Components components(const std::string& text) {
    Components c;
    c.absolute = !text.empty() && text.front() == '/';
    std::size_t i = 0;
    bool first = true;
    while (i <= text.size()) {
        const std::size_t slash = std::min(text.find('/', i), text.size());
        const std::string_view part(text.data() + i, slash - i);
        if (!part.empty()) {
            // "." only counts as the very first component of a relative path.
            if (part != "." || (first && !c.absolute && i == 0)) c.parts.push_back(part);
            first = false;
        }
        i = slash + 1;
    }
    return c;
}

}  // namespace

bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
    const Components ca = components(a.native());
    const Components cb = components(b.native());
    return ca.absolute == cb.absolute && ca.parts == cb.parts;
}

std::vector<std::filesystem::path> usable_font_files(const std::vector<std::filesystem::path>& dirs) {
    std::vector<std::filesystem::path> files;
    for (const auto& dir : dirs) {
        for (auto& path : walk_font_dir(dir)) {
            if (!has_font_extension(path)) continue;
            auto bytes = read_font_file(path);
            if (!bytes || is_woff_data(*bytes)) continue;
            std::error_code ec;
            auto absolute = std::filesystem::absolute(path, ec);
            files.push_back(ec ? std::move(path) : std::move(absolute));
        }
    }
    return files;
}

}  // namespace fonts
}  // namespace renderer_core
