#include "bridge/bridge_hooks.h"

#include "bridge/page_script.h"
#include "bridge/transport.h"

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

}  // namespace

platform::BridgeResponse encode_answer(const Answer& answer) {
  if (answer.ok) return {200, "application/json", answer.body};
  return {400, "text/plain; charset=utf-8", answer.body};
}

platform::BridgeHooks bridge_hooks(const CommandTable& table) {
  platform::BridgeHooks hooks;
  hooks.key = new_bridge_key();
  hooks.page_script = page_script(hooks.key);
  hooks.event_script = event_script;
  hooks.admit = [&table](platform::App& app,
                         const platform::BridgeRequest& request) -> Result<void> {
    auto call = caller_of(request);
    if (!call) return std::unexpected(call.error());
    return table.admit(app, *call);
  };
  hooks.call = [&table](platform::App& app, platform::BridgeRequest request,
                        std::vector<uint8_t> body, platform::BridgeRespond respond) {
    auto call = caller_of(request);
    if (!call) return respond(encode_answer({false, call.error().message}));
    auto decoded = decode_call_body(request.url, std::move(body));
    if (!decoded) return respond(encode_answer({false, decoded.error().message}));
    call->args_json = std::move(decoded->args_json);
    call->blob = std::move(decoded->blob);
    call->respond = [respond = std::move(respond)](Answer answer) {
      respond(encode_answer(answer));
    };
    table.dispatch(app, std::move(*call));
  };
  return hooks;
}

}  // namespace mervo::bridge
