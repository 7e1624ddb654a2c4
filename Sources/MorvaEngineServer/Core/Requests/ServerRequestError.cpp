/*
 * Every case, unknownModel and queueFull included, reports "invalid_request_error".
 */
#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"

namespace morva {

OpenAIErrorEnvelope ServerRequestError::envelope() const {
    return OpenAIErrorEnvelope(message_, param_, code_, "invalid_request_error");
}

} // namespace morva
