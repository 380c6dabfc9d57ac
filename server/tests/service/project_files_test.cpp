// GET and PUT /file, POST /new-file and POST /new-dir on the real server:
// path rules, replies, what reaches the disk, the configuration reload and
// its broadcast, and the hardened cases (links, pipes, NUL, failed writes,
// full disks, long names).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/small_tmpfs.hpp"
#include "server_fixture/server_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qs_test::http_get;
using qs_test::http_request;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opens in binary mode so bytes such as a BOM or "\r\n" reach the disk unchanged. The temporary
// stream truncates any existing file and closes at the end of the statement, so the file is
// complete before the next request to the server.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Names in the directory that start with "." (where a partial file would show).
std::vector<std::string> dot_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with('.')) out.push_back(e.path().filename().string());
    return out;
}

// Each helper builds its URL with api(...) against the running server's port. post_json sets
// Content-Type to application/json, which the new-item routes require: the same body sent as
// text/plain gets 415 further down.
class ProjectFiles : public qs_test::ServerTest {
protected:
    fs::path project() { return server().project(); }
    // path_query is pasted into the query string as given, so callers pass it already
    // percent-encoded: "%2F" for "/" and "%2B" for a literal "+".
    qs_test::HttpReply get_file(const std::string& path_query) { return http_get(port(), api("/file", "path=" + path_query)); }
    qs_test::HttpReply put_file(const std::string& path_query, const std::string& body) {
        return http_request(port(), "PUT", api("/file", "path=" + path_query), body);
    }
    qs_test::HttpReply post_json(const std::string& route, const std::string& body) {
        return http_request(port(), "POST", api(route), body, {{"Content-Type", "application/json"}});
    }
};

TEST_F(ProjectFiles, PathsThatLeaveTheProjectAreRefusedBeforeTheDisk) {
    // The file the ".." paths below aim at. After every refused GET and PUT it must still read
    // "secret".
    spit(server().root() / "outside.txt", "secret");
    // Covers absolute paths, encoded slashes and backslashes, drive-letter forms, a bare "..", and
    // NUL bytes (%00). One of them would name quillspar.toml if the name were cut at the NUL.
    // Reading and writing must both refuse each one with 400 "invalid path".
    const char* paths[] = {"/etc/hostname", "%2Fetc%2Fhostname", "%5Cetc", "..%2Foutside.txt", "scenes%2F..%2F..%2Foutside.txt",
                           "scenes%5C..%5C..%5Coutside.txt", "C:x", "c%3A%2Fx", "..", "a%00b", "quillspar.toml%00.txt"};
    for (const char* p : paths) {
        auto g = get_file(p);
        EXPECT_EQ(g.status, 400) << p;
        EXPECT_EQ(g.body, "invalid path") << p;
        auto w = put_file(p, "x");
        EXPECT_EQ(w.status, 400) << p;
        EXPECT_EQ(w.body, "invalid path") << p;
    }
    EXPECT_EQ(slurp(server().root() / "outside.txt"), "secret");
    // A name that merely holds two dots is fine.
    spit(project() / "a..b", "ok");
    // Only a whole ".." component is refused, not two dots inside a name.
    EXPECT_EQ(get_file("a..b").body, "ok");
}

TEST_F(ProjectFiles, Reads) {
    // A BOM and CRLF line ends. The rows below expect them back byte for byte, so a read neither
    // strips the BOM nor converts line ends.
    spit(project() / "bom.txt", "\xEF\xBB\xBFline\r\nnext");
    // The trailing 0xff makes the text invalid UTF-8, so the read is expected to fail with 500
    // rather than return altered text.
    spit(project() / "bad.bin", "ok\xff");
    spit(project() / "a+b.txt", "plus");
    fs::create_symlink("bom.txt", project() / "link.txt");
    fs::create_symlink("missing.txt", project() / "dangling.txt");
    // A FIFO. Opening it plainly would block until a writer appears, so the 500 row for it also
    // shows that the read does not wait.
    ASSERT_EQ(::mkfifo((project() / "pipe").c_str(), 0600), 0);
    // Each row gives the query as sent, the expected status and the exact reply body.
    struct Case {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"bom.txt", 200, "\xEF\xBB\xBFline\r\nnext"},
        {"./bom.txt", 200, "\xEF\xBB\xBFline\r\nnext"},
        {"link.txt", 200, "\xEF\xBB\xBFline\r\nnext"},  // a link inside the project is the user's own
        {"a%2Bb.txt", 200, "plus"},
        {"a+b.txt", 404, "file not found"},             // "+" is a space
        {"missing.txt", 404, "file not found"},
        {"no-dir/missing.txt", 404, "file not found"},
        {"dangling.txt", 404, "file not found"},
        {"scenes", 500, "could not read file"},
        {"bad.bin", 500, "could not read file"},
        {"pipe", 500, "could not read file"},           // never waits for a writer
        {"bom.txt/x", 500, "could not read file"},
    };
    // Every reply, error replies included, must carry the UTF-8 plain-text content type.
    for (const auto& c : cases) {
        auto r = get_file(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.path;
    }
    // With no path parameter, the framework's query parsing refuses the request before the handler
    // runs, and its own message is the body.
    auto missing = http_get(port(), api("/file"));
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `path`");
}

