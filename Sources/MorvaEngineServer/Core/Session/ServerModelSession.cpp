/*
 * Loads the served model and runs chat requests through it. load() builds the tokenizer, model,
 * runner and prompt-cache domain, and prepare() turns a validated request into prompt ids with
 * renderPrompt(). generate() takes the generation mutex and asks the prompt cache whether the
 * runner's rows can be resumed. It then runs runRawCompletion, passing each decoded token through
 * the structured decoder and the stop-string matcher, and turns what comes out into events.
 * Content, tool calls, finish reason and usage are collected as events go out, and any exception
 * inside the locked section clears the cache and resets the runner before it propagates.
 */
#include "MorvaEngineServer/Core/Session/ServerModelSession.hpp"

#include "MorvaEngine/Runtime/Generation/StreamingStopMatcher.hpp"
#include "MorvaEngine/Runtime/Generation/StructuredAssistantDecoder.hpp"
#include "MorvaEngine/Runtime/Inference/Model.hpp"
#include "MorvaEngine/Runtime/Inference/RealForwardRunner.hpp"
#include "MorvaEngine/Tokenization/GFTokenizerError.hpp"
#include "MorvaEngine/Tokenization/Jinja/JinjaValue.hpp"
#include "MorvaEngineServer/Core/Process/ServerLog.hpp"
#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"
#include "MorvaEngineServer/Core/Session/ChatTemplateToolCheck.hpp"
#include "MorvaEngineServer/Core/Session/StructuredOutputFailure.hpp"
#include "Platform/EngineThreads.hpp"
#include "Platform/MemoryLock.hpp"
#include "Platform/PathJoin.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/WholeFile.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <set>
#include <system_error>
#include <unistd.h>

