#pragma once

#include "lodra/core/rt/detail/park.hpp"
#include "lodra/core/rt/wake.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lodra::rt {

namespace asio = boost::asio;

enum class TrySend : unsigned char {
    Sent,
    Full,    // the channel holds `capacity` messages; the value was not taken
    Closed,  // the receiver is gone; the value was not taken
};

namespace detail {

// What every channel shares, whatever its message type. All fields guarded by mutex.
struct ChannelCore {
    explicit ChannelCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitQueue receiver_waiting;  // at most the one receiver
    WaitQueue senders_waiting;   // senders waiting for space
    std::optional<WakeSignal> bell;

    // After a message was queued or the last sender left (mutex released): wakes the receiver and
    // rings its bell.
    void on_pushed();
    // After a message was taken (mutex released): lets waiting senders retry.
    void on_popped();
    void drop_sender();
    void drop_receiver();
};

template <class T>
struct ChannelState : ChannelCore {
    using ChannelCore::ChannelCore;
    std::deque<T> items;  // guarded by mutex
};

}  // namespace detail

template <class T>
class Receiver;

// The sending side of a bounded multi-producer single-consumer channel. Copies are further senders;
// when the last one is dropped the channel is closed and the receiver, once it drained it, gets none.
// Thread-safe: copies may be used from any thread or task.
template <class T>
class Sender {
public:
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() {
        if (s_) s_->drop_sender();
    }

    // Never waits. The value is moved from only when Sent.
    template <class U>
    [[nodiscard]] TrySend try_send(U&& value) const {
        {
            std::lock_guard lk(s_->mutex);
            if (!s_->receiver_alive) return TrySend::Closed;
            if (s_->items.size() >= s_->capacity) return TrySend::Full;
            s_->items.emplace_back(std::forward<U>(value));
        }
        s_->on_pushed();
        return TrySend::Sent;
    }

    // Waits while the channel is full. False (value dropped) when the receiver is gone.
    // Cancellable (throws operation_aborted; the value is then not sent).
    asio::awaitable<bool> send(T value) const {
        for (;;) {
            switch (try_send(std::move(value))) {
                case TrySend::Sent: co_return true;
                case TrySend::Closed: co_return false;
                case TrySend::Full: break;
            }
            auto s = s_;
            auto op = detail::park(s, s->mutex, s->senders_waiting,
                                   [&] { return !s->receiver_alive || s->items.size() < s->capacity; });
            co_await std::move(op);
        }
    }

    bool is_closed() const {
        std::lock_guard lk(s_->mutex);
        return !s_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    void add() {
        std::lock_guard lk(s_->mutex);
        ++s_->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// The receiving side; one per channel, move-only, owned by one task. Dropping it closes the channel
// for the senders.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Receiver() {
        if (s_) s_->drop_receiver();
    }

    std::optional<T> try_receive() {
        std::optional<T> out;
        {
            std::lock_guard lk(s_->mutex);
            if (s_->items.empty()) return out;
            out.emplace(std::move(s_->items.front()));
            s_->items.pop_front();
        }
        s_->on_popped();
        return out;
    }

    // The next message, or none once every sender is gone and the queue is drained. Cancellable:
    // a cancelled receive takes nothing, so no message is lost.
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto v = try_receive()) co_return v;
            auto s = s_;
            bool closed = false;
            auto op = detail::park(s, s->mutex, s->receiver_waiting, [&] {
                closed = s->senders == 0 && s->items.empty();
                return closed || !s->items.empty();
            });
            co_await std::move(op);
            if (closed) co_return std::nullopt;
        }
    }

    // True once every sender is gone and nothing is left to receive.
    bool is_finished() const {
        std::lock_guard lk(s_->mutex);
        return s_->senders == 0 && s_->items.empty();
    }

    // Rings `bell` on every message sent and when the last sender goes, for selection loops that
    // wait on one doorbell and then poll each source with try_receive.
    void attach(WakeSignal bell) {
        bool ring;
        {
            std::lock_guard lk(s_->mutex);
            s_->bell = bell;
            ring = !s_->items.empty() || s_->senders == 0;
        }
        if (ring) bell.notify();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A bounded channel holding at most `capacity` messages (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace lodra::rt
