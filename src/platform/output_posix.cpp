#include <cstdio>

#include "platform/output.hpp"

namespace platform {

void make_output_binary() noexcept {
    // Bytes are bytes here already.
}

void make_output_line_flushed() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

}  // namespace platform
