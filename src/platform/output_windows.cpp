#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/output.hpp"

namespace platform {

void make_output_binary() noexcept {
    // The lines carry their own CR LF and are UTF-8: the C library must neither add a CR nor
    // convert anything to a console code page.
    (void)::_setmode(::_fileno(stdout), _O_BINARY);
}

void make_output_line_flushed() {
    // The C library here buffers a "line-buffered" stream fully; print_line flushes every line.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

}  // namespace platform
