// A server out of descriptors waits instead of spinning on accept, says so
// once, and serves again as soon as descriptors come free.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "server_fixture/server_fixture.hpp"

using namespace std::chrono_literals;

namespace {

class DescriptorLimit : public qs_test::ServerTest {};

TEST_F(DescriptorLimit, AcceptWaitsWhileNoneIsFree) {
#if defined(__SANITIZE_ADDRESS__)
    // The asan-ubsan build: UBSan probes a vtable through a pipe before it
    // checks a dynamic type, and with no descriptor free it reports every
    // type it has not checked yet as having no valid vtable. The tsan build
    // runs this test.
    GTEST_SKIP() << "UBSan's type check needs free descriptors";
#endif
    const std::string warning = "WARN server::service: accept failed - pausing new connections error=";
    // Room for a few connections beyond what the server holds now.
    // Counted once: two counts may differ while the server opens a descriptor,
    // and a soft limit above the hard one is refused.
    const rlim_t room = server().descriptor_count() + 4;
    const rlimit low{room, room};
    ASSERT_EQ(::prlimit(server().pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<int> idle;
    for (int i = 0; i < 12; ++i) idle.push_back(qs_test::connect_loopback(port()));
    for (int fd : idle) ASSERT_GE(fd, 0);
    ASSERT_TRUE(server().wait_for_log(warning)) << server().out();

    // At the limit, with clients waiting to be taken: the server all but idles.
    const auto before = qs_test::cpu_time(server().pid());
    std::this_thread::sleep_for(3s);
    const auto used = qs_test::cpu_time(server().pid()) - before;
    EXPECT_LT(used, 600ms) << "processor time in 3 s at the descriptor limit";
    EXPECT_EQ(qs_test::occurrences(server().out(), warning), 1u);

    for (int fd : idle) ::close(fd);
    auto served = qs_test::http_get(port(), api("/ls"));
    EXPECT_EQ(served.status, 200) << served.error;
    EXPECT_EQ(qs_test::occurrences(server().out(), warning), 1u);

    // A second spell is a second warning. At the limit accept fails even
    // with nobody waiting, so the first spell only ends at the server's next
    // try once descriptors are free: wait out its longest pause first.
    std::this_thread::sleep_for(1s);
    idle.clear();
    for (int i = 0; i < 12; ++i) idle.push_back(qs_test::connect_loopback(port()));
    EXPECT_TRUE(qs_test::eventually([&] { return qs_test::occurrences(server().out(), warning) == 2; })) << server().out();
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(qs_test::http_get(port(), api("/ls")).status, 200);
}

}  // namespace