namespace morva {

namespace {

// The whole file; a directory or an unreadable entry fails with the read's error.
std::string readFileText(const std::string& path) {
    std::string bytes;
    // The errno carried by the failure becomes the system_error's code, and its step decides
    // whether the message says the open or the read failed.
    if (const std::optional<WholeFileFailure> failure = readWholeFile(path, bytes))
        throw std::system_error(
            failure->errorNumber, std::generic_category(),
            (failure->step == WholeFileFailure::Step::open ? "cannot open " : "cannot read ") + path);
    return bytes;
}

// Shared by the rendered-prompt and effective-prompt checks, which differ only in their message
// text.
ServerRequestError contextExceeded(std::string message) {
    return ServerRequestError::invalid(std::move(message), "messages", "context_length_exceeded");
}

// The chat template (or the plain turn markup) refused the request's own messages: the client's
// mistake. The message is fixed, because the refusal's own text can quote the messages; the
// refusal rides along as the nested exception, for the log.
ServerRequestError messagesRefused() {
    return ServerRequestError::invalid("the chat template cannot render these messages", "messages",
                                       "invalid_message");
}

} // namespace

RuntimeConfiguration serverRuntimeConfiguration() {
    return RuntimeConfiguration(16, RuntimeExpertCachePolicy::lfu, RDAdvicePolicyMode::off, true, 128,
                                RuntimePrefillAttentionPath::fullTensorOps2DPreferred, true);
}

// Example: a byte 0xA7 shifts right to 10 and appends 'a'. So 24 bytes give exactly 24 digits
// after "call_".
std::string newToolCallID() {
    std::array<unsigned char, 24> bytes{};
    fillSecureRandom(bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string id = "call_";
    for (unsigned char byte : bytes)
        id += digits[byte >> 4];
    return id;
}

std::shared_ptr<ServerModelSession> ServerModelSession::load(const std::string& modelDirectory,
                                                             int64_t maxContext,
                                                             ServerPromptCacheMode promptCacheMode,
                                                             ModelIntegrityPolicy integrity,
                                                             const ArchConfig& arch) {
    GFTokenizer::Environment environment;
    // Only this one variable is copied from the process environment into what tokenizerFolder
    // sees.
    if (const char* folder = std::getenv("MORVA_ENGINE_TOKENIZER_DIR"))
        environment["MORVA_ENGINE_TOKENIZER_DIR"] = folder;
    const GFTokenizer::FileSystem& fileSystem = GFTokenizer::FileSystem::standard();
    const std::optional<std::string> folder =
        GFTokenizer::tokenizerFolder(modelDirectory, environment, fileSystem);
    // A missing folder and a missing template file end the same way, before the model is touched.
    if (!folder)
        throw GFTokenizerError::missingToolTemplate();
    // Every model needs the template, whether or not a request ever offers tools.
    const std::string templatePath = joinPath(*folder, "chat_template.jinja");
    if (!fileSystem.fileExists(templatePath))
        throw GFTokenizerError::missingToolTemplate();
    GFTokenizer tokenizer = GFTokenizer::load(*folder);

    // Components keeps this shared pointer, which is what keeps the context alive for the runner
    // that uses it.
    auto context = std::make_shared<MetalContext>();
    const RuntimeConfiguration configuration = serverRuntimeConfiguration();
    // The lambda keeps both load attempts on the same directory, device, streaming mode and cache
    // policy, so only the integrity policy differs.
    auto loadModel = [&](ModelIntegrityPolicy policy) {
        return Model::load(modelDirectory, context->device(), arch,
                           ExpertStreamingMode::pread(configuration.expertCacheSlots()),
                           configuration.modelExpertCachePolicy(), policy);
    };
    std::optional<Model> model;
    // Exactly one retry, and only for errors that isReceiptInapplicable accepts. Any other error,
    // or a failure of the full-verification retry itself, propagates unchanged.
    try {
        model.emplace(loadModel(integrity));
    } catch (const std::exception& error) {
        if (!isReceiptInapplicable(error))
            throw;
        ServerLog::writeUnstamped(std::string("warning: trusted receipt unusable (") + error.what() +
                                  "); verifying in full\n");
        model.emplace(loadModel(ModelIntegrityPolicy::fullSha256));
    }

    auto runner = std::make_shared<RealForwardRunner>(*model, *context, maxContext, configuration);
    RawCompletionScratch scratch(*context, arch.vocabSize);
    // The template's text is read back from disk here, so an unreadable template aborts the load
    // even after the model is in memory.
    const ServerPromptCacheDomain domain = ServerPromptCacheDomain::make(
        model->modelID(), model->sourceSnapshotHash(), configuration, maxContext, readFileText(templatePath));

    return std::make_shared<ServerModelSession>(Components{
        .context = std::move(context),
        .tokenizer = std::move(tokenizer),
        .runner = std::move(runner),
        .scratch = std::move(scratch),
        .prefillConfig = configuration.prefillConfig(),
        .maxContext = maxContext,
        .promptCacheMode = promptCacheMode,
        .promptCacheDomain = domain,
    });
}

ServerBackendLoader modelSessionLoader(const ArchConfig& arch) {
    // arch is captured by value, so the returned loader does not depend on the caller's ArchConfig
    // staying alive.
    return [arch](const std::string& modelDirectory,
                  const ServerArguments& options) -> std::shared_ptr<ServerInferenceBackend> {
        // The plan is fixed before the load starts the compute device and the I/O pool.
        EngineThreads::configure(EngineThreads::forProcess());
        // A refused memory lock leaves the weights pageable: said once, the server goes on.
        setMemoryLockReporter([](const std::string& message) { ServerLog::writeUnstamped(message + "\n"); });
        return ServerModelSession::load(modelDirectory, options.maxContext, options.promptCacheMode,
                                        options.integrity, arch);
    };
}

// This relies on components_ being declared before toolDeclarationCheck_. The parameter has
// already been moved from, and the check takes its own copy of the member's tokenizer.
ServerModelSession::ServerModelSession(Components components)
    : components_(std::move(components)),
      toolDeclarationCheck_(chatTemplateToolCheck(components_.tokenizer)) {}

bool ServerModelSession::usesToolTemplate(const ValidatedChatRequest& request) {
    if (!request.tools.empty())
        return true;
    // Example: a request with no tools whose history holds an assistant message with toolCalls
    // still returns true. Its history can only be shown by the tool template.
    return std::any_of(request.messages.begin(), request.messages.end(), [](const GFTokenizer::Message& m) {
        return m.role == GFTokenizer::Role::developer || m.role == GFTokenizer::Role::tool ||
               !m.toolCalls.empty();
    });
}

// Reads only the tokenizer and maxContext, never the runner or the cache, which is why prepare can
// call it without the generation lock.
std::vector<int32_t> ServerModelSession::renderPrompt(const ValidatedChatRequest& request) const {
    std::vector<int32_t> ids;
    try {
        ids = usesToolTemplate(request)
                  ? components_.tokenizer.encodeToolChat(request.messages, request.tools)
                  : components_.tokenizer.encode(GFTokenizer::applyChatTemplate(request.messages), false);
    } catch (const GFTokenizerError& error) {
        // Tokenizer errors of any other kind keep their own type and never become the client's
        // invalid_message.
        if (error.kind() != GFTokenizerError::Case::invalidChatTemplate)
            throw;
        std::throw_with_nested(messagesRefused());
    } catch (const jinja::TemplateError&) {
        std::throw_with_nested(messagesRefused());
    }
    // The limit is exclusive, so at least one position remains for generation. With maxContext
    // 4096, a 4096-token prompt is refused, while 4095 tokens leaves room for one new token.
    if (static_cast<int64_t>(ids.size()) >= components_.maxContext)
        throw contextExceeded("prompt exceeds the configured context");
    return ids;
}

bool ServerModelSession::canRenderToolDeclaration(const GFTokenizer::FunctionDefinition& tool) const {
    return toolDeclarationCheck_(tool);
}

ServerPreparedRequest ServerModelSession::prepare(const ValidatedChatRequest& request, std::stop_token) {
    // The stop token is not consulted; rendering runs to completion once started.
    return ServerPreparedRequest{request, renderPrompt(request)};
}

ServerCompletion ServerModelSession::generate(const ValidatedChatRequest& request,
                                              const EventHandler& onEvent, std::stop_token stop) {
    // prepare() is evaluated as an argument, so in this overload the prompt is rendered before the
    // mutex is taken.
    return generate(prepare(request, stop), onEvent, std::move(stop));
}

ServerCompletion ServerModelSession::generate(const ServerPreparedRequest& prepared,
                                              const EventHandler& onEvent, std::stop_token stop) {
    // The lock covers any late rendering as well as the whole run, so two requests never
    // interleave on the runner or the cache.
    std::lock_guard lock(generation_);
    try {
        // A prepared request without ids, as the base prepare() produces, is rendered here, inside
        // the lock.
        const std::vector<int32_t> promptIDs =
            prepared.promptIDs ? *prepared.promptIDs : renderPrompt(prepared.request);
        return generateLocked(prepared.request, promptIDs, onEvent, stop);
    } catch (...) {
        discardState();
        throw;
    }
}

void ServerModelSession::discardState() noexcept {
    promptCache_.entry.reset();
    components_.runner->reset();
}

ServerCompletion ServerModelSession::generateLocked(const ValidatedChatRequest& request,
                                                    const std::vector<int32_t>& promptIDs,
                                                    const EventHandler& onEvent,
                                                    const std::stop_token& stop) {
    // The same predicate that chose the template at render time decides here whether the output is
    // decoded into tool calls.
    const bool toolTemplate = usesToolTemplate(request);

    // A hit resumes on the rows the runner holds; anything else starts over from position 0.
    ServerPromptCacheMatch hit;
    // With the cache off, hit stays default-constructed, so the run takes the reset path.
    if (components_.promptCacheMode == ServerPromptCacheMode::singlePrefix)
        hit = promptCache_.match(components_.promptCacheDomain, request, promptIDs, components_.tokenizer);
    // Clearing the entry before the run means a failure part-way never leaves a stale entry
    // behind.
    if (!hit)
        promptCache_.entry.reset();
    const std::vector<int32_t>& effectivePrompt = hit ? hit->promptIDs : promptIDs;
    const RawCompletionStart start =
        hit ? RawCompletionStart::resume(hit->cachedPromptTokens) : RawCompletionStart::reset();
    const auto effectiveLength = static_cast<int64_t>(effectivePrompt.size());
    // The cache's prompt can differ from the rendered one, so the context limit is checked again
    // on what will really be fed.
    if (effectiveLength >= components_.maxContext)
        throw contextExceeded("effective prompt exceeds the configured context");

    // The stop strings are matched here, on the visible text, never by the loop on raw output.
    GenerationConfig config = request.generationConfig;
    // Example: maxContext 8192, an effective prompt of 8000 and a request for 512 give 192 new
    // tokens. The earlier check keeps this at least 1.
    config.maxNewTokens = std::min(components_.maxContext - effectiveLength, request.maximumCompletionTokens);
    // Stop strings are removed from the loop's copy only; the matcher below still gets the
    // request's own list.
    config.stopStrings.clear();

    std::optional<StructuredAssistantDecoder> decoder;
    if (toolTemplate) {
        // A request that is on the tool template only because of its history still gets a decoder,
        // with an empty set of allowed names.
        std::set<std::string> allowed;
        for (const GFTokenizer::FunctionDefinition& tool : request.tools)
            allowed.insert(tool.name);
        decoder.emplace(components_.tokenizer, allowed, newToolCallID);
    }

    ServerCompletion completion;
    // The matcher holds back text it has not yet released; finish() hands that text over at the
    // end.
    StreamingStopMatcher stopMatcher(request.generationConfig.stopStrings);
    std::exception_ptr structuredError;
    bool stopRequested = false;

    // Nothing is sent for an empty release, which keeps content events non-empty.
    auto emitText = [&](std::string_view piece) {
        std::string released = stopMatcher.push(piece);
        if (!released.empty()) {
            completion.content += released;
            onEvent(ServerInferenceEvent::content(std::move(released)));
        }
    };
    auto onProgress = [&](const RawDecodeProgress& progress) {
        // Once decoding has failed, every later progress report is ignored while the loop winds
        // down.
        if (structuredError)
            return;
        switch (progress.kind) {
        case RawDecodeProgress::Kind::prefill:
            return;
        // Tail text goes straight to the stop matcher without passing through the decoder.
        case RawDecodeProgress::Kind::tail:
            emitText(progress.text);
            return;
        case RawDecodeProgress::Kind::token:
            break;
        }
        std::optional<StructuredAssistantEvent> event;
        if (decoder) {
            try {
                // A decoder exception is stored rather than thrown through runRawCompletion. The
                // loop stops at its next check, and the failure is reported afterwards together
                // with the run's result.
                event = decoder->consume(progress.id, progress.text);
            } catch (...) {
                structuredError = std::current_exception();
                stopRequested = true;
                return;
            }
        } else if (!progress.text.empty()) {
            event = StructuredAssistantEvent::text(progress.text);
        }
        if (!event)
            return;
        if (event->kind == StructuredAssistantEvent::Kind::toolCall) {
            // The call is copied into the completion before it is moved into the event. Tool calls
            // bypass the stop matcher entirely.
            completion.toolCalls.push_back(event->toolCall);
            onEvent(ServerInferenceEvent::toolCall(std::move(event->toolCall)));
            return;
        }
        emitText(event->content);
        // A matched stop string ends generation through the predicate passed to runRawCompletion,
        // not through the stop token.
        if (stopMatcher.isStopped())
            stopRequested = true;
    };

    // The caller's stop token is passed separately from the stop predicate, so cancellation and a
    // matched stop string are distinct ways to end the loop.
    const RawDecodeResult result = runRawCompletion(
        *components_.runner, components_.tokenizer, effectivePrompt, config, *components_.context,
        components_.scratch, components_.prefillConfig, start, [&] { return stopRequested; }, onProgress,
        stop);

    // Every failure carries the same diagnostics: both the rendered and the effective prompt, the
    // result, the token budget, the visible text, the decoded-call count and whether a stop string
    // matched.
    auto structuredFailure = [&](StructuredOutputFailureKind kind, StructuredOutputFailureCause cause) {
        return StructuredOutputFailure::make(
            kind, cause,
            {.renderedPrompt = promptIDs,
             .effectivePrompt = effectivePrompt,
             .result = result,
             .maxCompletionTokens = config.maxNewTokens,
             .visibleText = completion.content,
             .decodedCalls = static_cast<int64_t>(completion.toolCalls.size()),
             .stopStringMatched = stopMatcher.isStopped()},
            components_.tokenizer);
    };
    // The checks run in a set order. A consume error is reported first, then a finish error, then
    // a tool-call stop with no decoded call.
    if (structuredError)
        throw structuredFailure(StructuredOutputFailureKind::decoderConsume,
                                classifyStructuredOutputError(structuredError));
    if (decoder) {
        try {
            decoder->finish();
        } catch (...) {
            throw structuredFailure(StructuredOutputFailureKind::decoderFinish,
                                    classifyStructuredOutputError(std::current_exception()));
        }
    }
    // The run stopped for tool calls on the tool template, yet no call came out of the decoder.
    if (toolTemplate && result.reason == StopReason::toolCalls && completion.toolCalls.empty())
        throw structuredFailure(StructuredOutputFailureKind::orphanToolResponse,
                                StructuredOutputFailureCause::none);
    // Held text is released only when no stop string matched. After a match, the match and
    // whatever followed it never reach the client.
    if (!stopMatcher.isStopped()) {
        std::string held = stopMatcher.finish();
        if (!held.empty()) {
            completion.content += held;
            onEvent(ServerInferenceEvent::content(std::move(held)));
        }
    }
    // Only a fully successful run reaches this point, and whatever storableEntry returns replaces
    // the entry.
    if (components_.promptCacheMode == ServerPromptCacheMode::singlePrefix)
        promptCache_.entry =
            ServerPromptCache::storableEntry(components_.promptCacheDomain, request, completion.content,
                                             completion.toolCalls, result, stopMatcher.isStopped());

    // Tool calls take precedence over length: a run that hit maxTokens after emitting a call still
    // reports "tool_calls".
    completion.finishReason = !completion.toolCalls.empty()            ? "tool_calls"
                              : result.reason == StopReason::maxTokens ? "length"
                                                                       : "stop";
    // The total is the plain sum. For example, 120 prefill and 30 new tokens give 150, with the
    // cached count passed through alongside.
    completion.usage = OpenAIUsage(result.prefillTokens, result.newTokens,
                                   result.prefillTokens + result.newTokens, result.cachedPromptTokens);
    return completion;
}

} // namespace morva