TEST_F(ProjectFiles, WritesReplaceTheFileWhole) {
    spit(project() / "keep.txt", "old text");
    ::chmod((project() / "keep.txt").c_str(), 0640);
    // For 204 rows the reply must be empty and have no content type, and a later read must return
    // exactly the body written. Error rows pass the operating system's error text through as the
    // reply.
    struct Case {
        std::string path, body;
        int status;
        std::string reply;
    } cases[] = {
        {"keep.txt", "new", 204, ""},
        {"scenes%2Fnew.qspy", "print(1)\n", 204, ""},
        {"empty.txt", "", 204, ""},
        {"no-dir/x.txt", "x", 500, "No such file or directory (os error 2)"},
        {"scenes", "x", 500, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto r = put_file(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.reply) << c.path;
        if (c.status == 204) {
            EXPECT_FALSE(r.header("content-type")) << c.path;
            EXPECT_EQ(get_file(c.path).body, c.body) << c.path;
        }
    }
    // The failed write to "no-dir/x.txt" must not have created the missing directory.
    EXPECT_FALSE(fs::exists(project() / "no-dir"));
    // keep.txt was set to 0640 before the save. The replaced file must still have owner read/write
    // and group read, and nothing else.
    EXPECT_EQ(fs::status(project() / "keep.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Neither directory may hold a leftover dot-named file after the saves.
    EXPECT_EQ(dot_names(project()), std::vector<std::string>{});
    EXPECT_EQ(dot_names(project() / "scenes"), std::vector<std::string>{});
}

TEST_F(ProjectFiles, RefusedBodiesLeaveTheFileAsItWas) {
    spit(project() / "keep.txt", "old text");
    // 2'097'153 is one byte over 2 MiB (2 × 1024 × 1024 = 2'097'152). The framework's body limit
    // refuses it with 413 before the handler sees it.
    auto big = put_file("keep.txt", std::string(2'097'153, 'a'));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
    // 0xc3 starts a two-byte sequence but "(" is no continuation byte, so the body is invalid
    // UTF-8 and gets 400.
    auto bad = put_file("keep.txt", "ok\xc3(");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.body.starts_with("Request body didn't contain valid UTF-8: ")) << bad.body;
    // Neither refused body changed the file.
    EXPECT_EQ(slurp(project() / "keep.txt"), "old text");
    // A body of exactly 2'097'152 bytes is accepted, so the limit includes its own value.
    auto limit = put_file("keep.txt", std::string(2'097'152, 'b'));
    EXPECT_EQ(limit.status, 204);
    EXPECT_EQ(fs::file_size(project() / "keep.txt"), 2'097'152u);
}

TEST_F(ProjectFiles, LinksAndPipes) {
    // A link keeps being a link; the file it names is replaced, in or out of the project.
    spit(project() / "target.txt", "in");
    spit(server().root() / "outside.txt", "out");
    fs::create_symlink("target.txt", project() / "inner-link");
    fs::create_symlink(server().root() / "outside.txt", project() / "outer-link");
    // A link is followed even when its target lies outside the project; only the path as written
    // is checked.
    EXPECT_EQ(get_file("outer-link").body, "out");
    EXPECT_EQ(put_file("inner-link", "in 2").status, 204);
    EXPECT_EQ(put_file("outer-link", "out 2").status, 204);
    // The saves wrote through both links without replacing either link with a regular file.
    EXPECT_TRUE(fs::is_symlink(project() / "inner-link"));
    EXPECT_TRUE(fs::is_symlink(project() / "outer-link"));
    EXPECT_EQ(slurp(project() / "target.txt"), "in 2");
    EXPECT_EQ(slurp(server().root() / "outside.txt"), "out 2");
    // A dangling link: its target is created beside it.
    fs::create_symlink("made-by-put.txt", project() / "dangling");
    // The dangling link's relative target resolves beside the link, and the save creates that
    // file.
    EXPECT_EQ(put_file("dangling", "made").status, 204);
    EXPECT_EQ(slurp(project() / "made-by-put.txt"), "made");

    // A pipe is not a file to save into: refused at once, nobody waits.
    ASSERT_EQ(::mkfifo((project() / "pipe").c_str(), 0600), 0);
    auto p = put_file("pipe", "x");
    // Writing to a pipe is refused with the server's own message, not an OS error text.
    EXPECT_EQ(p.status, 500);
    EXPECT_EQ(p.body, "not a regular file");
}

TEST_F(ProjectFiles, NewFilesAndDirectories) {
    // A dangling link and a link to a missing directory outside the project. Both must count as
    // existing names, and nothing may be created through either.
    fs::create_symlink("nowhere.txt", project() / "dangling");
    fs::create_symlink(server().root() / "elsewhere", project() / "out-link");
    // An empty "made" means that row checks nothing on disk. Rows run in order, so the second
    // "a.txt" row meets the file the first one made.
    struct Case {
        std::string route, body;
        int status;
        std::string reply;
        std::string made;  // what must exist afterwards, relative to the project
    } cases[] = {
        {"/new-file", R"({"dir":"","name":"a.txt"})", 204, "", "a.txt"},
        {"/new-file", R"({"dir":"","name":"a.txt"})", 409, "already exists", ""},
        {"/new-file", R"({"dir":".","name":"scenes"})", 409, "already exists", ""},
        {"/new-file", R"(["scenes","b.qspy"])", 204, "", "scenes/b.qspy"},
        {"/new-file", R"({"dir":"","name":"dangling"})", 409, "already exists", ""},
        {"/new-file", R"({"name":"c.txt","dir":"scenes","other":1})", 204, "", "scenes/c.txt"},
        {"/new-file", R"({"dir":"missing","name":"x"})", 500, "No such file or directory (os error 2)", ""},
        {"/new-dir", R"({"dir":"scenes","name":"sub"})", 204, "", "scenes/sub"},
        {"/new-dir", R"({"dir":"scenes","name":"sub"})", 409, "already exists", ""},
        {"/new-dir", R"({"dir":"missing","name":"sub"})", 500, "No such file or directory (os error 2)", ""},
        {"/new-dir", R"({"dir":"","name":"out-link"})", 409, "already exists", ""},
    };
    // Rows include the array form ["scenes","b.qspy"], read positionally as dir then name, and an
    // object with an extra field, which is ignored.
    for (const auto& c : cases) {
        auto r = post_json(c.route, c.body);
        EXPECT_EQ(r.status, c.status) << c.route << ' ' << c.body;
        EXPECT_EQ(r.body, c.reply) << c.route << ' ' << c.body;
        if (!c.made.empty()) {
            EXPECT_TRUE(fs::exists(project() / c.made)) << c.made;
        }
    }
    // new-dir made a directory, not a file.
    EXPECT_TRUE(fs::is_directory(project() / "scenes" / "sub"));
    // new-file creates an empty file.
    EXPECT_EQ(fs::file_size(project() / "a.txt"), 0u);
    // The 409 for "dangling" means the link's target was not created.
    EXPECT_FALSE(fs::exists(project() / "nowhere.txt"));  // nothing written through the dangling link
    // The 409 for "out-link" means new-dir made nothing at the link's target either.
    EXPECT_FALSE(fs::exists(server().root() / "elsewhere"));
    EXPECT_FALSE(fs::exists(project() / "missing"));

    const std::string refused_names[] = {"", ".", "..", "a/b", "a\\\\b", "a\\u0000b"};
    // "scenes/.." is refused even though it resolves to the project itself, so any ".." component
    // in dir fails. "\\\\server" decodes to a name starting with two backslashes.
    const std::string refused_dirs[] = {"/tmp", "\\\\server", "C:", "..", "scenes/..", "a\\u0000"};
    // Both routes must apply the same checks on name and dir.
    for (const char* route : {"/new-file", "/new-dir"}) {
        for (const auto& name : refused_names) {
            auto r = post_json(route, R"({"dir":"","name":")" + name + R"("})");
            EXPECT_EQ(r.status, 400) << route << " name " << name;
            EXPECT_EQ(r.body, "invalid path") << route << " name " << name;
        }
        for (const auto& dir : refused_dirs) {
            auto r = post_json(route, R"({"dir":")" + dir + R"(","name":"x"})");
            EXPECT_EQ(r.status, 400) << route << " dir " << dir;
            EXPECT_EQ(r.body, "invalid path") << route << " dir " << dir;
        }
    }
    // The framework's refusals of the body.
    auto short_array = post_json("/new-file", R"(["only"])");
    // A one-element array has no name, so the framework refuses it with 422 and names the body's
    // type in its message.
    EXPECT_EQ(short_array.status, 422);
    EXPECT_NE(short_array.body.find("struct NewItemBody with 2 elements"), std::string::npos) << short_array.body;
    // The body is valid JSON, but the content type is text/plain, so the framework answers 415
    // before parsing it.
    auto not_json = http_request(port(), "POST", api("/new-dir"), R"({"dir":"","name":"x"})", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(not_json.status, 415);
}

// A save may name the version of the file it was made over (the ETag of a
// read or an earlier save): it writes only over that version.
TEST_F(ProjectFiles, ASaveThatNamesAVersionWritesOnlyOverThatVersion) {
    // Same as put_file, but sends the given precondition headers with the request.
    auto put_if = [&](const std::string& path, const std::string& body, qs_test::Headers headers) {
        return http_request(port(), "PUT", api("/file", "path=" + path), body, std::move(headers));
    };
    spit(project() / "a.txt", "one");
    auto read = get_file("a.txt");
    ASSERT_EQ(read.status, 200);
    // The ETag of a read names the version of the file on disk.
    const std::string first = read.header("ETag").value_or("");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(get_file("a.txt").header("ETag"), first) << "the same file, the same version";

    // A save whose If-Match names the current version is written. Its 204 carries the new version,
    // which is also what a fresh read reports.
    auto saved = put_if("a.txt", "two", {{"If-Match", first}});
    EXPECT_EQ(saved.status, 204);
    const std::string second = saved.header("ETag").value_or("");
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(get_file("a.txt").header("ETag"), second);

    struct Case {
        const char* what;
        const char* path;
        qs_test::Headers headers;
        int status;
    };
    spit(project() / "theirs.txt", "theirs");
    // This tag goes stale at once, because the next line rewrites the file directly, outside the
    // server.
    const std::string theirs = get_file("theirs.txt").header("ETag").value_or("");
    spit(project() / "theirs.txt", "changed by another program");
    // Every row must get 409. If-Match fails when the tag is stale, belongs to another file, or
    // when no file exists (even "*"). If-None-Match "*" fails when the file exists.
    const Case cases[] = {
        {"the version before the last save", "a.txt", {{"If-Match", first}}, 409},
        {"a version of another file", "a.txt", {{"If-Match", theirs}}, 409},
        {"a file changed by another program", "theirs.txt", {{"If-Match", theirs}}, 409},
        {"no file wanted, one there", "a.txt", {{"If-None-Match", "*"}}, 409},
        {"a version, no file there", "gone.txt", {{"If-Match", first}}, 409},
        {"any version, no file there", "gone.txt", {{"If-Match", "*"}}, 409},
    };
    for (const Case& c : cases) {
        // For "gone.txt" the file cannot be opened, so before and after both read as empty.
        const std::string before = slurp(project() / c.path);
        auto r = put_if(c.path, "mine", c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, "file changed on disk") << c.what;
        // The refusal carries the same ETag that a read reports now, so a client learns the
        // version actually on disk.
        EXPECT_EQ(r.header("ETag"), get_file(c.path).header("ETag")) << c.what << ": the refusal names the version there";
        EXPECT_EQ(slurp(project() / c.path), before) << c.what << ": the file is untouched";
    }
    // Neither refused save created "gone.txt".
    EXPECT_FALSE(fs::exists(project() / "gone.txt"));
    EXPECT_TRUE(dot_names(project()).empty()) << "no partial file is left";

    // No file wanted and none there; and a save without a precondition writes as it always did.
    EXPECT_EQ(put_if("new.txt", "new", {{"If-None-Match", "*"}}).status, 204);
    EXPECT_EQ(slurp(project() / "new.txt"), "new");
    EXPECT_EQ(put_file("a.txt", "three").status, 204);
    // If-Match "*" succeeds when any version exists.
    EXPECT_EQ(put_if("a.txt", "any", {{"If-Match", "*"}}).status, 204);
    EXPECT_EQ(slurp(project() / "a.txt"), "any");
}

// Two pages that read one version save at one moment: one text is written,
// the other save is refused and its text reaches the disk never, also
// against many writers at once (the check and the rename are one step).
TEST_F(ProjectFiles, SavesRacingOverOneVersionWriteExactlyOne) {
    spit(project() / "race.txt", "start");
    // Five rounds with two writers and two rounds with eight. Each round reads the tag again,
    // because the previous round's winner changed the file.
    for (const int writers : {2, 2, 2, 2, 2, 8, 8}) {
        const std::string version = get_file("race.txt").header("ETag").value_or("");
        ASSERT_FALSE(version.empty());
        // Each thread counts itself in and spins until all have arrived, so the requests leave as
        // close together as possible.
        std::atomic<int> ready{0};
        // Each thread writes only its own slot, and the slots are read only after every join.
        std::vector<int> statuses(writers);
        std::vector<std::thread> threads;
        for (int i = 0; i < writers; ++i) {
            // i is captured by value so each thread sends its own text; everything else is shared
            // by reference.
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < writers) std::this_thread::yield();
                statuses[i] = http_request(port(), "PUT", api("/file", "path=race.txt"), "text of writer " + std::to_string(i),
                                           {{"If-Match", version}}).status;
            });
        }
        for (auto& t : threads) t.join();
        // -1 means no 204 has been seen yet. A second 204 in the same round fails the check below.
        int written = -1;
        for (int i = 0; i < writers; ++i) {
            EXPECT_TRUE(statuses[i] == 204 || statuses[i] == 409) << statuses[i];
            if (statuses[i] == 204) {
                EXPECT_EQ(written, -1) << "two saves over one version were both written";
                written = i;
            }
        }
        ASSERT_NE(written, -1) << "one save is written";
        // The file must hold exactly the winner's text, whole, with no other writer's text in it.
        EXPECT_EQ(slurp(project() / "race.txt"), "text of writer " + std::to_string(written));
    }
    EXPECT_TRUE(dot_names(project()).empty());
}

