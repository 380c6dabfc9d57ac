// The configuration broadcast and the kill channel: who sees what, lag, close.
#include <gtest/gtest.h>

#include "server/app_state.hpp"

namespace {

// Capacity 4. The subscriber's callback runs once for each of the six sends 2..7, but only the
// last four (4..7) are kept, so the first receive reports Lagged with 2 missed (2 and 3). send
// returns how many receivers it reached. After reset, what is buffered (8) is still delivered
// before Closed.
TEST(Broadcast, SubscribersSeeLaterValuesAndLearnWhatTheyMissed) {
    server::BroadcastSender<int> tx(4);
    EXPECT_EQ(tx.send(1), 0u);  // nobody listens: the value reaches no one
    int woken = 0;
    auto rx = tx.subscribe([&] { ++woken; });
    EXPECT_FALSE(rx.try_receive());
    for (int v = 2; v <= 7; ++v) EXPECT_EQ(tx.send(v), 1u);
    EXPECT_EQ(woken, 6);
    auto lag = rx.try_receive();
    ASSERT_TRUE(lag);
    ASSERT_TRUE(std::holds_alternative<server::Lagged>(*lag));
    EXPECT_EQ(std::get<server::Lagged>(*lag).missed, 2u);
    for (int expected : {4, 5, 6, 7}) {
        auto v = rx.try_receive();
        ASSERT_TRUE(v);
        EXPECT_EQ(std::get<int>(*v), expected);
    }
    EXPECT_FALSE(rx.try_receive());
    auto late = tx.subscribe(nullptr);
    EXPECT_EQ(tx.send(8), 2u);
    EXPECT_EQ(std::get<int>(*late.try_receive()), 8);
    tx.reset();
    EXPECT_EQ(std::get<int>(*rx.try_receive()), 8);
    EXPECT_TRUE(std::holds_alternative<server::Closed>(*rx.try_receive()));
}

// A copy of the state shares its channel: a receiver subscribed through the copy gets what the
// original sends. Sending does not change the stored config, which stays at 30 fps.
TEST(AppState, OneConfigChannelWhoseFirstReceiverIsGone) {
    server::ProjectConfig config;
    config.fps = 30;
    auto state = server::make_app_state(config, "tok");
    EXPECT_EQ(*state.token, "tok");
    EXPECT_FALSE(server::lock_animation(*state.animation));
    EXPECT_EQ(state.config_tx.send(config), 0u);
    auto copy = state;
    auto rx = copy.config_tx.subscribe(nullptr);
    config.fps = 12;
    EXPECT_EQ(state.config_tx.send(config), 1u);
    EXPECT_EQ(std::get<server::ProjectConfig>(*rx.try_receive()).fps, 12u);
    EXPECT_EQ(server::copy_config(*copy.config).fps, 30u);
}

}  // namespace
