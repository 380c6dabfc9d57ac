// GET /ls on the real server: order, dot-names, depth, links, unreadable
// directories and names that are not UTF-8.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server_fixture/server_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using qs_test::http_get;

// Each test starts from an empty project and reads GET /ls through ls(), which also checks for a
// 200 status and a JSON content type.
class Listing : public qs_test::ServerTest {
protected:
    void SetUp() override {
        // The base setup runs first so the server and its project directory exist before they are
        // emptied.
        qs_test::ServerTest::SetUp();
        // Start from an empty project directory.
        for (const auto& e : fs::directory_iterator(server().project())) fs::remove_all(e.path());
    }
    fs::path project() { return server().project(); }
    void touch(const fs::path& relative) {
        // Missing parent directories are created too, so one path such as "1/2/3/..." makes the
        // whole chain; each file holds one byte.
        fs::create_directories((project() / relative).parent_path());
        std::ofstream(project() / relative) << "x";
    }
    std::string ls() {
        auto r = http_get(port(), api("/ls"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        return r.body;
    }
};

TEST_F(Listing, EmptyProject) { EXPECT_EQ(ls(), "[]"); }

TEST_F(Listing, DirectoriesFirstThenByteOrder) {
    // Directories come before files, and names compare by bytes: "10.txt" before "9.txt", "B.txt"
    // before "a", "a" before "a.txt" before "ab". The dot-names .env and .git are left out.
    for (const char* f : {"B.txt", "a.txt", "ab", "a", "10.txt", "9.txt", ".env", ".git/config", "zeta/in.txt"}) touch(f);
    EXPECT_EQ(ls(), R"([{"name":"zeta","is_dir":true,"children":[{"name":"in.txt","is_dir":false}]},)"
                    R"({"name":"10.txt","is_dir":false},{"name":"9.txt","is_dir":false},{"name":"B.txt","is_dir":false},)"
                    R"({"name":"a","is_dir":false},{"name":"a.txt","is_dir":false},{"name":"ab","is_dir":false}])");
}

TEST_F(Listing, SixLevelsDeep) {
    touch("1/2/3/4/5/6/7/deep.txt");
    touch("1/2/3/4/5/6/level7.txt");
    touch("1/2/3/4/5/level6.txt");
    std::string level6 = R"({"name":"6","is_dir":true,"children":[]})";
    // Directory "6" shows empty children, hiding level7.txt and the "7" subtree, while level6.txt
    // inside "5" is listed.
    std::string expected = R"([{"name":"1","is_dir":true,"children":[{"name":"2","is_dir":true,"children":[)"
                           R"({"name":"3","is_dir":true,"children":[{"name":"4","is_dir":true,"children":[)"
                           R"({"name":"5","is_dir":true,"children":[)" + level6 +
                           R"(,{"name":"level6.txt","is_dir":false}]}]}]}]}]}])";
    EXPECT_EQ(ls(), expected);
}

TEST_F(Listing, LinksAreFilesAndNothingUnreadableFails) {
    touch("real/inner.txt");
    // Symlinks are listed as files, whether they point at a directory or at nothing.
    fs::create_directory_symlink("real", project() / "link-to-dir");
    fs::create_symlink("nowhere", project() / "dangling");
    fs::create_directory(project() / "locked");
    touch("locked/hidden.txt");
    ::chmod((project() / "locked").c_str(), 0);
    const bool root = ::geteuid() == 0;  // root reads the directory anyway
    std::string locked = root ? R"({"name":"locked","is_dir":true,"children":[{"name":"hidden.txt","is_dir":false}]})"
                              : R"({"name":"locked","is_dir":true,"children":[]})";
    EXPECT_EQ(ls(), "[" + locked +
                        R"(,{"name":"real","is_dir":true,"children":[{"name":"inner.txt","is_dir":false}]},)"
                        R"({"name":"dangling","is_dir":false},{"name":"link-to-dir","is_dir":false}])");
    ::chmod((project() / "locked").c_str(), 0755);
}

TEST_F(Listing, NamesThatAreNotUtf8) {
    std::ofstream(project() / "caf\xe9.txt") << "x";
    // Byte 0xE9 is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(ls(), "[{\"name\":\"caf\xef\xbf\xbd.txt\",\"is_dir\":false}]");
}

TEST_F(Listing, PartialFilesOfASaveAreNotListed) {
    touch("scene.qspy");
    std::ofstream(project() / ".scene.qs-tmp-1-0.qspy") << "partial";
    EXPECT_EQ(ls(), R"([{"name":"scene.qspy","is_dir":false}])");
}

}  // namespace
