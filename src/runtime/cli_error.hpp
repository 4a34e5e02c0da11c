// The failure of a call of the family's command-line program. Every kind but NotFound carries the text shown to
// the user; NotFound always reads "Tarnwick CLI not found".
#pragma once

#include <string>
#include <utility>

namespace cli {

class CliError {
 public:
    enum class Kind { NotFound, Environment, Io, CommandFailed, InvalidOutput };

    static CliError not_found() { return CliError(Kind::NotFound, {}); }
    static CliError environment(std::string text) { return CliError(Kind::Environment, std::move(text)); }
    static CliError io(std::string text) { return CliError(Kind::Io, std::move(text)); }
    static CliError command_failed(std::string text) { return CliError(Kind::CommandFailed, std::move(text)); }
    static CliError invalid_output(std::string text) { return CliError(Kind::InvalidOutput, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    std::string to_string() const { return kind_ == Kind::NotFound ? std::string("Tarnwick CLI not found") : text_; }

    friend bool operator==(const CliError&, const CliError&) = default;

 private:
    CliError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace cli
