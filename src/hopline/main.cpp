// hopline: runs the node core against one gateway in the foreground and prints every change of its state.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "hopline/lines.hpp"
#include "hopline/options.hpp"
#include "node_core/credentials.hpp"
#include "node_core/run_loop.hpp"

namespace {

// A runtime that cannot be built is none of the documented outcomes.
constexpr int kFatalStatus = 70;

[[noreturn]] void fatal(std::string_view what) {
    hopline::write_line(stderr, fmt::format("hopline: fatal: {}", what));
    std::_Exit(kFatalStatus);
}

void ignore_interrupts() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, nullptr);
}

// The node run on the calling thread, which is the whole asynchronous runtime: the protocol, the command runtime
// and the handlers hand work to each other on it without waking another thread. Only work that can block for long
// (file work of the commands, the credential store) leaves it, for the commands' blocking pool. Returns the exit
// status.
int run_in_foreground(node_core::NodeConfig config) {
    std::unique_ptr<boost::asio::io_context> io;
    try {
        io = std::make_unique<boost::asio::io_context>(1);
    } catch (const std::exception& error) {
        fatal(fmt::format("cannot build the asynchronous runtime: {}", error.what()));
    }

    std::optional<std::string> message;
    {
        // Watched from the first connection attempt on; before that an interrupt ends the program as usual.
        // Once watched, later interrupts stay with the set and change nothing.
        boost::asio::signal_set interrupts(*io);
        node_core::ShutdownSignal shutdown;
        shutdown.arm = [&interrupts](base::CancellationToken stop) {
            boost::system::error_code error;
            interrupts.add(SIGINT, error);
            if (error) {
                stop.cancel();
                return;
            }
            interrupts.async_wait([stop](const boost::system::error_code& failed, int) {
                if (!failed) stop.cancel();
            });
        };

        node_core::SharedNodeStatus status(node_core::NodeStatus::initial());
        node_core::StatusSink sink = [](const node_core::NodeStatus& copy) {
            hopline::write_line(stderr, hopline::status_line(copy));
        };
        bool ended = false;
        std::exception_ptr failure;
        boost::asio::co_spawn(
            *io, node_core::run_node(std::move(config), status, std::move(shutdown), std::move(sink)),
            [&](std::exception_ptr error, std::optional<std::string> paused) {
                ended = true;
                failure = error;
                message = std::move(paused);
            });
        try {
            while (!ended && !io->stopped()) io->run_one();
        } catch (const std::exception& error) {
            fatal(fmt::format("the node run failed: {}", error.what()));
        }
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                fatal(fmt::format("the node run failed: {}", error.what()));
            } catch (...) {
                fatal("the node run failed");
            }
        }
        if (!ended) fatal("the node run failed: the runtime stopped before it");
        hopline::write_line(stdout, hopline::end_line(message));
        // The set gives the interrupt back to its default action when it goes; the program is finishing.
        ignore_interrupts();
        interrupts.cancel();
    }
    ignore_interrupts();

    // The run's own tasks were told to end as it finished: give them a moment to do so, so none is left suspended
    // on a channel when the runtime goes. Whatever still waits after that (a socket read) is dropped with the
    // runtime; children of commands are killed with it.
    try {
        io->run_for(std::chrono::milliseconds(200));
    } catch (const std::exception&) {
        // A task failing on its way out changes nothing now.
    }
    io->stop();
    io.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = hopline::parse_command_line(args, hopline::Environment::from_process());
    if (std::holds_alternative<hopline::ShowUsage>(parsed)) {
        hopline::write_line(stdout, hopline::kUsageLine);
        return 0;
    }
    if (auto* error = std::get_if<hopline::UsageError>(&parsed)) {
        hopline::write_line(stderr, fmt::format("error: {}", error->message));
        return 2;
    }
    node_core::NodeConfig config = std::move(std::get<node_core::NodeConfig>(parsed));

    auto info = node_core::identity_info();
    if (!info) {
        hopline::write_line(stderr, fmt::format("identity error: {}", info.error()));
        return 1;
    }
    hopline::write_line(stdout, hopline::device_line(*info));
    hopline::write_line(stdout, hopline::skills_line(config));
    return run_in_foreground(std::move(config));
}
