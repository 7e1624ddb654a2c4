/*
 * Fills a buffer from getrandom in a loop until every byte is set.
 */
#include "Platform/SecureRandom.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace morva {

void fillSecureRandom(std::span<unsigned char> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        // An interrupted call moved nothing, so it is simply repeated; a short count only advances
        // `filled`.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "getrandom");
        filled += static_cast<std::size_t>(n);
    }
}

} // namespace morva
