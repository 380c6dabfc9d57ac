/*
 * Runs shell scripts through the process layer and checks what comes back. It covers how the child
 * ended (exit code or signal), what is captured from each stream and within which limits, process
 * groups, inherited descriptors, `PATH` lookup and the environment overlay. It also checks what
 * happens to processes a child leaves in its group and how `Child` objects move. Each case builds
 * its options with `shell`, then calls `run` to capture output or `spawn` to hold a live `Child`
 * that it kills and waits for. The last two tests cover temporary directories: both naming
 * schemes, permissions, repeated removal, and the error a failed creation reports.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/processes.hpp"
#include "support/child_run.hpp"

namespace sp = support::process;

namespace {

// Runs `script` through `sh -c` with both pipes on, so `run` gives stdout and stderr back as
// separate strings.
sp::SpawnOptions shell(std::string script) {
    sp::SpawnOptions o;
    o.program = *sp::find_in_path("sh");
    o.args = {"-c", std::move(script)};
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    return o;
}

TEST(Process, ExitCodesAndSignalsAreToldApart) {
    auto ok = sp::run(shell("echo out; echo err >&2"));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->status.success());
    EXPECT_EQ(ok->out, "out\n");
    EXPECT_EQ(ok->err, "err\n");

    auto code = sp::run(shell("exit 3"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->status.code, 3);
    EXPECT_FALSE(code->status.signal);

    // The shell sends `SIGKILL` to itself, so the status carries signal 9 and no exit code; `exit
    // 3` above gives the reverse.
    auto sig = sp::run(shell("kill -9 $$"));
    ASSERT_TRUE(sig);
    EXPECT_FALSE(sig->status.code);
    EXPECT_EQ(sig->status.signal, 9);
}

TEST(Process, StdinIsTheNullDeviceAndLargeOutputDoesNotBlock) {
    // `cat` ends at once and prints nothing only because stdin is the null device; an inherited
    // terminal would hang it. Each stream is 300000 bytes, more than a pipe buffer usually holds,
    // so both pipes must be drained together or the child blocks writing one while the other is
    // read.
    auto r = sp::run(shell("cat; head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero >&2"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out.size(), 300000u);
    EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Process, CaptureLimitsDrainStdoutAndKeepTheTailOfStderr) {
    // Stdout is still read and thrown away, or the 500000 bytes would block the child. Stderr is
    // 400000 'a' plus "END", 400003 bytes, of which the last 1000 are kept: 997 'a' followed by
    // "END".
    auto r = sp::run(shell("head -c 500000 /dev/zero; head -c 400000 /dev/zero | tr '\\0' a >&2; printf END >&2"),
                     sp::CaptureLimits{.keep_stdout = false, .stderr_tail = 1000});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success());
    EXPECT_TRUE(r->out.empty());
    ASSERT_EQ(r->err.size(), 1000u);
    EXPECT_EQ(r->err.substr(997), "END");
    EXPECT_EQ(r->err.find_first_not_of('a'), 997u);
}

TEST(Process, ChildHasItsOwnProcessGroupAndNoInheritedDescriptors) {
    // `ps` prints the shell's group id and `echo $$` its pid; they match only if the child leads
    // its own group.
    auto r = sp::run(shell("ps -o pgid= -p $$; echo $$; ls /proc/self/fd | wc -l"));
    ASSERT_TRUE(r);
    std::istringstream in(r->out);
    long pgid = 0, pid = 0, fds = 0;
    in >> pgid >> pid >> fds;
    EXPECT_EQ(pgid, pid);
    EXPECT_LE(fds, 5);  // 0, 1, 2 and the directory handle of ls
}

TEST(Process, PathLookupSkipsRelativeEntries) {
    // The pid in the name keeps concurrent runs of the test apart.
    auto dir = std::filesystem::temp_directory_path() / ("qs-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "qs-fake-tool") << "#!/bin/sh\n";
    std::filesystem::permissions(dir / "qs-fake-tool", std::filesystem::perms::owner_all);
    std::string saved = std::getenv("PATH");
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    // With the working directory at `dir`, "." in `PATH` would find the tool, so refusing it shows
    // that relative entries are skipped.
    setenv("PATH", (".:" + saved).c_str(), 1);
    EXPECT_FALSE(sp::find_in_path("qs-fake-tool"));
    setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
    EXPECT_EQ(sp::find_in_path("qs-fake-tool"), dir / "qs-fake-tool");
    // A name with a directory part is not resolved either, even though it exists in the working
    // directory.
    EXPECT_FALSE(sp::find_in_path("./qs-fake-tool"));
    // `PATH` and the working directory are restored before `dir` is removed, so later tests see
    // neither.
    setenv("PATH", saved.c_str(), 1);
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(dir);
}

TEST(Process, RunKeepsWhatItIsToldAndReportsHowTheChildEnded) {
    struct Case {
        std::string script;
        sp::CaptureLimits limits;
        std::optional<int> code, signal;
        std::size_t out_size, err_size;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", {}, 3, std::nullopt, 4, 4},
        {"kill -9 $$", {}, std::nullopt, 9, 0, 0},
        {"head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2", {}, 0, std::nullopt, 300000, 300000},
        {"head -c 500000 /dev/zero; head -c 400000 /dev/zero >&2", {.keep_stdout = false, .stderr_tail = 1000}, 0,
         std::nullopt, 0, 1000},
    };
    for (const auto& c : cases) {
        auto r = sp::run(shell(c.script), c.limits);
        ASSERT_TRUE(r) << c.script;
        EXPECT_EQ(r->status.code, c.code) << c.script;
        EXPECT_EQ(r->status.signal, c.signal) << c.script;
        EXPECT_EQ(r->out.size(), c.out_size) << c.script;
        EXPECT_EQ(r->err.size(), c.err_size) << c.script;
    }
    // Output with no final newline comes back byte for byte.
    EXPECT_EQ(sp::run(shell("printf 'a\\nb'; printf tail >&2"))->out, "a\nb");
    sp::SpawnOptions missing;
    missing.program = "/nonexistent/program";
    // A program that cannot be started gives no result at all, not a status.
    EXPECT_FALSE(sp::run(missing));
}

// The variables given are set in the child, in place of the program's own of
// the same name; the rest of the environment is inherited.
TEST(Process, TheEnvironmentGivenReplacesTheProgramsOwnVariables) {
    ::setenv("QS_PROCESS_TEST_KEPT", "kept", 1);
    ::setenv("QS_PROCESS_TEST_SET", "before", 1);
    auto options = shell("env | grep '^QS_PROCESS_TEST' | sort");
    // The overlay replaces `QS_PROCESS_TEST_SET`, adds `QS_PROCESS_TEST_NEW` even with an empty
    // value (printed as "QS_PROCESS_TEST_NEW="), and passes the untouched `QS_PROCESS_TEST_KEPT`
    // through; `sort` fixes the order of the lines.
    options.environment = {{"QS_PROCESS_TEST_SET", "after"}, {"QS_PROCESS_TEST_NEW", ""}};
    auto r = sp::run(options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "QS_PROCESS_TEST_KEPT=kept\nQS_PROCESS_TEST_NEW=\nQS_PROCESS_TEST_SET=after\n");
    EXPECT_STREQ(std::getenv("QS_PROCESS_TEST_SET"), "before") << "the program's own stays";
    ::unsetenv("QS_PROCESS_TEST_KEPT");
    ::unsetenv("QS_PROCESS_TEST_SET");
}

// A process the child left behind in its group: one that holds none of its
// pipes, and one that holds its standard output (read for the grace only).
TEST(Process, WhatAChildLeavesInItsGroupEndsWhenItIsReaped) {
    // The background `sleep` has all three streams redirected away, so it holds none of the
    // child's pipes; `$!` prints its pid.
    const std::string detached = "sleep 30 </dev/null >/dev/null 2>&1 & echo $!";
    // This `sleep` keeps the shell's stdout pipe open, so the pipe does not close when the shell
    // exits.
    const std::string holding = "sleep 30 2>/dev/null & echo $!";
    auto pid_of = [](const std::string& out) { return static_cast<pid_t>(std::stol(out)); };

    // A failing case leaves nothing behind either.
    auto gone = [](pid_t pid) {
        const bool ran_on = test_common::process_runs(pid);
        if (ran_on) ::kill(pid, SIGKILL);
        return !ran_on;
    };

    for (const std::string& script : {detached, holding}) {
        const auto start = std::chrono::steady_clock::now();
        // The third argument is the 300 ms grace for reading after the child exits. A run that
        // instead waited for the pipe to close would last the whole `sleep 30`, past the 20 s
        // bound checked below.
        auto r = sp::run(shell(script), {}, std::chrono::milliseconds(300));
        ASSERT_TRUE(r && r->status.success()) << script;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << script;
        // `gone` also kills a survivor, so a failing case leaves no `sleep` running.
        EXPECT_TRUE(gone(pid_of(r->out))) << script;
    }
}

TEST(Process, KillEndsTheWholeGroup) {
    auto o = shell("sleep 30 & sleep 30");
    // Both pipes are off, so nothing needs draining before the kill.
    o.pipe_stdout = o.pipe_stderr = false;
    auto child = sp::spawn(o);
    ASSERT_TRUE(child);
    // Both sleeps share the shell's group; `kill` ends the group, and `wait` reports the shell's
    // signal 9.
    child->kill();
    auto st = child->wait();
    EXPECT_EQ(st.signal, 9);
}

// Assigning over a child hands the old one to the other object, where it is
// reaped when that goes, instead of killing and waiting for it on the spot.
TEST(Process, MoveAssignmentSwapsTheChildren) {
    auto o = shell("sleep 30");
    o.pipe_stdout = o.pipe_stderr = false;
    auto a = sp::spawn(o);
    auto b = sp::spawn(o);
    ASSERT_TRUE(a && b);
    const pid_t first = a->pid(), second = b->pid();
    *a = std::move(*b);
    EXPECT_EQ(a->pid(), second);
    EXPECT_EQ(b->pid(), first);
    EXPECT_TRUE(test_common::process_runs_now(first));
    { sp::Child last_owner = std::move(*b); }
    EXPECT_FALSE(test_common::process_runs_now(first));
    EXPECT_TRUE(test_common::process_runs_now(second));
    a->kill();
    EXPECT_EQ(a->wait().signal, 9);
}

}  // namespace

#include "support/temp_dir.hpp"

TEST(TempDir, TwoRunsInOneMillisecondGetTheirOwnDirectory) {
    // Both naming schemes are checked: `Millis` must still give two different directories for two
    // calls made within one millisecond.
    for (const auto naming : {support::TempDirName::Millis, support::TempDirName::Random}) {
        auto a = support::create_temp_dir("quillspar-test-", naming);
        auto b = support::create_temp_dir("quillspar-test-", naming);
        ASSERT_TRUE(a && b);
        EXPECT_NE(*a, *b);
        EXPECT_TRUE(a->filename().string().starts_with("quillspar-test-"));
        EXPECT_TRUE(std::filesystem::is_directory(*a));
        // Only the owner has any access to the directory.
        EXPECT_EQ(std::filesystem::status(*a).permissions(), std::filesystem::perms::owner_all);
        std::ofstream(*a / "x") << "data";
        support::remove_tree_quietly(*a);
        support::remove_tree_quietly(*b);
        EXPECT_FALSE(std::filesystem::exists(*a));
        support::remove_tree_quietly(*a);  // a second removal is harmless
    }
    auto random = support::create_temp_dir("quillspar-test-", support::TempDirName::Random);
    ASSERT_TRUE(random);
    // `Random` names end in exactly six letters or digits.
    EXPECT_TRUE(std::regex_match(random->filename().string(), std::regex("quillspar-test-[A-Za-z0-9]{6}"))) << *random;
    support::remove_tree_quietly(*random);
}

// The error keeps the system's code and the directory it tried, for each
// boundary to word.
TEST(TempDir, AFailureKeepsTheCodeAndTheDirectoryTried) {
    auto base = support::create_temp_dir("quillspar-test-");
    ASSERT_TRUE(base);
    const std::filesystem::path missing = *base / "missing";
    const char* tmpdir = std::getenv("TMPDIR");
    const std::optional<std::string> before = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    // `TMPDIR` points inside an existing directory at a path that does not exist, so creation
    // fails with `ENOENT`.
    setenv("TMPDIR", missing.c_str(), 1);
    auto made = support::create_temp_dir("quillspar-test-");
    auto random = support::create_temp_dir("quillspar-test-", support::TempDirName::Random);
    // `TMPDIR` is restored and `base` removed before any `ASSERT`, so a failing check cannot leave
    // either behind.
    if (before) setenv("TMPDIR", before->c_str(), 1);
    else unsetenv("TMPDIR");
    support::remove_tree_quietly(*base);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, ENOENT);
    // A `Millis` failure names the full directory it tried, which starts with the prefix.
    EXPECT_TRUE(made.error().path.starts_with((missing / "quillspar-test-").string())) << made.error().path;
    // The default form puts the path before the system message; the `Reply` form drops the path
    // and appends the error number.
    EXPECT_EQ(made.error().text(), made.error().path + ": No such file or directory");
    EXPECT_EQ(made.error().text(support::StepErrorForm::Reply), "No such file or directory (os error 2)");
    ASSERT_FALSE(random);
    EXPECT_EQ(random.error().code, ENOENT);
    // A `Random` failure reports the template it passed, ending in the six placeholder characters.
    EXPECT_EQ(random.error().path, (missing / "quillspar-test-XXXXXX").string());
}
