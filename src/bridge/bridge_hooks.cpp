#include "bridge/bridge_hooks.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "bridge/async_runtime.h"
#include "bridge/message_call.h"
#include "bridge/page_script.h"
#include "bridge/part_uploads.h"
#include "bridge/transport.h"
#include "platform/log.h"

namespace mervo::bridge {
namespace {

// The call as far as the request names it, before its body is decoded.
Result<Invocation> caller_of(const platform::BridgeRequest& request) {
  auto command = decode_command_name(request.url);
  if (!command) return std::unexpected(command.error());
  Invocation call;
  call.command = std::move(*command);
  call.window_label = request.window_label;
  call.page_url = request.page_url;
  call.origin = request.origin;
  return call;
}

// Looks for uploads whose parts stopped coming (a page that reloaded mid-upload) until none is
// left, so that their files and their space go without waiting for another upload.
void sweep_later(std::shared_ptr<PartUploads> uploads, std::shared_ptr<std::atomic<bool>> armed) {
  if (armed->exchange(true)) return;
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(uploads->idle_limit()) +
                     std::chrono::seconds(1);
  AsyncRuntime::global().spawn_after(delay, [uploads, armed] {
    uploads->drop_idle();
    armed->store(false);
    if (uploads->pending() > 0) sweep_later(uploads, armed);
  });
}

}  // namespace

platform::BridgeResponse encode_answer(const Answer& answer) {
  if (answer.ok) return {200, "application/json", answer.body};
  return {400, "text/plain; charset=utf-8", answer.body};
}

platform::BridgeHooks bridge_hooks(const CommandTable& table,
                                   std::chrono::steady_clock::duration idle_limit) {
  platform::BridgeHooks hooks;
  hooks.key = new_bridge_key();
  // No log line may carry it, whatever it quotes (a URL, a request, the page script).
  platform::keep_out_of_log(hooks.key);
  hooks.message_handler = std::string(kMessageHandlerName);
  hooks.page_script = page_script(hooks.key);
  hooks.event_script = event_script;
  hooks.admit = [&table](platform::App& app,
                         const platform::BridgeRequest& request) -> Result<void> {
    auto call = caller_of(request);
    if (!call) return std::unexpected(call.error());
    return table.admit(app, *call);
  };
  auto uploads = std::make_shared<PartUploads>(idle_limit);
  auto sweep_armed = std::make_shared<std::atomic<bool>>(false);
  hooks.call = [&table, uploads, sweep_armed](platform::App& app, platform::BridgeRequest request,
                                              std::vector<uint8_t> body,
                                              platform::BridgeRespond respond) {
    auto call = caller_of(request);
    if (!call) return respond(encode_answer({false, call.error().message}));
    // Not a call with an empty body: one whose body the engine lost on the way.
    if (!request.body_arrived && layout_needs_body(request.url))
      return respond(encode_answer(
          {false, std::string(platform::kUnreadableBodyText) + "the request body did not arrive"}));
    // A command that stages its parts has them written on the file queue, in the order they
    // came and before its call runs there; each part is answered once it is on the disk, so the
    // page never has more than its parts in flight held here.
    Staging staging;
    const Command* command = table.find(call->command);
    if (command != nullptr && command->stage_parts)
      staging.create = [&app, create = command->stage_parts] { return create(app); };
    auto decoded = decode_request(request.url, std::move(body), request.window_label, *uploads,
                                  staging.create ? &staging : nullptr);
    if (!decoded) return respond(encode_answer({false, decoded.error().message}));
    if (!*decoded && staging.write) {
      sweep_later(uploads, sweep_armed);
      AsyncRuntime::global().spawn_ordered(
          [write = std::move(staging.write), respond = std::move(respond)] {
            auto written = write();
            respond(encode_answer(written ? Answer{true, "null"}
                                          : Answer{false, std::move(written.error().message)}));
          });
      return;
    }
    // A part of a call still to come: stored.
    if (!*decoded) return respond(encode_answer({true, "null"}));
    call->args_json = std::move((*decoded)->args_json);
    call->blob = std::move((*decoded)->blob);
    call->respond = [respond = std::move(respond)](Answer answer) {
      respond(encode_answer(answer));
    };
    table.dispatch(app, std::move(*call));
  };
  // A message proves nothing before its key is checked; then its origin is the one the page
  // script read from its document, and the call is checked like any other (dispatch admits
  // it first).
  hooks.message = [&table, key = hooks.key](platform::App& app, platform::BridgeMessage message,
                                            platform::BridgeReply reply) {
    auto decoded = decode_message_call(message.text, key);
    if (!decoded) return reply(encode_message_reply(false, decoded.error().message));
    Invocation call;
    call.command = std::move(decoded->command);
    call.window_label = std::move(message.window_label);
    call.page_url = std::move(message.page_url);
    call.origin = std::move(decoded->origin);
    call.args_json = std::move(decoded->args_json);
    call.blob = make_blob();
    call.respond = [reply = std::move(reply)](Answer answer) {
      reply(encode_message_reply(answer.ok, answer.body));
    };
    table.dispatch(app, std::move(call));
  };
  return hooks;
}

}  // namespace mervo::bridge
