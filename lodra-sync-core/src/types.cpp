#include "lodra/core/types.hpp"

namespace lodra {

Result<ConnectionId> ConnectionId::from_str(std::string_view text) {
    if (auto uuid = Uuid::parse(text)) return ConnectionId(*uuid);
    return unexpected(Error::invalid("connection id must be a UUID"));
}

}  // namespace lodra
