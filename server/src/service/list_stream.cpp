#include "list_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "renderer_raster/render.hpp"
#include "support/log.hpp"

namespace server {

// The process's count of held list bytes, the lists waiting for room in the
// order they asked, and every list, to ask for turns back.
class ListBudget {
public:
    static ListBudget& process() {
        static ListBudget* budget = new ListBudget();  // lists end before the process does
        return *budget;
    }

    void enrol(const std::shared_ptr<ListStream>& list) {
        std::lock_guard lock(mutex_);
        std::erase_if(lists_, [](const std::weak_ptr<ListStream>& w) { return w.expired(); });
        lists_.push_back(list);
    }

    // Counts `bytes` for `list` now, when no list waits before it and they
    // fit; else queues it when `queue` says so, to be granted in turn (its
    // `granted_` set and its `room_` notified), and returns false.
    bool request(const std::shared_ptr<ListStream>& list, std::size_t bytes, bool queue) {
        std::lock_guard lock(mutex_);
        if (waiting_.empty() && fits(bytes)) {
            held_ += bytes;
            follow_held();
            return true;
        }
        if (queue) waiting_.push_back({list, list.get(), bytes});
        return false;
    }

    // Takes `list` out of the queue: false when it was still waiting, true
    // when it had been granted its bytes meanwhile.
    bool withdraw(const ListStream* list) {
        std::vector<std::shared_ptr<ListStream>> granted;
        bool was_granted = true;
        {
            std::lock_guard lock(mutex_);
            auto at = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.owner == list; });
            if (at != waiting_.end()) {
                waiting_.erase(at);
                was_granted = false;
                grant(granted);
                follow_held();
            }
        }
        notify(granted);
        return was_granted;
    }

    // A reservation of `from` bytes replaced by the `to` bytes of the part made.
    void settle(std::size_t from, std::size_t to) {
        std::vector<std::shared_ptr<ListStream>> granted;
        {
            std::lock_guard lock(mutex_);
            held_ = held_ - from + to;
            if (to < from) grant(granted);
            follow_held();
        }
        notify(granted);
    }

    void release(std::size_t bytes) {
        if (bytes == 0) return;
        std::vector<std::shared_ptr<ListStream>> granted;
        {
            std::lock_guard lock(mutex_);
            held_ -= bytes;
            grant(granted);
            follow_held();
        }
        notify(granted);
    }

    // The lists that have held items since before `since` are asked, on
    // their strands, to give them back.
    void ask_turns_back(std::int64_t since) {
        // Locked outside the lock: the last reference to a list may go here.
        std::vector<std::weak_ptr<ListStream>> lists;
        {
            std::lock_guard lock(mutex_);
            lists = lists_;
        }
        for (const auto& w : lists)
            if (auto list = w.lock(); list && list->held_since_.load(std::memory_order_relaxed) <= since)
                boost::asio::post(list->strand_, [list] { list->yield_turn(); });
    }

private:
    struct Waiting {
        std::weak_ptr<ListStream> list;
        const ListStream* owner;
        std::size_t bytes;
    };

    bool fits(std::size_t bytes) const { return held_ == 0 || held_ + bytes <= kListBytesHeld; }

    // While lists hold bytes, what drawing keeps between frames is bounded
    // low, so that it does not come on top of them; once none is held, the
    // usual bound holds again.
    void follow_held() {
        const bool holding = held_ > 0;
        if (holding == bounded_kept_) return;
        bounded_kept_ = holding;
        renderer_raster::bound_kept_raster_memory(holding ? kListKeptRasterBytes : SIZE_MAX);
    }

    // Grants the waiting lists, first come first, while they fit. The lists
    // seen go to `granted` (the last granted unless `granted.back()` is
    // not): no reference to a list ends under the lock.
    void grant(std::vector<std::shared_ptr<ListStream>>& granted) {
        while (!waiting_.empty()) {
            auto list = waiting_.front().list.lock();
            if (!list) {
                waiting_.pop_front();
                continue;
            }
            const bool room = fits(waiting_.front().bytes);
            if (room) {
                held_ += waiting_.front().bytes;
                waiting_.pop_front();
                list->granted_.store(true);
            }
            granted.push_back(std::move(list));
            if (!room) return;
        }
    }

    // Outside the lock: the last reference to a list may go here.
    static void notify(std::vector<std::shared_ptr<ListStream>>& granted) {
        for (auto& list : granted)
            if (list->granted_.load()) list->room_.notify();
        granted.clear();
    }

    std::mutex mutex_;
    std::size_t held_ = 0;
    bool bounded_kept_ = false;
    std::deque<Waiting> waiting_;
    std::vector<std::weak_ptr<ListStream>> lists_;
};

