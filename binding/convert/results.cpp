#include "binding/convert/results.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "binding/bridge/worker_pool.hpp"
#include "binding/convert/array_builder.hpp"

namespace kesta::binding {

namespace {

Expected<napi_value> undefined_value(napi_env env) {
  napi_value value = nullptr;
  KESTA_NAPI(napi_get_undefined(env, &value), "Failed to create napi undefined value");
  return value;
}

// `what` only completes the error message; the value is the same null for each kind of absence.
Expected<napi_value> null_value(napi_env env, char const* what) {
  napi_value value = nullptr;
  KESTA_NAPI(napi_get_null(env, &value),
             std::string("Failed to create napi null value for an absent ") + what);
  return value;
}

Expected<napi_value> new_array(napi_env env, std::size_t length) {
  napi_value array = nullptr;
  KESTA_NAPI(napi_create_array_with_length(env, length, &array), "Failed to create napi Array");
  return array;
}

// Node-API indexes elements with 32 bits, hence the narrowing; the message keeps the full index.
Checked set_element(napi_env env, napi_value array, std::size_t index, napi_value value) {
  KESTA_NAPI(napi_set_element(env, array, static_cast<std::uint32_t>(index), value),
             "Failed to set element with index `" + std::to_string(index) + "`");
  return Done{};
}

// Element by element: for lists too long for one builder call, or when
// the environment has no builder.
Expected<napi_value> array_of(napi_env env, std::span<napi_value const> values) {
  KESTA_TRY(array, new_array(env, values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    KESTA_TRY(stored, set_element(env, array, i, values[i]));
    (void)stored;
  }
  return array;
}

// Takes two conversions that have already run, so callers can pass results unchecked and leave the
// error handling here. If both failed, the error of `first` is the one reported.
Expected<napi_value> pair_to_js(napi_env env, Expected<napi_value> first,
                                Expected<napi_value> second) {
  if (!first) return std::move(first).error();
  if (!second) return std::move(second).error();
  napi_value const both[] = {*first, *second};
  return array_of(env, both);
}

// Every element is converted first, then the array is built in one call;
// the first element that fails fails the whole value.
template <class List, class Convert>
Expected<napi_value> list_to_js(napi_env env, List&& list, Convert&& convert) {
  std::vector<napi_value> values;
  values.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Elements are moved out, so the caller's list holds only spent values afterwards. For
    // std::vector<bool> the subscript gives a proxy object, which converts to the bool the
    // callback takes.
    KESTA_TRY(item, convert(std::move(list[i])));
    values.push_back(item);
  }
  // No result from the builder is not an error: `values` is still intact, and the slower path
  // below builds the same array from it.
  if (auto built = build_array(env, ArrayShape::List, values)) return *built;
  return array_of(env, values);
}

// A list of pairs from `convert_pair`, which gives both values of one.
template <class List, class ConvertPair>
Expected<napi_value> pairs_to_js(napi_env env, List&& list, ConvertPair&& convert_pair) {
  std::vector<napi_value> values;
  // Two slots per item, laid out flat: three pairs give a0 b0 a1 b1 a2 b2. The builder receives
  // this flat list with the Pairs shape, and the fallback below cuts it up by position.
  values.reserve(2 * list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    KESTA_TRY(pair, convert_pair(std::move(list[i])));
    values.push_back(pair.first);
    values.push_back(pair.second);
  }
  if (auto built = build_array(env, ArrayShape::Pairs, values)) return *built;
  std::vector<napi_value> pairs;
  pairs.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Pair i starts at slot 2 * i, so i = 2 takes slots 4 and 5.
    KESTA_TRY(pair, array_of(env, std::span<napi_value const>(values).subspan(2 * i, 2)));
    pairs.push_back(pair);
  }
  return array_of(env, pairs);
}

// Bytes from this size on are freed on a pool loop: giving a few megabytes
// back to the system costs the collector's pause on the JavaScript thread
// far more than the hand-off does.
constexpr std::size_t kFreeOffThreadFrom = 1024 * 1024;

void free_bytes(napi_env, void*, void* hint) {
  std::unique_ptr<std::string> owned(static_cast<std::string*>(hint));
  if (owned->size() < kFreeOffThreadFrom) return;
  asio::post(worker_pool(), [bytes = std::move(owned)] {});
}

}  // namespace

Expected<napi_value> to_js(napi_env env, redis::Done) { return undefined_value(env); }