// Programs that write a file in place with text of the same length and set
// its modification time back (as cp -p, touch -r and rsync --inplace -t do)
// still leave a version of their own: a save over the page's version is refused.
TEST_F(ProjectFiles, InPlaceWritesThatKeepSizeAndTimeAreNewVersions) {
    struct Case {
        const char* what;
        const char* command;  // run in the project directory on a.txt
    };
    // Both texts are 15 bytes. The commands copy with times kept (cp -p), overwrite without
    // truncating ("1<>" opens read-write), and rewrite in place then restore the nanosecond times
    // from the earlier stat.
    const Case cases[] = {
        {"cp -p of a file of the same length and time", "touch -r a.txt theirs.txt && cp -p theirs.txt a.txt"},
        {"written in place, then touch -r", "touch -r a.txt ref && printf 'their text, too' 1<> a.txt && touch -r ref a.txt"},
        {"written in place, times set back (rsync --inplace -t)",
         "/usr/bin/python3 -c \"import os; st = os.stat('a.txt'); f = open('a.txt', 'r+b'); f.write(b'their text, too'); "
         "f.close(); os.utime('a.txt', ns=(st.st_atime_ns, st.st_mtime_ns))\""},
    };
    for (const Case& c : cases) {
        spit(project() / "a.txt", "the page's text");
        spit(project() / "theirs.txt", "their text, too");
        const std::string page = get_file("a.txt").header("ETag").value_or("");
        ASSERT_FALSE(page.empty());
        struct stat before{};
        // Taken after the page's read, so it is compared with the state after the other program's
        // write.
        ASSERT_EQ(::stat((project() / "a.txt").c_str(), &before), 0);
        const std::string command = "cd '" + project().string() + "' && " + c.command;
        ASSERT_EQ(std::system(command.c_str()), 0) << c.what;
        struct stat after{};
        ASSERT_EQ(::stat((project() / "a.txt").c_str(), &after), 0);
        ASSERT_EQ(slurp(project() / "a.txt"), "their text, too") << c.what;
        // Guards the setup. If a command changed the size, inode or modification time, the case
        // would not test what it claims, so the test stops. The version must therefore change on
        // something besides these three.
        ASSERT_TRUE(after.st_size == before.st_size && after.st_ino == before.st_ino &&
                    after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
            << c.what << ": the write kept size, inode and modification time";

        // Both the fresh read's tag and the refused save show that the server treats the in-place
        // write as a new version.
        EXPECT_NE(get_file("a.txt").header("ETag"), page) << c.what;
        auto saved = http_request(port(), "PUT", api("/file", "path=a.txt"), "the page's save", {{"If-Match", page}});
        EXPECT_EQ(saved.status, 409) << c.what;
        EXPECT_EQ(slurp(project() / "a.txt"), "their text, too") << c.what << ": their text stays";
    }
}

// A file that grows while it is read (a log a running script writes) opens
// every time, as it stood when read, under a version a save over it does
// not match while the file moves on; once it rests, its version is its own.
TEST_F(ProjectFiles, AGrowingFileOpensAsItStood) {
    const fs::path log = project() / "run.log";
    std::string start;
    // Builds at least 4 MiB (4 << 20 = 4'194'304 bytes) of numbered lines, so that appends land
    // while a read is under way.
    for (int i = 0; start.size() < (std::size_t(4) << 20); ++i) start += "line " + std::to_string(i) + " of the run so far\n";
    spit(log, start);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        // O_APPEND sends each write to the end, so the starting text is never overwritten. An
        // ASSERT here returns only from the lambda.
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Appends a line every 2 ms until writing is cleared.
        for (int i = 0; writing.load(); ++i) {
            const std::string line = "appended line " + std::to_string(i) + "\n";
            ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            std::this_thread::sleep_for(2ms);
        }
        ::close(fd);
    });
    int opened = 0, refused = 0;
    for (int i = 0; i < 10; ++i) {
        auto read = get_file("run.log");
        // Every read must succeed while the file keeps growing. The message shows at most 100
        // bytes of an error body.
        EXPECT_EQ(read.status, 200) << read.body.substr(0, 100);
        if (read.status != 200) continue;
        ++opened;
        // The body must start with the whole starting text. Some appended lines may follow it.
        EXPECT_TRUE(read.body.starts_with(start)) << "read " << i;
        const auto version = read.header("ETag");
        ASSERT_TRUE(version);
        // During the 10 ms wait several appends land, so the tag from the read is stale and the
        // save must get 409.
        std::this_thread::sleep_for(10ms);
        auto saved = http_request(port(), "PUT", api("/file", "path=run.log"), "over the log", {{"If-Match", *version}});
        refused += saved.status == 409;
        EXPECT_EQ(saved.status, 409) << "read " << i << ": a save over a log that moved on";
    }
    // The writer is stopped and joined before the final checks, so the log is at rest.
    writing = false;
    writer.join();
    EXPECT_EQ(opened, 10);
    EXPECT_EQ(refused, 10);
    EXPECT_TRUE(slurp(log).starts_with(start)) << "the log was never written over";
    auto rested = get_file("run.log");
    ASSERT_EQ(rested.status, 200);
    // Once at rest, a read returns the whole file. Its tag then matches, so the save with it is
    // written.
    EXPECT_TRUE(rested.body == slurp(log));
    EXPECT_EQ(http_request(port(), "PUT", api("/file", "path=run.log"), "over the log",
                           {{"If-Match", rested.header("ETag").value_or("")}}).status, 204);
    EXPECT_EQ(slurp(log), "over the log");
}

