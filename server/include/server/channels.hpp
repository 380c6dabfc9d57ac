#pragma once
// Queues and broadcasts between coroutines of the I/O context (Asio 1.74 has
// no channels). Every wait completes on the waiting coroutine's executor;
// every operation is safe from any thread.
//
//   Notifier      one waiter, woken by notify() from anywhere; a notify
//                 before the wait is kept, so no wake-up is ever lost.
//   BoundedQueue  many senders, one receiver; senders wait while it is full.
//   Broadcast     one value stream, each subscriber with its own cursor over
//                 the last `capacity` values; a subscriber that fell behind
//                 learns how many it missed.

#include <utility>  // before Asio: its headers use std::exchange
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace channel_detail {
// A completion handler kept until it is woken; posting it to its own
// executor keeps the waker from running the waiter's code.
using Wake = std::move_only_function<void()>;

template <class Handler>
Wake make_wake(Handler handler) {
    return [h = std::move(handler)]() mutable {
        auto ex = boost::asio::get_associated_executor(h);
        boost::asio::post(ex, [h2 = std::move(h)]() mutable { h2(); });
    };
}
}  // namespace channel_detail

class Notifier {
public:
    void notify() {
        channel_detail::Wake wake;
        {
            std::lock_guard lock(mutex_);
            if (waiter_) {
                wake = std::move(waiter_);
                waiter_ = nullptr;
            } else {
                pending_ = true;
            }
        }
        if (wake) wake();
    }

    // Completes at once when notified since the last wait, else at the next notify().
    boost::asio::awaitable<void> wait() {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) {
                std::unique_lock lock(mutex_);
                if (pending_) {
                    pending_ = false;
                    lock.unlock();
                    channel_detail::make_wake(std::move(handler))();
                    return;
                }
                waiter_ = channel_detail::make_wake(std::move(handler));
            },
            boost::asio::use_awaitable);
    }

private:
    std::mutex mutex_;
    bool pending_ = false;
    channel_detail::Wake waiter_;
};

// Many senders, one receiver. The receiver learns of new items through the
// notify hook given at construction (usually its Notifier).
template <class T>
class BoundedQueue {
public:
    BoundedQueue(std::size_t capacity, std::function<void()> on_item)
        : capacity_(capacity), on_item_(std::move(on_item)) {}

    // Waits while the queue is full; false when the queue is closed.
    boost::asio::awaitable<bool> send(T item) {
        while (true) {
            bool queued = false;
            bool closed = false;
            co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
                [&](auto handler) {
                    std::unique_lock lock(mutex_);
                    if (closed_) {
                        closed = true;
                    } else if (items_.size() < capacity_) {
                        items_.push_back(std::move(item));
                        queued = true;
                    } else {
                        senders_.push_back(channel_detail::make_wake(std::move(handler)));
                        return;
                    }
                    lock.unlock();
                    if (queued && on_item_) on_item_();
                    channel_detail::make_wake(std::move(handler))();
                },
                boost::asio::use_awaitable);
            if (closed) co_return false;
            if (queued) co_return true;
        }
    }

    std::optional<T> try_receive() {
        channel_detail::Wake wake;
        std::optional<T> item;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return std::nullopt;
            item = std::move(items_.front());
            items_.pop_front();
            if (!senders_.empty()) {
                wake = std::move(senders_.front());
                senders_.pop_front();
            }
        }
        if (wake) wake();
        return item;
    }

    // Later sends fail; waiting senders wake and fail; queued items are dropped.
    void close() {
        std::deque<channel_detail::Wake> senders;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            items_.clear();
            senders.swap(senders_);
            on_item_ = nullptr;
        }
        for (auto& w : senders) w();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::deque<channel_detail::Wake> senders_;
    std::function<void()> on_item_;
    bool closed_ = false;
};

struct Lagged {
    std::uint64_t missed = 0;
};
struct Closed {};

template <class T>
class Broadcast;

