/*
 * Object keeps members in insertion order and allows duplicate keys. find searches from the end,
 * so the last member with a key wins. set overwrites that member in place or appends a new one.
 */
#include "lodra/common/json/value.hpp"

namespace lodra::json {

const Value* Object::find(std::string_view key) const noexcept {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        if (it->first == key) return &it->second;
    }
    return nullptr;
}

Value* Object::find(std::string_view key) noexcept {
    return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::append(std::string key, Value v) {
    return members_.emplace_back(std::move(key), std::move(v)).second;
}

Value& Object::set(std::string key, Value v) {
    if (Value* existing = find(key)) {
        *existing = std::move(v);
        return *existing;
    }
    return append(std::move(key), std::move(v));
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace lodra::json
