// The call that is one batch of commands, encoded into one buffer on the
// JavaScript thread when the call is made; the loop only sends the bytes.
#pragma once

#include <memory>
#include <tuple>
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
  EncodedBatchCall(client::Handle client, Expected<redis::EncodedBatch> batch)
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

  client::Handle client_;
  Expected<redis::EncodedBatch> batch_;
};

template <auto Build, auto... Readers>
Expected<napi_value> start_kesta_batch(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, begin_kesta_call<sizeof...(Readers)>(env, info));
  std::tuple<reader_value_t<Readers>...> args;
  KESTA_TRY(read, read_arguments_into<Readers...>(env, call.argv.data(), args));
  (void)read;
  auto made = std::make_unique<EncodedBatchCall>(
      call.native->client, build_guarded<redis::EncodedBatch, Build>(args));
  return hand_over(
      call.native->client->executor(), env,
      [&](std::shared_ptr<DeliveryChannel> channel, napi_deferred deferred) {
        made->attach(std::move(channel), deferred, std::move(call.receiver));
        return std::move(made);
      },
      std::move(call.caller_stack));
}

// The Node-API callback of a Kesta method that is one encoded batch:
// `Build` encodes it from the arguments `Readers` read.
template <auto Build, auto... Readers>
napi_value kesta_batch(napi_env env, napi_callback_info info) {
  return throw_or_return<&start_kesta_batch<Build, Readers...>>(env, info);
}

}  // namespace kesta::binding
