#include <cstdio>

#include "platform/output.hpp"

namespace platform {

void make_output_binary() noexcept {
    // Bytes are bytes here already.
}

void make_output_line_flushed() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void write_to_standard_output(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace platform
