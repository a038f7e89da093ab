#pragma once

#include "lodra/common/expected.hpp"

#include <blake3.h>
#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lodra {

// The text form of one ChunkHash in a fixed buffer, so hot paths format without allocating.
struct HexBuf {
    std::array<char, 64> data;

    std::string_view as_str() const noexcept { return {data.data(), data.size()}; }
};

// Why a text is not a ChunkHash.
class ParseHashError {
public:
    enum class Kind : std::uint8_t { Length, Character };

    static constexpr ParseHashError length(std::size_t found) noexcept { return {Kind::Length, found}; }
    static constexpr ParseHashError character(std::size_t position) noexcept {
        return {Kind::Character, position};
    }

    Kind kind() const noexcept { return kind_; }
    // The length found (Length) or the zero-based byte position (Character).
    std::size_t value() const noexcept { return value_; }
    std::string to_string() const;

    friend bool operator==(const ParseHashError&, const ParseHashError&) = default;

private:
    constexpr ParseHashError(Kind k, std::size_t v) noexcept : kind_(k), value_(v) {}

    Kind kind_;
    std::size_t value_;
};

// A BLAKE3 digest of a chunk or of a whole file.
class ChunkHash {
public:
    static constexpr std::size_t size = BLAKE3_OUT_LEN;
    static constexpr std::size_t hex_size = 2 * size;
    using Bytes = std::array<std::uint8_t, size>;

    // Incremental hashing for data that arrives in pieces. Not copyable by accident: the
    // state is large and copying it mid-stream is rarely what the caller meant.
    class Hasher {
    public:
        Hasher() noexcept { blake3_hasher_init(&state_); }
        Hasher(const Hasher&) = delete;
        Hasher& operator=(const Hasher&) = delete;

        Hasher& update(std::span<const std::byte> data) noexcept {
            blake3_hasher_update(&state_, data.data(), data.size());
            return *this;
        }
        Hasher& update(std::span<const std::uint8_t> data) noexcept { return update(std::as_bytes(data)); }
        Hasher& update(std::string_view data) noexcept {
            blake3_hasher_update(&state_, data.data(), data.size());
            return *this;
        }
        // The digest of everything fed so far; the hasher may keep taking data afterwards.
        ChunkHash finalize() const noexcept {
            Bytes out;
            blake3_hasher_finalize(&state_, out.data(), out.size());
            return ChunkHash(out);
        }

    private:
        blake3_hasher state_;
    };

    constexpr ChunkHash() noexcept : bytes_{} {}
    // Copies a BLAKE3 output.
    constexpr explicit ChunkHash(const Bytes& bytes) noexcept : bytes_(bytes) {}

    static ChunkHash of(std::span<const std::byte> data) noexcept { return Hasher().update(data).finalize(); }
    static ChunkHash of(std::span<const std::uint8_t> data) noexcept { return of(std::as_bytes(data)); }
    static ChunkHash of(std::string_view data) noexcept { return Hasher().update(data).finalize(); }

    // A hash when the slice is exactly 32 bytes long (a stored BLOB), otherwise none.
    static std::optional<ChunkHash> from_slice(std::span<const std::uint8_t> bytes) noexcept;

    // Parses exactly 64 lower-case hexadecimal characters.
    static Expected<ChunkHash, ParseHashError> from_str(std::string_view text) noexcept;

    HexBuf to_hex() const noexcept;
    std::string to_string() const { return std::string(to_hex().as_str()); }

    const Bytes& bytes() const noexcept { return bytes_; }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }

    friend constexpr auto operator<=>(const ChunkHash&, const ChunkHash&) = default;

private:
    Bytes bytes_;
};

}  // namespace lodra

template <>
struct std::hash<lodra::ChunkHash> {
    std::size_t operator()(const lodra::ChunkHash& h) const noexcept {
        // The bytes are already a uniform digest; any eight of them make a good bucket key.
        std::size_t out;
        std::memcpy(&out, h.data(), sizeof out);
        return out;
    }
};

template <>
struct fmt::formatter<lodra::ChunkHash> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const lodra::ChunkHash& h, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(h.to_hex().as_str(), ctx);
    }
};

template <>
struct fmt::formatter<lodra::ParseHashError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const lodra::ParseHashError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
