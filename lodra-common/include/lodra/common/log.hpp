#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

// Structured diagnostics of the core: a fixed message plus named fields. Nothing is
// recorded until a sink is installed (the application or a test installs one).
namespace lodra::log {

enum class Level { Debug, Warn };

struct Field {
    std::string_view name;
    std::variant<std::string_view, std::int64_t, std::uint64_t, bool> value;

    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
    Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    template <class I, class = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
    Field(std::string_view n, I v) : name(n) {
        if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(v);
        else value = static_cast<std::uint64_t>(v);
    }
};

struct Record {
    Level level;
    std::string_view message;
    std::initializer_list<Field> fields;
};

// Called on whatever thread emits; must not throw and must not call back into the core.
using Sink = std::function<void(const Record&)>;

// Installs a sink (or removes it with an empty function). Thread-safe.
void set_sink(Sink sink);

void emit(Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void debug(std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Debug, message, fields);
}
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Warn, message, fields);
}

}  // namespace lodra::log
