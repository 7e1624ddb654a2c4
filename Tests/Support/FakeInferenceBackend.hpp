#pragma once
// A scripted inference backend for server tests. The last user message says what to do:
//   "hello"           content "Hello", " world"; finish "stop"
//   "tool"            one tool call get_weather {"city":"Paris"}; finish "tool_calls"
//   "two-tools"       two calls; "long-tool" one call with 2,500 bytes of arguments
//   "wait"            blocks until cancelled (checking every 5 ms)
//   "sleep:N"         content "ok" after N milliseconds (cancellable)
//   "stream:N"        N content events "t" 10 ms apart (cancellable)
//   "fail"            content "partial", then a failure
//   "structured-failure" content "partial", then a StructuredOutputFailure (decoder_consume, malformed)
//   anything else     content equal to the message
// Usage: prompt 3, completion 2, total 5, cached 1. Every generation records the message text in
// `generated()` in the order generations started.

#include "MorvaEngineServer/Core/Session/ServerInferenceBackend.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace morva::test {

class FakeInferenceBackend : public ServerInferenceBackend {
  public:
    ServerPreparedRequest prepare(const ValidatedChatRequest& request, std::stop_token stop) override;
    ServerCompletion generate(const ValidatedChatRequest& request, const EventHandler& onEvent,
                              std::stop_token stop) override;

    std::vector<std::string> generated() const;
    int cancellations() const { return cancellations_; }
    int running() const { return running_; }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> generated_;
    std::atomic<int> cancellations_{0};
    std::atomic<int> running_{0};
};

} // namespace morva::test
