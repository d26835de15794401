// The call that is one batch of commands, encoded into one buffer on the
// JavaScript thread when the call is made; the loop only sends the bytes.
#pragma once

#include <utility>
#include <vector>

#include "binding/bridge/command_call.hpp"
#include "binding/bridge/promise_bridge.hpp"
#include "redis/command_batch.hpp"

namespace kesta::binding {

// Settles with nothing once every command succeeded; the first refusal in
// queue order rejects.
class EncodedBatchCall final : public PendingCall<redis::Done> {
 public:
  EncodedBatchCall(adapter::Handle client, Expected<redis::EncodedBatch> batch)
      : client_(std::move(client)), batch_(std::move(batch)) {}

  void start(asio::any_io_executor const&, LoopSeat* seat) override {
    Owner call(this, seat);
    call.run_guarded([&] {
      if (!batch_) return call.deliver(std::move(batch_).error());
      client_->execute_encoded(std::move(batch_).value(), Answer{std::move(call)});
    });
  }

 private:
  struct Answer {
    Owner call;
    void operator()(redis::Result<std::vector<redis::Value>> replies) {
      if (!replies) return call.deliver(ModuleError::from_client(replies.error()));
      call.deliver(redis::Done{});
    }
  };

  adapter::Handle client_;
  Expected<redis::EncodedBatch> batch_;
};

// The Node-API callback of a Kesta method that is one encoded batch:
// `Build` encodes it from the arguments `Readers` read.
template <auto Build, auto... Readers>
napi_value kesta_batch(napi_env env, napi_callback_info info) {
  return throw_or_return<
      &start_built_call<EncodedBatchCall, redis::EncodedBatch, Build, Readers...>>(env, info);
}

}  // namespace kesta::binding
