// The asio side of a link: owns the connection, carries out the link
// machine's actions, arms its one timer, and asks the role where to
// connect, how to set up and what its frames mean. It decides nothing: the
// machine does, and the role knows its commands. Everything runs on the
// strand it is given.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "redis/io/connection.hpp"
#include "redis/result.hpp"
#include "redis/wire/client_events.hpp"
#include "redis/wire/link.hpp"

namespace kesta::redis {

// What a connection role adds to the link: its target, its setup, its
// frames. Called on the driver's strand.
class LinkRole {
 public:
  // Where the next connection goes: a node to open, or a connection a
  // lookup opened there already (the sentinels' probe of the node they name).
  struct Target {
    std::optional<Node> node;
    std::shared_ptr<Connection> opened;
  };
  virtual asio::awaitable<Result<Target>> where() = 0;
  // The connection to `node`, with the role's handshake and options.
  virtual std::shared_ptr<Connection> make(Node const& node) = 0;
  // Whether a source of the deployment answered in the attempt that failed.
  virtual bool round_heard() const { return false; }
  virtual asio::awaitable<Status> set_up(std::shared_ptr<Connection> const& connection) = 0;
  // The frames of one read. False: hold off reading until
  // LinkDriver::resume_reading().
  virtual bool on_frames(Connection& from, std::vector<Value>& frames) = 0;
  // The health check's PING.
  virtual void ping(Connection& connection);
  // An attempt to resolve, open or set up failed.
  virtual void attempt_failed() {}
  // The connection whose setup began stopped serving: lost, dropped,
  // closed, or its setup failed.
  virtual void left() {}
  virtual void gave_up(Error why) = 0;
  // The link closed: whatever a lookup under way opened is closed too.
  virtual void cancel() {}
  // Holds the role while a step of the link is under way.
  virtual std::shared_ptr<void> keep_alive() = 0;

 protected:
  ~LinkRole() = default;
};

class LinkDriver final : FrameListener {
 public:
  LinkDriver(Strand strand, LinkSettings const& settings, LinkRole& role,
             std::chrono::milliseconds connect_timeout, ClientObserverPtr observer);
  LinkDriver(LinkDriver const&) = delete;
  LinkDriver& operator=(LinkDriver const&) = delete;

  // A fresh life unless one is under way.
  void start();
  // For good, until start(); no event is told.
  void close();
  // The serving connection ends; the link reconnects.
  void drop();
  void resume_reading();

  // The connection being opened, set up or served; null between them.
  std::shared_ptr<Connection> const& connection() const noexcept { return connection_; }
  bool serving() const noexcept { return machine_.state() == LinkMachine::State::Serving; }
  bool running() const noexcept {
    return machine_.state() != LinkMachine::State::Idle &&
           machine_.state() != LinkMachine::State::Done;
  }
  LinkMachine const& machine() const noexcept { return machine_; }

 private:
  bool on_frames(Connection& from, std::vector<Value>& frames) override;
  void carry_out(LinkActions actions);
  void carry_out_one(LinkAction& action);
  void arm();
  void finish();
  asio::awaitable<void> resolve(std::uint64_t step);
  asio::awaitable<void> open(std::uint64_t step, Node node);
  asio::awaitable<void> set_up(std::uint64_t step);
  asio::awaitable<void> serve(std::uint64_t step);

  Strand strand_;
  LinkRole& role_;
  std::chrono::milliseconds connect_timeout_;
  ClientObserverPtr observer_;
  LinkMachine machine_;
  asio::steady_timer timer_;
  LinkMachine::Time armed_ = LinkMachine::Time::max();
  std::uint64_t arming_ = 0;
  // Counts the steps begun and the closes: an outcome of an older step
  // comes after a close and is dropped.
  std::uint64_t step_ = 0;
  std::shared_ptr<Connection> connection_;
  std::optional<LinkRole::Target> target_;
  std::deque<LinkAction> pending_;  // actions begun while others are carried out
  bool carrying_out_ = false;
  bool set_up_ = false;  // connection_'s setup began: left() is owed when it ends
};

}  // namespace kesta::redis
