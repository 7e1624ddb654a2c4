/*
 * Defaults for backends that render their own prompts. prepare passes the request on without
 * prompt ids, the prepared overload forwards to the pure virtual one, and every tool is accepted.
 */
#include "MorvaEngineServer/Core/Session/ServerInferenceBackend.hpp"

namespace morva {

ServerPreparedRequest ServerInferenceBackend::prepare(const ValidatedChatRequest& request, std::stop_token) {
    return ServerPreparedRequest{request, std::nullopt};
}

ServerCompletion ServerInferenceBackend::generate(const ServerPreparedRequest& prepared,
                                                  const EventHandler& onEvent, std::stop_token stop) {
    return generate(prepared.request, onEvent, std::move(stop));
}

bool ServerInferenceBackend::canRenderToolDeclaration(const GFTokenizer::FunctionDefinition&) const {
    return true;
}

} // namespace morva
