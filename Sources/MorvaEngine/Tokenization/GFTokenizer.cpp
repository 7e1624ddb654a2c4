/*
 * Wraps a pretrained tokenizer with the chat roles and the special-token ids generation needs,
 * finds a tokenizer folder, and loads tokenizers through one process-wide coordinator. The
 * coordinator keys jobs by source. The first caller for a source runs the loader outside the lock,
 * while later callers wait on the same shared future. A finished tokenizer stays cached, and a
 * failed job is removed so the next call tries again.
 */
#include "MorvaEngine/Tokenization/GFTokenizer.hpp"

#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizerError.hpp"
#include "Platform/Check.hpp"
#include "Platform/PathJoin.hpp"
#include "Platform/StandardizedPath.hpp"
#include "Platform/Unicode.hpp"

#include <future>
#include <sys/stat.h>

namespace morva {

std::optional<GFTokenizer::Role> GFTokenizer::roleFromRawValue(std::string_view text) {
    for (Role role : {Role::system, Role::developer, Role::user, Role::assistant, Role::tool})
        if (rawValue(role) == text)
            return role;
    return std::nullopt;
}

std::string_view GFTokenizer::rawValue(Role role) {
    switch (role) {
    case Role::system:
        return "system";
    case Role::developer:
        return "developer";
    case Role::user:
        return "user";
    case Role::assistant:
        return "assistant";
    case Role::tool:
        return "tool";
    }
    // Reached only for a value outside the enumeration, which no role text matches.
    return "";
}

namespace {

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two absent texts are equal; an absent text and a present one never are.
    if (!a || !b)
        return !a && !b;
    return unicode::canonicallyEqual(*a, *b);
}

} // namespace

bool operator==(const GFTokenizer::HistoricalToolCall& a, const GFTokenizer::HistoricalToolCall& b) {
    // Ids and names are compared under Unicode canonical equivalence, so differently composed
    // forms of one string match. The arguments use their own equality.
    return unicode::canonicallyEqual(a.id, b.id) && unicode::canonicallyEqual(a.name, b.name) &&
           a.arguments == b.arguments;
}

bool operator==(const GFTokenizer::FunctionDefinition& a, const GFTokenizer::FunctionDefinition& b) {
    return unicode::canonicallyEqual(a.name, b.name) &&
           unicode::canonicallyEqual(a.description, b.description) && a.parameters == b.parameters;
}

bool operator==(const GFTokenizer::Message& a, const GFTokenizer::Message& b) {
    return a.role == b.role && sameText(a.content, b.content) && a.toolCalls == b.toolCalls &&
           sameText(a.toolCallID, b.toolCallID) && sameText(a.name, b.name);
}

const GFTokenizer::FileSystem& GFTokenizer::FileSystem::standard() {
    struct Standard final : FileSystem {
        bool fileExists(const std::string& path) const override {
            struct stat st {};
            // Any path that stat can reach counts, directories included.
            return ::stat(path.c_str(), &st) == 0;
        }
    };
    // A function-local static, built once on first use and thread-safe under the language's rules.
    static const Standard instance;
    return instance;
}

