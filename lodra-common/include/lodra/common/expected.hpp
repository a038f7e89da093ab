/*
 * Holds either a result or an error, as std::expected would, and is used to pass failures up
 * without exceptions. The value sits at variant index 0 and the error at index 1, so has_value()
 * is just an index check. An error can only be stored by passing an Unexpected, which unexpected()
 * builds; a plain T goes to the value side. The void form keeps only an optional error. The
 * LODRA_TRY macros rely on the rvalue accessors to move the error or value out.
 */
#pragma once

#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace lodra {

template <class E>
struct Unexpected {
    E error;
};

// The decay means a const or reference argument still yields an owning Unexpected: passing a const
// std::string& gives Unexpected<std::string>.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

// A value or an error. g++ 12 has no std::expected; this is the small subset we use.
template <class T, class E>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    // The constraint stops this converting constructor from taking another Expected, so copies and
    // moves still use the implicit constructors.
    template <class U = T,
              class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                       !std::is_same_v<std::decay_t<U>, Expected>>>
    Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    // G need only convert to E, so an Unexpected<const char*> can fill a std::string error.
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        // Returns a copy, converting the fallback to T only when there is no value.
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    // std::get on the wrong index throws std::bad_variant_access, so value() on an error, or
    // error() on a value, throws.
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // A default-constructed Expected<void> is a success; only an Unexpected makes it an error.
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> u) : err_(std::in_place, std::move(u.error)) {}

    bool has_value() const noexcept { return !err_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const {}

    E& error() & { return *err_; }
    const E& error() const& { return *err_; }
    E&& error() && { return std::move(*err_); }

private:
    std::optional<E> err_;
};

}  // namespace lodra

// Propagates the error of an Expected-returning expression; otherwise yields its value.
// Uses a GNU statement expression (g++ and clang both accept it).
#define LODRA_TRY(expr)                                                              \
    __extension__({                                                                  \
        auto&& lodra_try_r_ = (expr);                                                \
        if (!lodra_try_r_) return ::lodra::unexpected(std::move(lodra_try_r_).error()); \
        std::move(lodra_try_r_).value();                                             \
    })

// The same inside a coroutine.
#define LODRA_CO_TRY(expr)                                                              \
    __extension__({                                                                     \
        auto&& lodra_try_r_ = (expr);                                                   \
        if (!lodra_try_r_) co_return ::lodra::unexpected(std::move(lodra_try_r_).error()); \
        std::move(lodra_try_r_).value();                                                \
    })
