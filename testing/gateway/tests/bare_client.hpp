// A bare WebSocket client for the gateway's own tests: blocking calls with time limits, no protocol logic.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace bare {

struct ClientOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    bool tls = false;
    std::string trusted_pem{};           // with TLS: the only trusted certificate
    std::string verify_host = "127.0.0.1";
    std::vector<std::pair<std::string, std::string>> headers{};
    // Only a fault uses these limits up: a loaded machine can take seconds for what takes milliseconds here.
    std::chrono::milliseconds timeout{20000};
};

struct Message {
    enum class Kind { Text, Binary, Closed, Error } kind = Kind::Error;
    std::string text{};            // message text, or the error description
    std::uint16_t close_code = 0;
    std::string close_reason{};
};

class Client {
public:
    static std::expected<Client, std::string> connect(const ClientOptions& options);
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // The next message, or Closed / Error (a timeout is an Error "timeout").
    Message read(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    // Writes one text message; false when the write fails or does not finish in time.
    bool write(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    void close(std::uint16_t code = 1000);

private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_{};
};

// For tests: a connected client, or an exception with the reason.
Client connect_or_throw(const ClientOptions& options);
// For tests: the next message, which must be a JSON text (an exception otherwise).
nlohmann::json read_json(Client& client);

}  // namespace bare
