#include "lodra/common/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace lodra::log {
namespace {

std::mutex sink_mutex;                     // guards sink_ptr writes
std::shared_ptr<const Sink> sink_ptr;      // read through atomic_load
std::atomic<bool> has_sink{false};         // fast path: no sink, no work

}  // namespace

void set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex);
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    has_sink.store(next != nullptr, std::memory_order_release);
    std::atomic_store(&sink_ptr, std::move(next));
}

void emit(Level level, std::string_view message, std::initializer_list<Field> fields) {
    if (!has_sink.load(std::memory_order_acquire)) return;
    auto sink = std::atomic_load(&sink_ptr);
    if (!sink) return;
    try {
        (*sink)(Record{level, message, fields});
    } catch (...) {
        // A failing sink must never break the operation that logged.
    }
}

}  // namespace lodra::log
