/*
 * Runs one worker thread that loads the saved preference, takes the idle inhibition if it is on,
 * and then flips the state once for each queued toggle. Callers only raise a counter in a shared
 * channel; the worker alone touches the inhibition and the enabled state, so these need no lock.
 * Stopping sets a quitting flag before it closes the channel, so toggles still queued are dropped.
 */
#include "session/keep_awake.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace keep_awake {

namespace {

// False once the channel is closed and drained.
bool receive(detail::Channel& channel) {
  std::unique_lock lock(channel.mutex);
  // The predicate is tested under the lock before waiting, so a toggle sent before the worker got
  // here is not missed.
  channel.ready.wait(lock, [&] { return channel.pending > 0 || channel.closed; });
  // Pending messages win over closing: with two pending on a closed channel, the calls return
  // true, true, then false.
  if (channel.pending == 0) return false;
  --channel.pending;
  return true;
}

struct Worker {
  Load load;
  Save save;
  Acquire acquire;
  Publish publish;
  std::shared_ptr<std::atomic<bool>> quitting;
  std::shared_ptr<detail::Channel> channel;

  std::unique_ptr<Inhibitor> held;
  // Kept until the next status is published, which takes it out, so an error is shown once.
  std::optional<std::string> pending_error;
  bool enabled = false;

  // Releases first and saves second. If the release fails, nothing is saved and the inhibition
  // stays held. If only the save fails, `enabled` stays true with nothing held, so the next toggle
  // comes here again and retries the save.
  void turn_off() {
    if (held) {
      auto released = held->release();
      if (!released) {
        pending_error = std::move(released.error());
        return;
      }
      held.reset();
    }
    auto saved = save(false);
    if (saved) {
      enabled = false;
      pending_error.reset();
      return;
    }
    pending_error = fmt::format(
        "Idle sleep is allowed now, but the preference could not be saved. It may turn on again after restarting "
        "Tarnwick. {}",
        saved.error());
  }

  // The new inhibition stays local until the preference is saved, so a failure leaves `enabled`
  // false and `held` empty.
  void turn_on() {
    auto acquired = acquire();
    if (!acquired) {
      pending_error = std::move(acquired.error());
      return;
    }
    std::unique_ptr<Inhibitor> fresh = std::move(*acquired);
    // A quit that came while the inhibition was being taken wins: it is let go at once.
    if (quitting->load()) return;
    auto saved = save(true);
    if (!saved) {
      pending_error = std::move(saved.error());
      return;  // `fresh` goes out of scope here and releases what it took
    }
    held = std::move(fresh);
    pending_error.reset();
    enabled = true;
  }

  void run() {
    auto loaded = load();
    if (!loaded) {
      pending_error = std::move(loaded.error());
      enabled = false;
    } else if (!*loaded) {
      enabled = false;
    } else {
      // The preference stays on even if the inhibition can't be taken: the first status is then
      // enabled, not active, with the error.
      enabled = true;
      if (!quitting->load()) {
        auto acquired = acquire();
        if (acquired) {
          held = std::move(*acquired);
        } else {
          pending_error = std::move(acquired.error());
        }
      }
    }
    while (true) {
      if (!quitting->load()) {
        KeepAwakeStatus status{enabled, held != nullptr, std::exchange(pending_error, std::nullopt)};
        publish(std::move(status));
      }
      if (!receive(*channel)) break;
      // Checked again after the wait, since the quit may have come while the worker was blocked.
      if (quitting->load()) break;
      // One flip per message: a turn-off never falls through into a turn-on.
      if (enabled) {
        turn_off();
      } else {
        turn_on();
      }
    }
    // Lets go of the inhibition on this thread, before wait_stopped() can return from its join.
    held.reset();
  }
};

}  // namespace

std::expected<std::unique_ptr<KeepAwake>, std::string> KeepAwake::start(Load load, Save save, Acquire acquire,
                                                                         Publish publish) {
  auto channel = std::make_shared<detail::Channel>();
  auto quitting = std::make_shared<std::atomic<bool>>(false);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto worker = std::make_shared<Worker>();
  worker->load = std::move(load);
  worker->save = std::move(save);
  worker->acquire = std::move(acquire);
  worker->publish = std::move(publish);
  worker->quitting = quitting;
  worker->channel = channel;
  std::unique_ptr<KeepAwake> handle(new KeepAwake());
  handle->quitting_ = quitting;
  handle->sender_ = channel;
  handle->failed_ = failed;
  try {
    // The thread captures only shared state, not the handle, so it doesn't depend on the handle's
    // address.
    handle->worker_.emplace([worker, failed, channel] {
      pthread_setname_np(pthread_self(), "keep-awake");
      try {
        worker->run();
      } catch (...) {
        failed->store(true);
      }
      // Toggles after this point find the worker gone.
      std::lock_guard lock(channel->mutex);
      // Set under the channel mutex, so toggle() either counts its message before this or returns
      // kWorkerEnded.
      channel->receiver_gone = true;
    });
  } catch (const std::system_error& error) {
    handle->sender_.reset();  // the channel is discarded with the handle
    return std::unexpected(fmt::format("Could not start idle-sleep control: {}", error.what()));
  }
  return handle;
}

KeepAwake::~KeepAwake() { wait_stopped(); }

std::expected<void, std::string> KeepAwake::toggle() {
  std::lock_guard lock(sender_mutex_);
  if (quitting_->load()) return std::unexpected(std::string(kQuitting));
  if (!sender_) return std::unexpected(std::string(kStopped));
  {
    std::lock_guard channel_lock(sender_->mutex);
    if (sender_->receiver_gone) return std::unexpected(std::string(kWorkerEnded));
    ++sender_->pending;
  }
  sender_->ready.notify_one();
  return {};
}

void KeepAwake::stop() {
  // Set before taking the mutex, so a worker between two steps sees it without waiting for a
  // toggle() in progress.
  quitting_->exchange(true);
  std::shared_ptr<detail::Channel> channel;
  {
    std::lock_guard lock(sender_mutex_);
    // Moving the sender out makes a second stop() return early.
    channel = std::move(sender_);
  }
  if (!channel) return;
  {
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
  }
  channel->ready.notify_all();
}

// Must not be called from the load, save, acquire or publish operations: they run on the worker,
// which can't join itself.
void KeepAwake::wait_stopped() {
  stop();
  // The lock is held across the join, so a second caller returns only once the inhibition is let go.
  std::lock_guard lock(worker_mutex_);
  std::optional<std::thread> worker = std::exchange(worker_, std::nullopt);
  if (!worker || !worker->joinable()) return;
  worker->join();
  if (failed_->load()) std::fputs("Idle-sleep control stopped unexpectedly.\n", stderr);
}

}  // namespace keep_awake
