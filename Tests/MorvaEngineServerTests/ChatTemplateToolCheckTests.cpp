#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"
#include "MorvaEngineServer/Core/Session/ChatTemplateToolCheck.hpp"

#include "Support/GemmaTestTokenizer.hpp"
#include "Support/SharedFixtures.hpp"

#include <gtest/gtest.h>

namespace morva {
namespace {

const std::string weather =
    R"({"type":"object","properties":{"city":{"type":"string","description":"City"},)"
    R"("unit":{"type":["string","null"],"enum":["c","f"]},)"
    R"("days":{"type":"array","items":{"type":"integer"}},)"
    R"("where":{"type":"object","properties":{"lat":{"type":"number"}},"required":["lat"]}},)"
    R"("required":["city"]})";

std::string requestOffering(const std::string& parameters) {
    return R"({"model":"gemma","messages":[{"role":"user","content":"hi"}],"tools":[)"
           R"({"type":"function","function":{"name":"get_weather","parameters":)" +
           parameters + "}}]}";
}

class ChatTemplateToolCheckTest : public testing::Test {
  protected:
    void SetUp() override {
        const auto path = test::sharedFixture("gemma4/chat_template.jinja");
        if (!path)
            GTEST_SKIP() << "shared fixture gemma4/chat_template.jinja is absent; skipping";
        check_ = chatTemplateToolCheck(test::gemmaTestTokenizer(test::readTextFile(*path)));
    }

    ValidatedChatRequest validate(const std::string& parameters) const {
        return OpenAIRequestValidator::validate(OpenAIChatRequest::decode(requestOffering(parameters)),
                                                "gemma", check_);
    }

    ToolDeclarationCheck check_;
};

TEST_F(ChatTemplateToolCheckTest, SchemasTheRealTemplateRendersPass) {
    EXPECT_EQ(validate(weather).tools.size(), 1u);
    EXPECT_EQ(validate(R"({"type":"object"})").tools.size(), 1u);
    // A nested object with nothing but its type renders (no keys to walk), and so does one whose
    // extra key holds a typed schema (walked as if it were a property, as Jinja2 does too).
    EXPECT_EQ(validate(R"({"type":"object","properties":{"o":{"type":"object"}}})").tools.size(), 1u);
    EXPECT_EQ(validate(R"({"type":"object","properties":{"o":{"type":"object","description":"d",)"
                       R"("additionalProperties":{"type":"string"}}}})")
                  .tools.size(),
              1u);
}

TEST_F(ChatTemplateToolCheckTest, NestedObjectsTheTemplateCannotRenderAreTheClientsError) {
    // Schema generators write these for dictionary fields; the adapter accepts them, but the
    // Gemma 4 template walks the object's own keys as properties and fails.
    for (const std::string& nested : {std::string(R"({"type":"object","additionalProperties":true})"),
                                      std::string(R"({"type":"object","additionalProperties":{}})"),
                                      std::string(R"({"type":"object","title":"Labels"})"),
                                      std::string(R"({"type":"object","enum":["a"]})")}) {
        const std::string parameters = R"({"type":"object","properties":{"labels":)" + nested + "}}";
        try {
            (void)validate(parameters);
            ADD_FAILURE() << "accepted: " << nested;
        } catch (const ServerRequestError& error) {
            EXPECT_EQ(error, ServerRequestError::invalid(
                                 "tool get_weather schema cannot be rendered by the model's chat template",
                                 "tools", "invalid_tool_schema"))
                << nested;
        }
    }
}

} // namespace
} // namespace morva