// What a subscriber takes: a value, the count of values it missed (the
// cursor then moves to the oldest one still held), or the end of the stream.
template <class T>
using Received = std::variant<T, Lagged, Closed>;

template <class T>
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;
    ~Subscription() { reset(); }

    // None when nothing new is there.
    std::optional<Received<T>> try_receive();
    void reset();
    explicit operator bool() const { return channel_ != nullptr; }

private:
    friend class Broadcast<T>;
    struct State {
        std::uint64_t next = 0;
        std::function<void()> on_value;
    };
    std::shared_ptr<Broadcast<T>> channel_;
    std::shared_ptr<State> state_;
};

// Shared by its senders; closed when the last sender handle is released.
template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
public:
    explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}

    // Returns the number of subscribers that will see the value (0 when none).
    std::size_t send(T value) {
        std::vector<std::function<void()>> hooks;
        std::size_t reached = 0;
        {
            std::lock_guard lock(mutex_);
            if (subscribers_.empty()) return 0;
            values_.push_back(std::move(value));
            ++end_;
            if (values_.size() > capacity_) values_.pop_front();
            for (auto& weak : subscribers_) {
                if (auto s = weak.lock()) {
                    ++reached;
                    if (s->on_value) hooks.push_back(s->on_value);
                }
            }
        }
        for (auto& h : hooks) h();
        return reached;
    }

    // A subscriber sees the values sent after this call. `on_value` runs on
    // every send and on close (from the sender's thread: keep it short).
    Subscription<T> subscribe(std::function<void()> on_value) {
        Subscription<T> sub;
        sub.channel_ = this->shared_from_this();
        sub.state_ = std::make_shared<typename Subscription<T>::State>();
        sub.state_->on_value = std::move(on_value);
        std::lock_guard lock(mutex_);
        sub.state_->next = end_;
        std::erase_if(subscribers_, [](auto& w) { return w.expired(); });
        subscribers_.push_back(sub.state_);
        return sub;
    }

    void close() {
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            for (auto& weak : subscribers_)
                if (auto s = weak.lock(); s && s->on_value) hooks.push_back(s->on_value);
        }
        for (auto& h : hooks) h();
    }

private:
    friend class Subscription<T>;
    std::optional<Received<T>> receive(typename Subscription<T>::State& state) {
        std::lock_guard lock(mutex_);
        const std::uint64_t begin = end_ - values_.size();
        if (state.next < begin) {
            Lagged lag{begin - state.next};
            state.next = begin;
            return Received<T>{lag};
        }
        if (state.next < end_) return Received<T>{values_[static_cast<std::size_t>(state.next++ - begin)]};
        if (closed_) return Received<T>{Closed{}};
        return std::nullopt;
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::deque<T> values_;
    std::uint64_t end_ = 0;  // sequence number after the newest value
    std::vector<std::weak_ptr<typename Subscription<T>::State>> subscribers_;
    bool closed_ = false;
};

template <class T>
std::optional<Received<T>> Subscription<T>::try_receive() {
    if (!channel_) return Received<T>{Closed{}};
    return channel_->receive(*state_);
}

template <class T>
void Subscription<T>::reset() {
    state_.reset();
    channel_.reset();
}

// A sender handle: the channel closes when the last handle goes.
template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;
    explicit BroadcastSender(std::size_t capacity)
        : owner_(std::make_shared<Owner>(std::make_shared<Broadcast<T>>(capacity))) {}

    std::size_t send(T value) const { return owner_ ? owner_->channel->send(std::move(value)) : 0; }
    Subscription<T> subscribe(std::function<void()> on_value) const {
        return owner_->channel->subscribe(std::move(on_value));
    }
    void reset() { owner_.reset(); }

private:
    struct Owner {
        explicit Owner(std::shared_ptr<Broadcast<T>> c) : channel(std::move(c)) {}
        ~Owner() { channel->close(); }
        std::shared_ptr<Broadcast<T>> channel;
    };
    std::shared_ptr<Owner> owner_;
};

}  // namespace server
