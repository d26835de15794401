// A scalar argument (number, string, Buffer, Uint8Array) checked when the
// call's arguments are read and written straight into the command's bytes
// when the command is built, on the JavaScript thread in the same callback:
// no copy of its own in between.
#pragma once

#include <node_api.h>

#include "binding/errors/module_error.hpp"
#include "redis/command.hpp"

namespace kesta::binding {

class JsBin {
 public:
  enum class Kind : unsigned char { Number, String, Buffer, Uint8Array };

  JsBin() = default;
  JsBin(napi_env env, napi_value value, Kind kind, double number)
      : env_(env), value_(value), number_(number), kind_(kind) {}

  // Appends the value as one argument (a key when `is_key`), encoded as a
  // Bin is: numbers as their decimal text, strings as UTF-8, bytes as is.
  void append_to(redis::Command& command, bool is_key) const;

 private:
  napi_env env_ = nullptr;
  napi_value value_ = nullptr;
  double number_ = 0;
  Kind kind_ = Kind::Number;
};

// Refuses what read_bin refuses, with its message.
Expected<JsBin> read_js_bin(napi_env env, napi_value value);

}  // namespace kesta::binding