// Saving quillspar.toml reloads the configuration and every open connection hears of it.
class ConfigSaves : public ProjectFiles {
protected:
    // Every new WebSocket connection first receives the configuration in use; here the server
    // starts at fps 24.
    std::unique_ptr<qs_test::WsClient> connect() {
        auto ws = std::make_unique<qs_test::WsClient>(port(), api("/ws"));
        EXPECT_TRUE(ws->connected()) << ws->error();
        EXPECT_EQ(ws->next(), R"({"type":"config","fps":24})");
        return ws;
    }
};

TEST_F(ConfigSaves, ValidTextIsBroadcastBrokenTextIsNot) {
    auto first = connect();
    auto second = connect();

    // Unparseable TOML gets 422 with a message, but the text is still saved (next lines), and no
    // connection hears anything within 300 ms.
    auto broken = put_file("quillspar.toml", "fps = [");
    EXPECT_EQ(broken.status, 422);
    EXPECT_FALSE(broken.body.empty());
    EXPECT_EQ(get_file("quillspar.toml").body, "fps = [");
    EXPECT_EQ(first->next(300ms), std::nullopt);

    // Valid text is saved, reloaded and broadcast to every open connection.
    EXPECT_EQ(put_file("quillspar.toml", "fps = 30\n").status, 204);
    EXPECT_EQ(first->next(), R"({"type":"config","fps":30})");
    EXPECT_EQ(second->next(), R"({"type":"config","fps":30})");
    // A new connection starts from the stored configuration.
    qs_test::WsClient third(port(), api("/ws"));
    EXPECT_EQ(third.next(), R"({"type":"config","fps":30})");

    // Another directory's quillspar.toml reloads the project's own file.
    EXPECT_EQ(put_file("scenes%2Fquillspar.toml", "fps = 99\n").status, 204);
    EXPECT_EQ(first->next(), R"({"type":"config","fps":30})");
    EXPECT_EQ(slurp(project() / "scenes" / "quillspar.toml"), "fps = 99\n");
    // Letter case counts: no reload.
    EXPECT_EQ(put_file("QUILLSPAR.toml", "fps = 5\n").status, 204);
    EXPECT_EQ(first->next(300ms), std::nullopt);
}

