#pragma once
// The one model the server serves: the tokenizer, the compute context, the loaded model with its
// forward-pass runner, the sampling scratch and the prompt cache, built once at start-up and kept
// until the process exits.
//
// Prompts are rendered outside the generation slot (prepare), so rendering never touches the
// runner or the cache. Generation runs one request at a time on the runner; every error inside
// it leaves the cache empty and the runner at position 0, so the next request starts clean.

#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ArchConfig.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ModelIntegrityPolicy.hpp"
#include "MorvaEngine/Runtime/Configuration/RuntimeConfiguration.hpp"
#include "MorvaEngine/Runtime/Generation/LogitProducer.hpp"
#include "MorvaEngine/Runtime/Generation/RawCompletion.hpp"
#include "MorvaEngine/Tokenization/GFTokenizer.hpp"
#include "MorvaEngineServer/Core/Process/ServerProcess.hpp"
#include "MorvaEngineServer/Core/Requests/OpenAIRequestValidator.hpp"
#include "MorvaEngineServer/Core/Session/ServerInferenceBackend.hpp"
#include "MorvaEngineServer/Core/Session/ServerPromptCache.hpp"
#include "MorvaEngineServer/Core/Session/ServerPromptCacheMode.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morva {

// The runtime configuration every session runs with; nothing on the command line changes it.
RuntimeConfiguration serverRuntimeConfiguration();

// "call_" and 24 lowercase hexadecimal digits, each the upper half of a byte from the system's
// secure random source.
std::string newToolCallID();

class ServerModelSession final : public ServerInferenceBackend {
  public:
    // What the session runs on. load() builds them from a model directory; tests give a scripted
    // producer instead of the forward-pass runner.
    struct Components {
        std::shared_ptr<MetalContext> context;
        GFTokenizer tokenizer;
        std::shared_ptr<LogitProducer> runner; // uses `context`, which must outlive it
        RawCompletionScratch scratch;
        PrefillRuntimeConfig prefillConfig;
        int64_t maxContext = 0;
        ServerPromptCacheMode promptCacheMode = ServerPromptCacheMode::off;
        ServerPromptCacheDomain promptCacheDomain;
    };

    // Builds the whole stack for the model directory, in a fixed order: tokenizer folder (which
    // must hold "chat_template.jinja"), tokenizer, compute context, model (with a single fall-back
    // to full verification when the trusted receipt is unusable, announced on standard error),
    // runner, scratch, then the prompt cache's domain (template and runtime-profile digests). Errors pass on
    // unchanged. Only tests give another architecture than the preset.
    static std::shared_ptr<ServerModelSession> load(const std::string& modelDirectory, int64_t maxContext,
                                                    ServerPromptCacheMode promptCacheMode,
                                                    ModelIntegrityPolicy integrity,
                                                    const ArchConfig& arch = ArchConfig::gemma4_26B_A4B());

    explicit ServerModelSession(Components components);

    ServerPreparedRequest prepare(const ValidatedChatRequest& request, std::stop_token stop) override;
    ServerCompletion generate(const ValidatedChatRequest& request, const EventHandler& onEvent,
                              std::stop_token stop) override;
    ServerCompletion generate(const ServerPreparedRequest& prepared, const EventHandler& onEvent,
                              std::stop_token stop) override;
    bool canRenderToolDeclaration(const GFTokenizer::FunctionDefinition& tool) const override;

    // The prompt as token ids: the tool template when the request needs it, else the plain turn
    // markup. Throws ServerRequestError when the template or the markup refuses the messages
    // (with the refusal nested in it) or the prompt does not fit below the configured context,
    // and the tokenizer's other errors unchanged.
    std::vector<int32_t> renderPrompt(const ValidatedChatRequest& request) const;

    // Whether the request is rendered with the model's tool template and its output decoded into
    // text and tool calls: it offers a tool, or has a developer or tool message, or a message that
    // carries tool calls.
    static bool usesToolTemplate(const ValidatedChatRequest& request);

    const Components& components() const noexcept { return components_; }
    // The conversation the runner's rows continue, if any. Changed only by generation.
    const ServerPromptCache& promptCache() const noexcept { return promptCache_; }

  private:
    ServerCompletion generateLocked(const ValidatedChatRequest& request,
                                    const std::vector<int32_t>& promptIDs, const EventHandler& onEvent,
                                    const std::stop_token& stop);
    void discardState() noexcept;

    Components components_;
    ToolDeclarationCheck toolDeclarationCheck_;
    ServerPromptCache promptCache_;
    // Held for a whole generation: the runner and the prompt cache belong to one run at a time.
    std::mutex generation_;
};

// The process's loader: fixes the engine's thread plan, then loads the session with the command
// line's context, prompt-cache mode and integrity policy.
ServerBackendLoader modelSessionLoader(const ArchConfig& arch = ArchConfig::gemma4_26B_A4B());

} // namespace morva
