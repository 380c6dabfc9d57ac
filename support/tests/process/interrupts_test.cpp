// The interrupt watcher on its own: what registers itself through the process
// layer and the temporary directories is gone once a signal ended the process.
#include "support/interrupts.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/temp_dir.hpp"
#include "support/process.hpp"
#include "common/processes.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace si = support::interrupts;

namespace {

using test_common::process_runs;

// In a forked copy of this test: installs the watcher, makes a child (with a
// grandchild in its group), a temporary directory and a registered file,
// notes them in `record` and sends itself `sig`.
[[noreturn]] void interrupted_process(const fs::path& record, const fs::path& file, int sig) {
    si::install_interrupt_watcher();
    auto dir = support::create_temp_dir("quillspar-watcher-test-");
    std::ofstream(*dir / "inside") << "x";
    std::ofstream(file) << "partial";
    si::TemporaryPath held(file);
    support::process::SpawnOptions o;
    o.program = *support::process::find_in_path("sh");
    o.args = {"-c", "sleep 60 & echo $!; exec sleep 60"};
    o.pipe_stdout = true;
    auto child = support::process::spawn(o);
    std::string grandchild;
    char c;
    while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') grandchild.push_back(c);
    std::ofstream(record) << dir->string() << '\n' << child->pid() << '\n' << grandchild << '\n';
    ::kill(::getpid(), sig);
    for (;;) ::pause();
}

TEST(InterruptWatcher, EndsChildGroupsRemovesPathsAndReRaises) {
    // Not a registered directory: the forked copy would remove it with the rest.
    test_common::TempDir scratch("quillspar-watcher-");
    const fs::path& work = scratch.path();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        fs::path record = work / "record", file = work / "partial.out";
        EXPECT_EXIT(interrupted_process(record, file, sig), ::testing::KilledBySignal(sig), "");
        std::ifstream in(record);
        std::string dir;
        pid_t child = 0, grandchild = 0;
        in >> dir >> child >> grandchild;
        ASSERT_FALSE(dir.empty());
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(process_runs(child));
        EXPECT_FALSE(process_runs(grandchild));
        fs::remove(record);
    }
}

TEST(InterruptWatcher, ARegisteredPathIsOnlyForgottenNotRemovedOnRelease) {
    fs::path work = *support::create_temp_dir("quillspar-watcher-");
    {
        si::TemporaryPath held(work / "kept");
        std::ofstream(held.path()) << "x";
    }
    EXPECT_TRUE(fs::exists(work / "kept"));
    support::remove_tree_quietly(work);
    EXPECT_FALSE(fs::exists(work));
}

}  // namespace
