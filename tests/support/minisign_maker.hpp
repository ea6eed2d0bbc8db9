#pragma once
// Firmware sets signed in the tests by Debian's minisign, with a key made once for the process.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "scratch_folder.hpp"

namespace testsupport {

// A key pair that Debian's minisign made for the whole suite, and a trust folder holding its
// public key.
class Maker {
public:
    Maker() : folder_(sim::ScratchFolder::Enter::no) {
        std::filesystem::create_directory(folder_.path() / "trusted");
        run("minisign -G -W -p '" + trust_folder() + "/maker.pub' -s '" + secret() +
            "' >/dev/null");
    }
    [[nodiscard]] std::string trust_folder() const { return (folder_.path() / "trusted").string(); }
    // Lists `names` of the current folder in SHA256SUMS and signs it.
    void sign(const std::string& names, const std::string& comment = "release 7") const {
        run("sha256sum " + names + " >SHA256SUMS");
        run("minisign -S -s '" + secret() + "' -m SHA256SUMS -t '" + comment + "' >/dev/null");
    }
    // The key's id in 16 hexadecimal digits, from the public key's comment, where the tool writes
    // it without its leading zeros (one key in sixteen has one).
    [[nodiscard]] std::string key_id() const {
        std::ifstream file(std::filesystem::path(trust_folder()) / "maker.pub");
        std::string comment;
        std::getline(file, comment);
        std::string id = comment.substr(comment.rfind(' ') + 1);
        if (id.size() < 16) {
            id.insert(0, 16 - id.size(), '0');
        }
        return id;
    }
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("failed: " + command);
        }
    }

private:
    [[nodiscard]] std::string secret() const { return (folder_.path() / "maker.key").string(); }
    sim::ScratchFolder folder_;
};

inline const Maker& maker() {
    static const Maker made;
    return made;
}

}  // namespace testsupport