Expected<napi_value> to_js(napi_env env, std::uint32_t count) {
  napi_value value = nullptr;
  KESTA_NAPI(napi_create_uint32(env, count, &value),
             "Failed to create napi value from an unsigned 32-bit count");
  return value;
}

// The result is a JavaScript number, so it is exact only within 2^53 - 1 either way:
// 9007199254740993 arrives as 9007199254740992.
Expected<napi_value> to_js(napi_env env, std::int64_t number) {
  napi_value value = nullptr;
  KESTA_NAPI(napi_create_int64(env, number, &value),
             "Failed to create napi value from a 64-bit integer");
  return value;
}

Expected<napi_value> to_js(napi_env env, double number) {
  napi_value value = nullptr;
  KESTA_NAPI(napi_create_double(env, number, &value), "Failed to create napi value from a double");
  return value;
}

Expected<napi_value> to_js(napi_env env, bool flag) {
  napi_value value = nullptr;
  KESTA_NAPI(napi_get_boolean(env, flag, &value), "Failed to create napi value from a boolean");
  return value;
}

Expected<napi_value> to_js(napi_env env, std::optional<double> number) {
  if (!number) return null_value(env, "double");
  return to_js(env, *number);
}

Expected<napi_value> to_js(napi_env env, std::optional<bool> flag) {
  if (!flag) return null_value(env, "boolean");
  return to_js(env, *flag);
}

Expected<napi_value> to_js(napi_env env, adapter::Text text) {
  napi_value value = nullptr;
  std::string_view const utf8 = text.view();
  KESTA_NAPI(napi_create_string_utf8(env, utf8.data(), utf8.size(), &value),
             "Failed to create napi string from text");
  return value;
}

Expected<napi_value> to_js(napi_env env, adapter::OptionalText text) {
  if (!text) return null_value(env, "text");
  return to_js(env, std::move(*text));
}

Expected<napi_value> bytes_to_uint8array(napi_env env, std::string bytes) {
  napi_value buffer = nullptr;
  std::size_t const length = bytes.size();
  // An empty string has no memory worth lending, so it gets an ordinary zero-length buffer and
  // needs no finalizer.
  if (length == 0) {
    void* ignored = nullptr;
    KESTA_NAPI(napi_create_arraybuffer(env, 0, &ignored, &buffer),
               "Create external arraybuffer failed");
  } else {
    // The string must outlive this call, so it moves to the heap before its data pointer is taken.
    // The order matters: a short string may keep its characters inside the object itself, and
    // moving it later would change their address.
    auto owned = std::make_unique<std::string>(std::move(bytes));
    napi_status const status = napi_create_external_arraybuffer(env, owned->data(), length,
                                                                free_bytes, owned.get(), &buffer);
    // Ownership passes to the host only on success. In the other two branches `owned` still frees
    // the string when it goes out of scope.
    if (status == napi_ok) {
      owned.release();  // the ArrayBuffer's finalizer frees it
    } else if (status == napi_no_external_buffers_allowed) {
      // Some hosts forbid buffers over foreign memory and say so with this status. The bytes are
      // then copied into a buffer the host allocates, and the caller sees the same kind of value.
      void* data = nullptr;
      KESTA_NAPI(napi_create_arraybuffer(env, length, &data, &buffer),
                 "Create external arraybuffer failed");
      std::copy(owned->begin(), owned->end(), static_cast<char*>(data));
    } else {
      return ModuleError(status, "Create external arraybuffer failed");
    }
  }
  napi_value view = nullptr;
  KESTA_NAPI(napi_create_typedarray(env, napi_uint8_array, length, buffer, 0, &view),
             "Create TypedArray failed");
  return view;
}

Expected<napi_value> to_js(napi_env env, adapter::OptionalBytes bytes) {
  if (!bytes) return undefined_value(env);
  return bytes_to_uint8array(env, std::move(*bytes));
}

namespace {

// The small byte strings of one reply share one ArrayBuffer, each a view at
// its own offset: one allocation and no finalizer for all of them instead
// of one of each per string, which dominated replies of many members.
// Larger strings keep their own external buffer and are not copied.
class SharedBacking {
 public:
  // The limit is inclusive: a string of 1024 bytes is shared, one of 1025 gets its own buffer.
  static constexpr std::size_t kLargestShared = 1024;