// A quillspar.toml that does not parse stays on disk, and the settings
// before it stay in use; GET /config says so, and a change made to the file
// by another program is taken up when the settings are next used.
TEST_F(ConfigSaves, TheSettingsInUseAndTheFileOnDisk) {
    auto ws = connect();
    const fs::path config = project() / "quillspar.toml";
    // Returns the body of GET /config after checking its status and JSON content type.
    auto config_state = [&] {
        auto r = http_get(port(), api("/config"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        return r.body;
    };
    // Creates the prologue file that the configuration saved next names.
    spit(project() / "prologue.py", "");
    EXPECT_EQ(put_file("quillspar.toml", "fps = 60\nprologue = \"prologue.py\"\n").status, 204);
    EXPECT_EQ(ws->next(), R"({"type":"config","fps":60})");
    EXPECT_EQ(config_state(), R"({"fps":60,"prologue":"prologue.py","font_directories":[],"file_error":null})");

    // A broken save still stores the text and returns its version. The settings in use stay at fps
    // 60 with the prologue, and file_error reports the line of the fault.
    auto broken = put_file("quillspar.toml", "fps = 30\nprologue = \n");
    EXPECT_EQ(broken.status, 422);
    EXPECT_EQ(broken.header("ETag"), get_file("quillspar.toml").header("ETag")) << "the text saved has a version";
    const std::string state = config_state();
    EXPECT_TRUE(state.starts_with(R"({"fps":60,"prologue":"prologue.py","font_directories":[],"file_error":")")) << state;
    EXPECT_NE(state.find("line 2"), std::string::npos) << state;
    EXPECT_EQ(ws->next(300ms), std::nullopt);

    // heard is the broadcast expected, with nullopt meaning none. An empty state means only the
    // prefix check below applies.
    struct Change {
        const char* what;
        std::string text;
        std::optional<std::string> heard;
        std::string state;
    };
    // The "mended" rows set no prologue, so the reloaded state reports it as null.
    const Change changes[] = {
        {"mended by another program", "fps = 30\n", R"({"type":"config","fps":30})",
         R"({"fps":30,"prologue":null,"font_directories":[],"file_error":null})"},
        {"broken by another program", "fps = \"x\"\n", std::nullopt, ""},
        {"mended again, fonts named", "fps = 12\nfont_directories = [\"fonts\"]\n", R"({"type":"config","fps":12})",
         R"({"fps":12,"prologue":null,"font_directories":["fonts"],"file_error":null})"},
    };
    // Writes the file directly, outside the server. The GET /config that follows notices the
    // change, reloads, and broadcasts when the text is valid.
    for (const Change& c : changes) {
        spit(config, c.text);
        const std::string now = config_state();
        // A file broken outside the server keeps the previous row's settings (fps 30) and reports
        // the parse error's position.
        if (c.state.empty()) {
            EXPECT_TRUE(now.starts_with(R"({"fps":30,"prologue":null,"font_directories":[],"file_error":"TOML parse error at line 1, column 7)"))
                << c.what << ": " << now;
        } else {
            EXPECT_EQ(now, c.state) << c.what;
        }
        // Waits up to 5 s for an expected broadcast, and 300 ms when none is expected.
        EXPECT_EQ(ws->next(c.heard ? 5000ms : 300ms), c.heard) << c.what;
        // Asking again with the file unchanged gives the same state and, as the next line checks,
        // no further broadcast.
        EXPECT_EQ(config_state(), now) << c.what << ": an unchanged file is not read again";
        EXPECT_EQ(ws->next(300ms), std::nullopt) << c.what;
    }
}

// A run takes up what quillspar.toml says now, also when another program changed it.
TEST_F(ConfigSaves, ARunTakesUpAConfigurationChangedOnDisk) {
    auto ws = connect();
    // The prologue defines "said" and the scene prints it. The configuration is written directly,
    // not through the server.
    spit(project() / "prologue.py", "said = 'from the prologue'\n");
    spit(project() / "scenes" / "say.qspy", "print(said)\nwith Scene():\n    pass\n");
    spit(project() / "quillspar.toml", "fps = 48\nprologue = \"prologue.py\"\n");
    ws->send_text(R"({"type":"run","path":"scenes/say.qspy"})");
    // Collects messages until one contains the "done" type. The first must be the fps 48
    // configuration, so the run reloaded the file before it started.
    auto heard = ws->until(R"("type":"done")");
    ASSERT_TRUE(heard);
    ASSERT_FALSE(heard->empty());
    EXPECT_EQ(heard->front(), R"({"type":"config","fps":48})");
    // The prologue named in the file written on disk ran before the scene.
    EXPECT_NE(std::find(heard->begin(), heard->end(), R"({"type":"output","text":"from the prologue"})"), heard->end());
    EXPECT_EQ(heard->back(), R"({"type":"done","exit_code":0})");
}

// One font folder listed by many spellings is registered once, and saving
// the same list again registers nothing; only a folder not seen before is.
class FontFolderSaves : public ProjectFiles {
protected:
    // Raises the log level of the resource loader to debug, where each "loaded font" line shows up
    // in the server's output.
    qs_test::ServerOptions options() override {
        qs_test::ServerOptions o;
        o.env.emplace_back("QUILLSPAR_LOG", "warn,renderer_core::resources=debug");
        return o;
    }
    // Counts "loaded font " in everything the server has printed. Each search resumes one byte
    // past the last hit, so no hit is counted twice.
    std::size_t loaded_fonts() {
        const std::string log = server().out();
        std::size_t n = 0;
        for (auto at = log.find("loaded font "); at != std::string::npos; at = log.find("loaded font ", at + 1)) ++n;
        return n;
    }
};

TEST_F(FontFolderSaves, EverySpellingOfAFolderIsRegisteredOnce) {
    fs::create_directories(project() / "fonts");
    fs::create_directories(project() / "more");
    spit(project() / "fonts" / "f.ttf", "not really a font");
    spit(project() / "more" / "g.ttf", "not really a font");
    // Six spellings of one folder: relative, with "./", with a trailing slash, through
    // "scenes/..", with extra "." and "//", and absolute.
    std::string spellings = "\"fonts\", \"./fonts\", \"fonts/\", \"scenes/../fonts\", \"./scenes/./../fonts//\", \"" +
                            (project() / "fonts").string() + "\"";
    const std::string toml = "font_directories = [" + spellings + "]\n";
    // Three saves of the same list must register the folder's font only once.
    for (int save = 0; save < 3; ++save) ASSERT_EQ(put_file("quillspar.toml", toml).status, 204);
    ASSERT_EQ(put_file("quillspar.toml", "font_directories = [" + spellings + ", \"more\"]\n").status, 204);
    // Adding "more" registers its font. After that log line appears, the total must be 2: f.ttf
    // once and g.ttf once.
    ASSERT_TRUE(server().wait_for_log("loaded font more/g.ttf"));
    EXPECT_EQ(loaded_fonts(), 2u) << server().out();
}

// The project's own quillspar.toml, read again after another one is saved,
// may be anything by then; a pipe is refused, not waited on.
TEST_F(ConfigSaves, AProjectConfigurationThatIsNoReadableFileIsTheReadError) {
    // Each row leaves the project's quillspar.toml as a pipe, a directory or missing. Saving
    // another quillspar.toml then forces a reload that fails with that read error.
    auto ws = connect();
    const fs::path config = project() / "quillspar.toml";
    struct Case {
        const char* kind;
        std::string error;
    } cases[] = {
        {"pipe", "not a regular file"},
        {"directory", "Is a directory (os error 21)"},
        {"missing", "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        // Clears whatever the previous row left at the path, even a directory.
        fs::remove_all(config);
        if (c.kind == std::string("pipe")) {
            ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
        }
        if (c.kind == std::string("directory")) fs::create_directory(config);
        auto r = put_file("scenes%2Fquillspar.toml", "fps = 12\n");
        // The subdirectory's file is saved, but the failed reload gets 422 with the read error,
        // and nothing is broadcast.
        EXPECT_EQ(r.status, 422) << c.kind;
        EXPECT_EQ(r.body, c.error) << c.kind;
    }
    EXPECT_EQ(ws->next(300ms), std::nullopt);
}

// A write that fails half way (here: the file-size limit of the server's
// process) leaves the old file and no partial file.
class FailingWrites : public ProjectFiles {
protected:
    // The signal must be ignored before the base SetUp starts the server, because the server
    // inherits the ignored state at start.
    void SetUp() override {
        // The server inherits the ignored signal, so it sees EFBIG instead of dying.
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ProjectFiles::SetUp();
    }
    // Restores the old handler only after the base TearDown has stopped the server.
    void TearDown() override {
        ProjectFiles::TearDown();
        ::signal(SIGXFSZ, old_handler_);
    }
    // The handler in place before SetUp; SIG_DFL until SetUp replaces it.
    sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(FailingWrites, TheOldContentStays) {
    const std::string old_text(4000, 'o');
    spit(project() / "keep.txt", old_text);
    // Limits the server process to files of 1000 bytes. The 4000-byte old file already exceeds
    // this but is only ever read, while the 5000-byte save fails with EFBIG.
    struct rlimit limit{1000, 1000};
    ASSERT_EQ(::prlimit(server().pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    auto r = put_file("keep.txt", std::string(5000, 'n'));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "File too large (os error 27)");
    // The failed save left the old 4000 bytes whole and no dot-named partial file.
    EXPECT_EQ(slurp(project() / "keep.txt"), old_text);
    EXPECT_EQ(dot_names(project()), std::vector<std::string>{});
    // The limit is still in place, but 5 bytes fit under it, so saving works again.
    EXPECT_EQ(put_file("keep.txt", "short").status, 204);
    EXPECT_EQ(slurp(project() / "keep.txt"), "short");
}

}  // namespace

namespace {

// Returns 0 when stat fails, so a missing file never matches a real inode.
ino_t inode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// A save never loses the old bytes: a name as long as the disk allows is
// saved whole by a rename; a full disk or inode table refuses the save; a
// directory that takes no new file is written in place only when the new
// text fits whole.
TEST_F(ProjectFiles, SavesOnFullDisksAndLongNames) {
    // 246 + ".txt" = 250 bytes, close to the usual 255-byte limit on one name.
    const std::string long_name = std::string(246, 'a') + ".txt";  // 250 bytes
    spit(project() / long_name, "old text");
    const ino_t long_inode = inode_of(project() / long_name);
    auto saved = put_file(long_name, "new text");
    EXPECT_EQ(saved.status, 204) << saved.body;
    EXPECT_EQ(slurp(project() / long_name), "new text");
    // A new inode shows the long name was replaced by a rename, not written in place.
    EXPECT_NE(inode_of(project() / long_name), long_inode);
    EXPECT_EQ(dot_names(project()), std::vector<std::string>{});

    enum class Fill { Nothing, Blocks, Inodes };
    // Blocks fills the disk's data blocks and Inodes its inode table. immutable locks the
    // directory so it takes no new entry, leaving only an in-place write.
    struct Case {
        const char* name;
        const char* options;
        Fill fill;
        bool immutable;     // the directory takes no new file
        std::size_t bytes;  // of the new text
        int status;
        const char* reply;
    } cases[] = {
        {"no free block", "size=64k", Fill::Blocks, false, 100'000, 500, "No space left on device (os error 28)"},
        {"no free inode", "size=1m,nr_inodes=16", Fill::Inodes, false, 100, 500, "No space left on device (os error 28)"},
        {"locked, fits", "size=64k", Fill::Nothing, true, 20'000, 204, ""},
        {"locked, no room", "size=64k", Fill::Blocks, true, 100'000, 500, "No space left on device (os error 28)"},
    };
    // Gives each case its own mount point: disk0, disk1, and so on.
    int n = 0;
    for (const Case& c : cases) {
        // Tags every failure below with the case's name.
        SCOPED_TRACE(c.name);
        const std::string dir_name = "disk" + std::to_string(n++);
        test_common::SmallTmpfs disk(project() / dir_name, c.options);
        // Without a mount, GTEST_SKIP ends the whole test, so later cases do not run either.
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
        const fs::path dir = disk.path() / "d";
        fs::create_directory(dir);
        const std::string old_text(3000, 'o');
        spit(dir / "keep.txt", old_text);
        if (c.fill == Fill::Blocks) test_common::SmallTmpfs::fill_blocks(disk.path() / "filler");
        if (c.fill == Fill::Inodes) test_common::SmallTmpfs::fill_inodes(disk.path());
        // The same skip applies where the flag cannot be set.
        if (c.immutable && !test_common::SmallTmpfs::set_immutable(dir, true)) GTEST_SKIP() << "no immutable directories";
        // Recorded before the save, so the locked cases can show that the file kept its inode.
        const ino_t inode = inode_of(dir / "keep.txt");

        const std::string text(c.bytes, 'n');
        auto r = put_file(dir_name + "%2Fd%2Fkeep.txt", text);
        // Clears the flag right after the request, so the rest of the case and the removal of the
        // mount meet an ordinary directory.
        if (c.immutable) test_common::SmallTmpfs::set_immutable(dir, false);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
        // A refused save must leave the 3000 old bytes whole. "locked, fits" must hold the full
        // new text.
        EXPECT_EQ(slurp(dir / "keep.txt"), c.status == 204 ? text : old_text);
        if (c.immutable) {
            // In a locked directory nothing can be renamed into place, so the file keeps its inode
            // whether the in-place write happened or was refused.
            EXPECT_EQ(inode_of(dir / "keep.txt"), inode);
        }
        EXPECT_EQ(dot_names(dir), std::vector<std::string>{});
    }
}