GFTokenizer::GFTokenizer(std::shared_ptr<const PretrainedTokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {
    MORVA_CHECK(tokenizer_ != nullptr);
    // Every required token is looked up before any member is set. The first missing one throws
    // missingSpecialToken.
    auto bos = tokenizer_->bosTokenId();
    if (!bos)
        throw GFTokenizerError::missingSpecialToken("<bos>");
    auto eos = tokenizer_->eosTokenId();
    if (!eos)
        throw GFTokenizerError::missingSpecialToken("<eos>");
    auto require = [&](const char* token) {
        auto id = tokenizer_->tokenToId(token);
        if (!id)
            throw GFTokenizerError::missingSpecialToken(token);
        return *id;
    };
    int32_t pad = require("<pad>");
    int32_t endOfTurn = require("<turn|>");
    int32_t toolResponse = require("<|tool_response>");
    int32_t markers[5];
    const char* markerTexts[5] = {"<|tool_call>", "<tool_call|>", "<tool_response|>", "<|channel>",
                                  "<channel|>"};
    for (int i = 0; i < 5; ++i) {
        auto id = tokenizer_->tokenToId(markerTexts[i]);
        // All five markers share one error text, so the message does not say which of them was
        // missing.
        if (!id)
            throw GFTokenizerError::missingSpecialToken("Gemma tool/channel markers");
        markers[i] = *id;
    }
    bosID_ = *bos;
    eosID_ = *eos;
    padID_ = pad;
    endOfTurnID_ = endOfTurn;
    toolResponseID_ = toolResponse;
    toolCallStartID_ = markers[0];
    toolCallEndID_ = markers[1];
    toolResponseEndID_ = markers[2];
    channelStartID_ = markers[3];
    channelEndID_ = markers[4];
    // The stop set is end of sequence, end of turn and the start of a tool response.
    stopTokenIDs_ = {eosID_, endOfTurnID_, toolResponseID_};
    // The vocabulary size is the fixed constant, not a value read from the tokenizer.
    vocabSize_ = fixedVocabSize;
}

std::vector<int32_t> GFTokenizer::encode(std::string_view text, bool addBOS) const {
    std::vector<int32_t> ids = tokenizer_->encode(text);
    // The begin-of-sequence id is put in front only when asked; otherwise the wrapped encoder's
    // ids are returned as they are.
    if (addBOS)
        ids.insert(ids.begin(), bosID_);
    return ids;
}

std::string GFTokenizer::decode(std::span<const int32_t> ids, bool skipSpecialTokens) const {
    // The pretrained decoder takes 64-bit ids, so the span is widened into a copy.
    std::vector<int64_t> wide(ids.begin(), ids.end());
    return tokenizer_->decode(wide, skipSpecialTokens);
}

std::optional<std::string> GFTokenizer::tokenizerFolder(const std::string& modelDirectory,
                                                        const Environment& environment,
                                                        const FileSystem& fileSystem) {
    // The folder that comes with the model wins: its tokenizer subfolder is used whenever it holds
    // tokenizer.json.
    std::string bundled = joinPath(standardizedPath(modelDirectory), "tokenizer");
    if (fileSystem.fileExists(joinPath(bundled, "tokenizer.json")))
        return bundled;
    auto it = environment.find("MORVA_ENGINE_TOKENIZER_DIR");
    // An empty variable is treated as unset. A named folder without tokenizer.json also gives no
    // folder.
    if (it == environment.end() || it->second.empty())
        return std::nullopt;
    std::string named = standardizedPath(it->second);
    if (fileSystem.fileExists(joinPath(named, "tokenizer.json")))
        return named;
    return std::nullopt;
}

GFTokenizer GFTokenizer::load() {
    return GFTokenizerLoadCoordinator::shared().load(
        {GFTokenizerLoadSource::Kind::pretrained, std::string(modelID)});
}

GFTokenizer GFTokenizer::load(const std::string& folder) {
    return GFTokenizerLoadCoordinator::shared().load(
        {GFTokenizerLoadSource::Kind::local, standardizedPath(folder)});
}

GFTokenizer GFTokenizer::load(const std::string& modelDirectory, const Environment& environment) {
    if (auto folder = tokenizerFolder(modelDirectory, environment, FileSystem::standard()))
        return GFTokenizerLoadCoordinator::shared().load({GFTokenizerLoadSource::Kind::local, *folder});
    // With no folder found, this falls back to loading by model id, which the shared coordinator's
    // loader refuses with notAvailable.
    return load();
}

struct GFTokenizerLoadCoordinator::Job {
    std::promise<GFTokenizer> promise;
    // Sharing the future lets any number of callers wait on the one result and read it.
    std::shared_future<GFTokenizer> result = promise.get_future().share();
};

GFTokenizerLoadCoordinator::GFTokenizerLoadCoordinator(Loader loader, Joined joined)
    : loader_(std::move(loader)), joined_(std::move(joined)) {}

GFTokenizerLoadCoordinator& GFTokenizerLoadCoordinator::shared() {
    // Allocated and never freed, so the coordinator is never destroyed during static teardown. Its
    // loader refuses pretrained sources and reads local ones as a folder.
    static GFTokenizerLoadCoordinator* instance =
        new GFTokenizerLoadCoordinator([](const GFTokenizerLoadSource& source) {
            if (source.kind == GFTokenizerLoadSource::Kind::pretrained)
                throw PretrainedTokenizerError(
                    PretrainedTokenizerError::Case::notAvailable,
                    "loading tokenizer \"" + source.text +
                        "\" by model id needs a hub client; give a tokenizer folder");
            return GFTokenizer(PretrainedTokenizer::loadFolder(source.text));
        });
    return *instance; // lives as long as the process
}

GFTokenizer GFTokenizerLoadCoordinator::load(const GFTokenizerLoadSource& source) {
    std::shared_ptr<Job> job;
    bool started = false;
    {
        // The lock covers only the map lookup and insert. The load itself runs unlocked, so a slow
        // load does not block callers asking for other sources.
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(source);
        if (it != tasks_.end()) {
            job = it->second;
        } else {
            job = std::make_shared<Job>();
            tasks_.emplace(source, job);
            started = true;
        }
    }
    if (started) {
        // The caller that starts a job runs it; everyone else who asks meanwhile waits for it.
        try {
            // The promise stores any exception from the loader, so the starter and every joiner
            // get the same failure from get().
            job->promise.set_value(loader_(source));
        } catch (...) {
            job->promise.set_exception(std::current_exception());
        }
    } else if (joined_) {
        // When set, the joined callback is told each time a caller reuses an existing job.
        joined_(source);
    }
    try {
        return job->result.get();
    } catch (...) {
        // Only the starter removes a failed job, and only if the map still holds that same job, so
        // a newer job for the source is not erased. Successful jobs stay, and later loads of the
        // source return the stored tokenizer.
        if (started) {
            std::lock_guard lock(mutex_);
            auto it = tasks_.find(source);
            if (it != tasks_.end() && it->second == job)
                tasks_.erase(it);
        }
        throw;
    }
}

} // namespace morva