  void count(adapter::OptionalBytes const& bytes) noexcept {
    if (shares(bytes)) {
      total_ += bytes->size();
      ++strings_;
    }
  }

  Checked allocate(napi_env env) {
    // With fewer than two small strings there is nothing to share. buffer_ stays null, which sends
    // every item down the single-value path in to_js.
    if (strings_ < 2) return Done{};
    void* data = nullptr;
    KESTA_NAPI(napi_create_arraybuffer(env, total_, &data, &buffer_),
               "Create external arraybuffer failed");
    data_ = static_cast<char*>(data);
    return Done{};
  }

  Expected<napi_value> to_js(napi_env env, adapter::OptionalBytes bytes) {
    if (buffer_ == nullptr || !shares(bytes)) return binding::to_js(env, std::move(bytes));
    std::size_t const length = bytes->size();
    std::copy(bytes->begin(), bytes->end(), data_ + offset_);
    napi_value view = nullptr;
    KESTA_NAPI(napi_create_typedarray(env, napi_uint8_array, length, buffer_, offset_, &view),
               "Create TypedArray failed");
    offset_ += length;
    return view;
  }

 private:
  static bool shares(adapter::OptionalBytes const& bytes) noexcept {
    return bytes && !bytes->empty() && bytes->size() <= kLargestShared;
  }

  // total_ and strings_ are final once allocate has run; offset_ then grows from 0 towards total_.
  // buffer_ is a plain handle, so the object must not outlive the native call that made it.
  std::size_t total_ = 0;
  std::size_t strings_ = 0;
  std::size_t offset_ = 0;
  napi_value buffer_ = nullptr;
  char* data_ = nullptr;
};

}  // namespace

Expected<napi_value> to_js(napi_env env, adapter::DoublyOptionalBytes bytes) {
  if (!bytes) return null_value(env, "bytes");
  return to_js(env, std::move(*bytes));
}

Expected<napi_value> to_js(napi_env env, std::vector<adapter::OptionalText> list) {
  return list_to_js(env, list,
                    [env](adapter::OptionalText item) { return to_js(env, std::move(item)); });
}

Expected<napi_value> to_js(napi_env env, std::vector<adapter::OptionalBytes> list) {
  SharedBacking backing;
  for (auto const& item : list) backing.count(item);
  KESTA_TRY(allocated, backing.allocate(env));
  (void)allocated;
  return list_to_js(env, list, [env, &backing](adapter::OptionalBytes item) {
    return backing.to_js(env, std::move(item));
  });
}

Expected<napi_value> to_js(napi_env env, std::vector<adapter::ScoredMember> list) {
  SharedBacking backing;
  for (auto const& item : list) backing.count(item.member);
  KESTA_TRY(allocated, backing.allocate(env));
  (void)allocated;
  return pairs_to_js(
      env, list,
      [env, &backing](adapter::ScoredMember item) -> Expected<std::pair<napi_value, napi_value>> {
        KESTA_TRY(member, backing.to_js(env, std::move(item.member)));
        KESTA_TRY(score, to_js(env, item.score));
        return std::pair{member, score};
      });
}

Expected<napi_value> to_js(napi_env env, std::vector<bool> list) {
  return list_to_js(env, list, [env](bool flag) { return to_js(env, flag); });
}

Expected<napi_value> to_js(napi_env env, adapter::BoolOrList flags) {
  if (auto* list = std::get_if<std::vector<bool>>(&flags)) return to_js(env, std::move(*list));
  return to_js(env, std::get<bool>(flags));
}

Expected<napi_value> to_js(napi_env env, adapter::StreamReadResult streams) {
  return list_to_js(env, streams, [env](adapter::StreamRead stream) {
    auto entries = list_to_js(env, stream.entries, [env](adapter::StreamEntry entry) {
      auto fields =
          pairs_to_js(env, entry.fields,
                      [env](std::pair<adapter::OptionalBytes, adapter::OptionalBytes> field)
                          -> Expected<std::pair<napi_value, napi_value>> {
                        KESTA_TRY(name, to_js(env, std::move(field.first)));
                        KESTA_TRY(value, to_js(env, std::move(field.second)));
                        return std::pair{name, value};
                      });
      return pair_to_js(env, to_js(env, std::move(entry.id)), std::move(fields));
    });
    return pair_to_js(env, to_js(env, std::move(stream.key)), std::move(entries));
  });
}

}  // namespace kesta::binding
