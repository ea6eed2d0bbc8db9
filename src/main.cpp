#include <string>
#include <vector>

#include "frontend/entry.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return frontend::run_main(args, hidlink::load_system_hidapi);
}
