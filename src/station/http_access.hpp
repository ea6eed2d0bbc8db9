#pragma once
// Who may read the station's page: where it listens, and the access token that a page served
// beyond this host asks for.
#include <optional>
#include <string>
#include <string_view>

namespace station {

// Where the page listens when `--http` names a port alone.
inline constexpr const char* HTTP_DEFAULT_ADDRESS = "127.0.0.1";
// The token's file beside the log, when `--http-token` names none.
inline constexpr const char* HTTP_TOKEN_NAME = "dravik-fwupdate-station.token";

struct HttpAddress {
    std::string address{HTTP_DEFAULT_ADDRESS};  // as given; an IPv6 address without brackets
    int port = 0;                               // 0: any free port
};

// `[ADDRESS:]PORT` (an IPv6 address in brackets: `[::1]:8080`); no value when it is not one.
std::optional<HttpAddress> parse_http_address(std::string_view text);

// Whether only this host can reach `address`: no token is asked for there.
bool is_loopback(const std::string& address);

// `http://ADDRESS:PORT/`, with the address in brackets when it is IPv6.
std::string page_address(const HttpAddress& where);

// The token's file when `--http-token` names none: beside the log.
std::string default_token_path(const std::string& log_path);

// A new access token: 256 random bits in lower-case hexadecimal.
std::string make_token();

// The token kept in `path`, made there first if the file does not exist. No value, with `failure`
// set to one "ERROR: " line, when the file cannot serve (others may read it, it holds no token, it
// cannot be made).
struct TokenFile {
    std::optional<std::string> token{};
    std::string failure{};
};
TokenFile load_or_make_token(const std::string& path);

// Whether `given` is `token`, in a time that does not depend on where they differ.
bool same_token(std::string_view given, std::string_view token);

// `bytes` in base64, as a Content-Security-Policy hash is written.
std::string base64(const unsigned char* bytes, std::size_t size);

}  // namespace station
