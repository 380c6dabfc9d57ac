#include "list_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace server {

// The process's count of held list bytes and the lists waiting for room.
class ListBudget {
public:
    static ListBudget& process() {
        static ListBudget* budget = new ListBudget();  // lists end before the process does
        return *budget;
    }

    // Counts `bytes` for a part the list may begin now; or, when there is no
    // room, puts it among the waiting lists and returns false.
    bool reserve_or_wait(const std::shared_ptr<ListStream>& list, std::size_t& bytes) {
        std::lock_guard lock(mutex_);
        // A list's first part may be of any size: counted as an eighth of
        // the bound (or the mean part, if larger) until it is made.
        if (bytes == 0) bytes = std::max<std::size_t>(kListBytesHeld / 8, parts_ ? total_ / parts_ : 0);
        if (held_ != 0 && held_ + bytes > kListBytesHeld) {
            waiting_.push_back(list);
            return false;
        }
        held_ += bytes;
        return true;
    }

    // A reservation of `from` bytes replaced by the `to` bytes of the part made.
    void settle(std::size_t from, std::size_t to) {
        {
            std::lock_guard lock(mutex_);
            held_ = held_ - from + to;
            total_ += to;
            ++parts_;
        }
        if (to < from) wake();
    }

    void release(std::size_t bytes) {
        if (bytes == 0) return;
        {
            std::lock_guard lock(mutex_);
            held_ -= bytes;
        }
        wake();
    }

private:
    void wake() {
        std::vector<std::weak_ptr<ListStream>> waiting;
        {
            std::lock_guard lock(mutex_);
            waiting.swap(waiting_);
        }
        for (auto& w : waiting)
            if (auto list = w.lock()) list->room_.notify();
    }

    std::mutex mutex_;
    std::size_t held_ = 0;
    std::uint64_t total_ = 0, parts_ = 0;  // for the mean part
    std::vector<std::weak_ptr<ListStream>> waiting_;
};

namespace {

std::size_t part_bytes(const ListPart& part) {
    std::size_t n = 0;
    for (const auto& item : part.items) n += item.size();
    return n;
}

}  // namespace

ListStream::ListStream(Runtime& runtime, boost::asio::any_io_executor strand, ListJob job, ClientGone gone)
    : runtime_(runtime), strand_(std::move(strand)), job_(std::move(job)), gone_(std::move(gone)) {}

ListStream::~ListStream() { ListBudget::process().release(making_bytes_ + out_bytes_); }

boost::asio::awaitable<ListStream::Step> ListStream::next() {
    // The part taken before has been sent whole.
    ListBudget::process().release(std::exchange(out_bytes_, 0));
    begin_part();
    while (!ready_) co_await made_.wait();
    Step step = std::move(*ready_);
    ready_.reset();
    out_bytes_ = std::exchange(making_bytes_, 0);
    const auto* part = std::get_if<ListPart>(&step);
    if (!part || part->last || part->error) ended_ = true;
    begin_part();
    co_return step;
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

void ListStream::begin_part() {
    if (making_ || ready_ || ended_) return;
    making_ = true;
    boost::asio::co_spawn(strand_, make_part(shared_from_this()), boost::asio::detached);
}

boost::asio::awaitable<void> ListStream::make_part(std::shared_ptr<ListStream> self) {
    // Waits for room among the lists' held parts; a list that is stopping
    // makes its last part at once (it holds nothing).
    std::size_t reserved = 0;
    while (!self->stopping()) {
        std::size_t wanted = self->last_part_bytes_;
        if (ListBudget::process().reserve_or_wait(self, wanted)) {
            reserved = wanted;
            break;
        }
        co_await self->room_.wait();
    }
    // The stream outlives the job: the job holds it.
    auto job = [self] {
        const ListStopping stopping = [s = self.get()] { return s->stopping(); };
        return self->job_.parts(stopping);
    };
    auto outcome = co_await self->runtime_.render_job(std::move(job));
    self->making_ = false;
    const std::size_t made = std::get_if<JobPanic>(&outcome) ? 0 : part_bytes(std::get<0>(outcome));
    ListBudget::process().settle(reserved, made);
    self->making_bytes_ = made;
    self->last_part_bytes_ = made;
    if (auto* panic = std::get_if<JobPanic>(&outcome))
        self->ready_.emplace(std::in_place_type<JobPanic>, std::move(*panic));
    else
        self->ready_.emplace(std::in_place_type<ListPart>, std::move(std::get<0>(outcome)));
    self->made_.notify();
}

}  // namespace server