namespace {

std::size_t part_bytes(const ListPart& part) {
    std::size_t n = 0;
    for (const auto& item : part.items) n += item.size();
    return n;
}

std::int64_t ticks(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ListStream::ListStream(Runtime& runtime, boost::asio::any_io_executor strand, ListJob job, ClientGone gone)
    : runtime_(runtime), strand_(std::move(strand)), job_(std::move(job)), gone_(std::move(gone)) {}

ListStream::~ListStream() { ListBudget::process().release(held_); }

boost::asio::awaitable<ListStream::Step> ListStream::next(std::size_t most) {
    while (true) {
        if (!made_.empty()) {
            Made& item = made_.front();
            const std::size_t n = std::min(std::max<std::size_t>(most, 1), item.text.size() - taken_);
            ListPiece piece;
            piece.bytes.assign(item.text, taken_, n);
            if (taken_ == 0) piece.bytes[0] = begun_items_++ == 0 ? '[' : ',';
            taken_ += n;
            if (taken_ == item.text.size()) {
                const std::size_t size = item.text.size();
                // Taken within its turn: the reader keeps up again.
                if (Clock::now() - item.made < kListTurn) slow_ = false;
                made_.pop_front();
                taken_ = 0;
                held_ -= size;
                ListBudget::process().release(size);
                note_front();
            }
            make_ahead();
            co_return piece;
        }
        if (end_) {
            Step step = std::move(*end_);
            end_.reset();
            ended_ = true;
            if (auto* piece = std::get_if<ListPiece>(&step); piece && piece->end)
                piece->bytes = begun_items_ == 0 ? "[]" : "]";
            co_return step;
        }
        if (ended_) co_return ListPiece{.end = true};
        begin_part();
        co_await made_notice_.wait();
    }
}

boost::asio::awaitable<ListStream::Checked> ListStream::check() {
    if (!job_.check) co_return std::optional<std::string>();
    // Named before co_await (g++ 12; see the guide).
    auto job = [self = shared_from_this()] {
        const ListStopping stopping = [s = self.get()] { return s->stopping(); };
        return self->job_.check(stopping);
    };
    auto outcome = co_await runtime_.render_job(std::move(job));
    if (auto* panic = std::get_if<JobPanic>(&outcome)) co_return Checked(std::in_place_type<JobPanic>, std::move(*panic));
    co_return Checked(std::in_place_type<std::optional<std::string>>, std::move(std::get<0>(outcome)));
}

void ListStream::begin_part(bool ahead) {
    if (making_ || end_ || ended_) return;
    if (!enrolled_) {
        enrolled_ = true;
        ListBudget::process().enrol(shared_from_this());
    }
    making_ = true;
    boost::asio::co_spawn(strand_, make_part(shared_from_this(), ahead), boost::asio::detached);
}

// The next part is made while the reader takes the one before, when there
// is room and no list waits for it (not for a slow reader, who would only
// hold it).
void ListStream::make_ahead() {
    if (slow_ || made_.empty() || made_.front().part != made_.back().part) return;
    begin_part(true);
}

boost::asio::awaitable<void> ListStream::make_part(std::shared_ptr<ListStream> self, bool ahead) {
    ListBudget& budget = ListBudget::process();
    // A slow reader's list makes one item at a time; a list that is
    // stopping makes its last part at once (it holds nothing).
    const std::size_t wanted = self->slow_ ? std::max<std::size_t>(self->largest_, 1) : kListPartBytes;
    std::size_t reserved = 0;
    if (!self->stopping()) {
        // The items, and what drawing them holds meanwhile (their pixels
        // and PNG bytes), about as much again.
        reserved = 2 * std::max(wanted, self->largest_);
        self->granted_.store(false);
        if (!budget.request(self, reserved, !ahead)) {
            if (ahead) {
                // Made when the reader asks for it (it may be asking already).
                self->making_ = false;
                self->made_notice_.notify();
                co_return;
            }
            self->waiting_room_ = true;
            boost::asio::co_spawn(self->strand_, watch_turns(self), boost::asio::detached);
            while (!self->granted_.load() && !self->stopping()) co_await self->room_.wait();
            self->waiting_room_ = false;
            if (!self->granted_.load() && !budget.withdraw(self.get())) reserved = 0;
        }
    }
    if (self->discard_) {
        // Given back while it waited: nothing made, the walk rewound now.
        budget.settle(reserved, 0);
        self->making_ = self->discard_ = false;
        if (self->job_.rewind) self->job_.rewind(*self->rewind_to_);
        self->rewind_to_.reset();
        self->made_notice_.notify();
        co_return;
    }
    // The stream outlives the job: the job holds it.
    auto job = [self, wanted] {
        const ListStopping stopping = [s = self.get()] { return s->stopping(); };
        return self->job_.parts(stopping, wanted);
    };
    auto outcome = co_await self->runtime_.render_job(std::move(job));
    self->making_ = false;
    if (std::exchange(self->discard_, false)) {
        budget.settle(reserved, 0);
        if (self->job_.rewind) self->job_.rewind(*self->rewind_to_);
        self->rewind_to_.reset();
    } else if (auto* panic = std::get_if<JobPanic>(&outcome)) {
        budget.settle(reserved, 0);
        self->end_.emplace(std::in_place_type<JobPanic>, std::move(*panic));
    } else {
        self->take_part(std::move(std::get<0>(outcome)), reserved);
    }
    self->made_notice_.notify();
}

void ListStream::take_part(ListPart&& part, std::size_t reserved) {
    const std::size_t bytes = part_bytes(part);
    ListBudget::process().settle(reserved, bytes);
    held_ += bytes;
    const std::uint64_t number = ++parts_;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < part.items.size(); ++i) {
        largest_ = std::max(largest_, part.items[i].size());
        made_.push_back({std::move(part.items[i]), part.frames[i], number, now});
    }
    if (resume_) {
        // The item the reply had begun, made again: the same bytes, or the
        // reply cannot go on (an image changed on disk since, say).
        const Resume resume = *std::exchange(resume_, std::nullopt);
        const bool same = !made_.empty() && made_.front().frame == resume.frame &&
                          made_.front().text.size() == resume.size &&
                          std::hash<std::string_view>{}(made_.front().text) == resume.hash;
        if (!same) {
            QS_LOG(Warn, "server::service", "list cut short: a frame drawn again differs from its bytes sent",
                   {"frame", resume.frame});
            ListBudget::process().release(held_);
            held_ = 0;
            made_.clear();
            end_.emplace(ListPiece{.cut = true});
            note_front();
            return;
        }
        taken_ = resume.at;
        QS_LOG(Debug, "server::service", "list goes on where its reader was", {"frame", resume.frame}, {"at", resume.at});
    }
    if (part.error) end_.emplace(ListPiece{.error = std::move(part.error)});
    else if (part.last) end_.emplace(ListPiece{.end = true});
    note_front();
}

boost::asio::awaitable<void> ListStream::watch_turns(std::shared_ptr<ListStream> self) {
    boost::asio::steady_timer timer(self->strand_);
    while (self->waiting_room_) {
        timer.expires_after(kListTurn / 4);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (!self->waiting_room_) break;
        ListBudget::process().ask_turns_back(ticks(Clock::now() - kListTurn));
    }
}

void ListStream::yield_turn() {
    if (made_.empty() || Clock::now() - made_.front().made < kListTurn) return;
    const Made& front = made_.front();
    if (taken_ > 0) resume_ = Resume{front.frame, taken_, front.text.size(), std::hash<std::string_view>{}(front.text)};
    const std::uint32_t from = front.frame;
    QS_LOG(Debug, "server::service", "list gave back its turn", {"bytes", held_}, {"frame", from});
    ListBudget::process().release(held_);
    held_ = 0;
    made_.clear();
    taken_ = 0;
    end_.reset();  // what followed the items is met again after them
    slow_ = true;
    note_front();
    if (making_) {
        discard_ = true;
        rewind_to_ = from;
    } else if (job_.rewind) {
        job_.rewind(from);
    }
}

void ListStream::note_front() {
    held_since_.store(made_.empty() ? kNothingHeld : ticks(made_.front().made), std::memory_order_relaxed);
}

}  // namespace server
