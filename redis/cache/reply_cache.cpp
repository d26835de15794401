/*
 * Two maps under one mutex hold the cache: entries by name, and for each key a state that heads
 * the list of its entries and counts its reads in flight. A look_up that misses hands out a ticket
 * stamped with the counter now_, and keep or give_back settles it. Invalidations and flushes raise
 * that counter, so a reply asked for before the change is recognised and refused. Entries also sit
 * in a list ordered by use, from whose old end keep evicts once the byte count passes the bound.
 */
#include "redis/cache/reply_cache.hpp"

#include <utility>
#include <vector>

namespace kesta::redis {

namespace {

// Heap bytes behind a string: none while it fits in the string itself.
std::size_t heap_bytes(std::string const& text) noexcept {
  // An empty string's capacity is the room inside the object, so only a larger capacity means a
  // heap block; the 1 is for the terminating null.
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

// A node of an unordered_map: the pair, the link and the cached hash, and
// its share of the buckets.
template <class Pair>
constexpr std::size_t kNodeBytes = sizeof(Pair) + 3 * sizeof(void*);

}  // namespace

std::size_t value_footprint(Value const& value) {
  std::size_t total = 0;
  // A reply may nest a thousand levels deep: walked without recursion.
  std::vector<Value const*> todo{&value};
  while (!todo.empty()) {
    Value const& at = *todo.back();
    todo.pop_back();
    // Used elements are counted when they are popped themselves, so only spare slots are added
    // here: 3 elements in a capacity of 4 give 1 spare, 3 popped and the root, 5 sizeof(Value) in
    // all, plus heap strings.
    total += sizeof(Value) + heap_bytes(at.bytes) +
             (at.elements.capacity() - at.elements.size()) * sizeof(Value);
    for (Value const& element : at.elements) todo.push_back(&element);
  }
  return total;
}

// The source loses its cache pointer, so exactly one ticket settles the pending read.
CacheTicket::CacheTicket(CacheTicket&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      name_(std::move(other.name_)),
      key_(std::move(other.key_)),
      asked_(other.asked_) {}

CacheTicket& CacheTicket::operator=(CacheTicket&& other) noexcept {
  if (this == &other) return *this;
  // The read this ticket stood for must be counted down before its key is overwritten, or that
  // key's state would stay pending and never be released.
  if (cache_) cache_->give_back(*this);
  cache_ = std::exchange(other.cache_, nullptr);
  name_ = std::move(other.name_);
  key_ = std::move(other.key_);
  asked_ = other.asked_;
  return *this;
}

CacheTicket::~CacheTicket() {
  if (cache_) cache_->give_back(*this);
}

ReplyCache::ReplyCache(CacheSettings settings, std::string key_prefix)
    : settings_(settings), key_prefix_(std::move(key_prefix)) {}

ReplyCache::~ReplyCache() = default;

std::string ReplyCache::entry_name(ReplyShape shape, std::string_view wire) {
  std::string name;
  name.reserve(wire.size() + 1);
  // One leading character for the shape keeps the same wire bytes read with two shapes apart as
  // two names.
  name.push_back(static_cast<char>('0' + static_cast<int>(shape)));
  name.append(wire);
  return name;
}

ReplyCache::Looked ReplyCache::look_up(std::string name, std::string_view key) {
  Looked looked;
  std::lock_guard lock(mutex_);
  if (closed_) return looked;
  if (auto found = entries_.find(name); found != entries_.end()) {
    Entry& entry = found->second;
    // An expired entry is removed, counted as an eviction, and the call goes on as a miss.
    if (settings_.ttl.count() > 0 && Clock::now() >= entry.expires) {
      erase(entry);
      ++stats_.evictions;
    } else {
      ++stats_.hits;
      unlink_lru(entry);
      link_newest(entry);
      looked.hit.emplace(entry.value);
      return looked;
    }
  }
  ++stats_.misses;
  auto state = key_state(key);
  // The pending count keeps the key's state alive, so that an invalidation before the reply has a
  // place to leave its stamp.
  ++state->second.pending;
  looked.ticket.cache_ = this;
  looked.ticket.name_ = std::move(name);
  looked.ticket.key_ = std::string(key);
  looked.ticket.asked_ = now_;
  return looked;
}

void ReplyCache::keep(CacheTicket ticket, Value reply) {
  if (!ticket) return;
  std::lock_guard lock(mutex_);
  // Otherwise the ticket's destructor would count the same read down a second time.
  ticket.cache_ = nullptr;  // settled here, under this lock
  // A flush erased the pending counts along with keys_. A state found now under this key belongs
  // to later tickets and must not be counted down.
  if (closed_ || flushed_ > ticket.asked_) return;
  auto state = keys_.find(ticket.key_);
  if (state == keys_.end()) return;
  --state->second.pending;
  // Asked at 4, then invalidated: changed becomes 5, and 5 > 4 refuses the reply. A read asked
  // after that carries 5 and is kept.
  if (state->second.changed > ticket.asked_) {
    release_pending(state);
    return;
  }
  // The Entry inside the node already contains the Value object, so its size is taken off the
  // footprint once.
  std::size_t const bytes = kNodeBytes<std::pair<std::string const, Entry>> +
                            heap_bytes(ticket.name_) + value_footprint(reply) - sizeof(Value);
  if (bytes + state->second.bytes > settings_.max_bytes) {
    release_pending(state);
    return;
  }
  // Two reads of one name may both have missed; the later reply replaces the earlier. The key's
  // state must survive this erase even if it was the last entry, because `state` is used below.
  if (auto old = entries_.find(ticket.name_); old != entries_.end()) erase(old->second, false);
  auto [at, inserted] = entries_.try_emplace(std::move(ticket.name_));
  (void)inserted;
  Entry& entry = at->second;
  entry.value = std::move(reply);
  entry.bytes = bytes;
  // These pointers stay good when the maps rehash, since unordered_map never moves its nodes.
  entry.name = &at->first;
  entry.key = &state->second;
  entry.key_name = &state->first;
  if (settings_.ttl.count() > 0) entry.expires = Clock::now() + settings_.ttl;
  entry.next_of_key = state->second.first;
  if (entry.next_of_key) entry.next_of_key->prev_of_key = &entry;
  state->second.first = &entry;
  link_newest(entry);
  stats_.bytes += bytes;
  // The new entry is the newest, so reaching it means no other is left to evict.
  while (stats_.bytes > settings_.max_bytes && oldest_ != nullptr && oldest_ != &entry) {
    erase(*oldest_);
    ++stats_.evictions;
  }
}

void ReplyCache::invalidate(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto state = keys_.find(key);
  if (state == keys_.end()) return;
  KeyState& held = state->second;
  // Stamped even when no entry exists, for the reads still in flight.
  held.changed = ++now_;
  while (held.first != nullptr) {
    ++stats_.invalidations;
    // Each erase moves held.first on to the next entry; passing false keeps `held` itself alive
    // during the loop.
    erase(*held.first, false);
  }
  // With reads pending the state stays, since keep compares its stamp with their tickets.
  if (held.pending == 0) {
    stats_.bytes -= held.bytes;
    keys_.erase(state);
  }
}

void ReplyCache::drop_all() {
  std::lock_guard lock(mutex_);
  stats_.invalidations += entries_.size();
  clear_locked();
}

bool ReplyCache::apply_push(Value const& push) {
  if (push.type != Type::Push || push.elements.size() < 2) return false;
  Value const& kind = push.elements[0];
  if (!kind.is_string() || kind.bytes != "invalidate") return false;
  Value const& keys = push.elements[1];
  if (keys.type == Type::Nil) {
    drop_all();
    return true;
  }
  // No lock is held here: invalidate takes the mutex itself for each key, and it is not recursive.
  for (Value const& key : keys.elements) {
    if (key.is_string()) invalidate(key.bytes);
  }
  return true;
}

void ReplyCache::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  clear_locked();
}

CacheStats ReplyCache::stats() const {
  std::lock_guard lock(mutex_);
  CacheStats stats = stats_;
  stats.entries = entries_.size();
  return stats;
}

// Takes the mutex, so a ticket that still holds its cache must not be destroyed or assigned over
// while the mutex is held.
void ReplyCache::give_back(CacheTicket& ticket) noexcept {
  ticket.cache_ = nullptr;
  std::lock_guard lock(mutex_);
  if (closed_ || flushed_ > ticket.asked_) return;
  auto state = keys_.find(ticket.key_);
  if (state == keys_.end()) return;
  --state->second.pending;
  release_pending(state);
}

ReplyCache::Map<ReplyCache::KeyState>::iterator ReplyCache::key_state(std::string_view key) {
  auto state = keys_.find(key);
  if (state != keys_.end()) return state;
  state = keys_.try_emplace(std::string(key)).first;
  // Charged once, at creation; release_pending and invalidate subtract the same stored figure.
  state->second.bytes =
      kNodeBytes<std::pair<std::string const, KeyState>> + heap_bytes(state->first);
  stats_.bytes += state->second.bytes;
  return state;
}

// A key with neither entries nor reads in flight is forgotten.
void ReplyCache::release_pending(Map<KeyState>::iterator state) noexcept {
  if (state->second.pending != 0 || state->second.first != nullptr) return;
  stats_.bytes -= state->second.bytes;
  keys_.erase(state);
}

void ReplyCache::erase(Entry& entry, bool forget_unused_key) noexcept {
  unlink_lru(entry);
  if (entry.prev_of_key)
    entry.prev_of_key->next_of_key = entry.next_of_key;
  else
    entry.key->first = entry.next_of_key;
  if (entry.next_of_key) entry.next_of_key->prev_of_key = entry.prev_of_key;
  stats_.bytes -= entry.bytes;
  // Read out before the entry is destroyed; the string itself lives in keys_ and outlasts it.
  std::string const* const key_name = entry.key_name;
  entries_.erase(entries_.find(*entry.name));
  if (forget_unused_key) release_pending(keys_.find(*key_name));
}

// The entry must be in no list yet; look_up unlinks it first when renewing a hit.
void ReplyCache::link_newest(Entry& entry) noexcept {
  entry.older = newest_;
  entry.newer = nullptr;
  if (newest_) newest_->newer = &entry;
  newest_ = &entry;
  if (!oldest_) oldest_ = &entry;
}

void ReplyCache::unlink_lru(Entry& entry) noexcept {
  if (entry.older)
    entry.older->newer = entry.newer;
  else
    oldest_ = entry.newer;
  if (entry.newer)
    entry.newer->older = entry.older;
  else
    newest_ = entry.older;
  entry.older = entry.newer = nullptr;
}

// The caller holds the mutex. Raising now_ and storing it in flushed_ voids every earlier ticket:
// one asked at 7 meets a flush at 8.
void ReplyCache::clear_locked() noexcept {
  entries_.clear();
  keys_.clear();
  oldest_ = newest_ = nullptr;
  stats_.bytes = 0;
  flushed_ = ++now_;
}

}  // namespace kesta::redis
