// Replies kept for reads that may be asked again, while the server's
// tracking (CLIENT TRACKING, default mode) promises to say when their key
// changes. No I/O: the JavaScript thread looks entries up and drops the keys
// its own writes touch; the client's loop keeps replies and applies the
// server's invalidations. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "redis/cache/cache_settings.hpp"
#include "redis/resp/reply_shape.hpp"
#include "redis/resp/value.hpp"

namespace kesta::redis {

struct CacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t evictions = 0;      // for room, or past their ttl
  std::uint64_t invalidations = 0;  // entries dropped because their key may have changed
};

class ReplyCache;

// What a read that missed carries to its reply: the entry it may fill, the
// key it read, and when it was asked, so that a change of the key seen in
// between keeps the reply out. Given back unkept when dropped.
class CacheTicket {
 public:
  CacheTicket() = default;
  CacheTicket(CacheTicket&& other) noexcept;
  CacheTicket& operator=(CacheTicket&& other) noexcept;
  CacheTicket(CacheTicket const&) = delete;
  CacheTicket& operator=(CacheTicket const&) = delete;
  ~CacheTicket();
  explicit operator bool() const noexcept { return cache_ != nullptr; }

 private:
  friend class ReplyCache;
  ReplyCache* cache_ = nullptr;
  std::string name_;
  std::string key_;
  std::uint64_t asked_ = 0;
};

class ReplyCache {
 public:
  using Clock = std::chrono::steady_clock;

  // `key_prefix`: the client's, which every key gets on the wire.
  ReplyCache(CacheSettings settings, std::string key_prefix);
  ~ReplyCache();
  ReplyCache(ReplyCache const&) = delete;
  ReplyCache& operator=(ReplyCache const&) = delete;

  // An entry's name: the shape its reply was read with, then the command's
  // wire bytes. A reply read with parts skipped never answers a read that
  // wants them all, nor the other way round.
  static std::string entry_name(ReplyShape shape, std::string_view wire);

  // A copy of the reply kept under `name`, or, on a miss, the ticket under
  // which the read's reply may be kept (none once closed).
  struct Looked {
    std::optional<Value> hit;
    CacheTicket ticket;
  };
  Looked look_up(std::string name, std::string_view key);

  // The reply of the read the ticket was taken for: kept unless its key
  // changed (or everything was dropped) since, or it is larger than the
  // whole bound. Least recently used entries make room.
  void keep(CacheTicket ticket, Value reply);

  // `key` may have changed: every entry of it goes, and replies in flight
  // for it are not kept.
  void invalidate(std::string_view key);
  // Everything goes, replies in flight too (a flush, a lost connection, a
  // moved slot).
  void drop_all();
  // A server's push: an invalidation is applied (a null key list drops
  // everything). False for any other push.
  bool apply_push(Value const& push);
  // quit(): everything is freed and nothing is kept or found any more.
  void close();

  CacheStats stats() const;
  std::string const& key_prefix() const noexcept { return key_prefix_; }

 private:
  friend class CacheTicket;
  struct Entry;
  struct KeyState {
    Entry* first = nullptr;     // its entries, linked through Entry::next_of_key
    std::uint32_t pending = 0;  // reads in flight
    std::uint64_t changed = 0;  // when it was last invalidated
    std::size_t bytes = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  template <class T>
  using Map = std::unordered_map<std::string, T, Hash, std::equal_to<>>;
  struct Entry {
    Value value;
    std::size_t bytes = 0;
    Clock::time_point expires{};
    std::string const* name = nullptr;  // its key in entries_
    KeyState* key = nullptr;
    std::string const* key_name = nullptr;
    Entry* older = nullptr;  // least recently used order
    Entry* newer = nullptr;
    Entry* prev_of_key = nullptr;
    Entry* next_of_key = nullptr;
  };

  void give_back(CacheTicket& ticket) noexcept;
  bool stale(CacheTicket const& ticket) const noexcept;
  Map<KeyState>::iterator key_state(std::string_view key);
  void release_pending(Map<KeyState>::iterator state) noexcept;
  // With `forget_unused_key`, its key goes too once nothing else holds it.
  void erase(Entry& entry, bool forget_unused_key = true) noexcept;
  void link_newest(Entry& entry) noexcept;
  void unlink_lru(Entry& entry) noexcept;
  void clear_locked() noexcept;

  CacheSettings const settings_;
  std::string const key_prefix_;
  mutable std::mutex mutex_;
  Map<Entry> entries_;
  Map<KeyState> keys_;
  Entry* oldest_ = nullptr;
  Entry* newest_ = nullptr;
  std::uint64_t now_ = 0;      // counts changes: tickets are stamped with it
  std::uint64_t flushed_ = 0;  // when everything was last dropped
  bool closed_ = false;
  CacheStats stats_;
};

// The memory a reply takes when kept: the value, its strings and elements.
std::size_t value_footprint(Value const& value);

}  // namespace kesta::redis
