/*
 * Rewrites the JSON Schema of a tool's parameters into the subset the Gemma template can
 * represent, or refuses it with a ServerRequestError that names the tool and the path of the
 * refused schema. Adapter::adapt handles one schema and recurses into properties and items. A
 * union is first tried as a set of string constants, which becomes "enum". Otherwise it must be
 * one schema alongside {"type": "null"}, which becomes that schema with "nullable" true, as does a
 * type array of one type plus "null". allOf and every other union are refused, and adapted
 * requires a non-null object at the top level.
 */
#include "MorvaEngineServer/Core/Requests/GemmaToolSchema.hpp"

#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace morva {

namespace {

// The only type names accepted, whether in a type string or in a type array.
constexpr std::array<std::string_view, 7> types = {"array",  "boolean", "integer", "null",
                                                   "number", "object",  "string"};
// Keywords that may sit beside a constant union, and may differ between a nullable union's branch
// and its siblings, where the sibling's value is kept.
constexpr std::array<std::string_view, 8> annotations = {"$comment", "default",  "deprecated", "description",
                                                         "examples", "readOnly", "title",      "writeOnly"};

bool contains(const auto& set, std::string_view name) {
    return std::find(set.begin(), set.end(), name) != set.end();
}

const JSONValue* find(const JSONValue::Object& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

bool isString(const JSONValue* value, std::string_view text) {
    return value && value->kind() == JSONValue::Kind::string && value->asString() == text;
}

// Only a boolean true counts; a string "true" or a number counts as false.
bool isTrue(const JSONValue* value) {
    return value && value->kind() == JSONValue::Kind::boolean && value->asBool();
}

// Which nested schemas of an object are already in adapted form: those a nullable union took
// from its adapted branch. Adapting them again would give the same result, at a cost that grows
// with every level of nested unions.
struct AdaptedMembers {
    bool properties = false;
    bool items = false;
};

class Adapter {
  public:
    explicit Adapter(std::string_view toolName) : toolName_(toolName) {}

    ServerRequestError invalid(const std::string& path, std::string_view reason) const {
        std::string message = "tool ";
        message += toolName_;
        message += " schema at ";
        message += path;
        message += ": ";
        message += reason;
        // For example, tool search with reason "type is required" at property q gives "tool search
        // schema at parameters.properties.q: type is required".
        return ServerRequestError::invalid(std::move(message), "tools", "invalid_tool_schema");
    }

    // One schema, recursively.
    JSONValue::Object adapt(const JSONValue& schema, const std::string& path) const {
        const JSONValue::Object* members = schema.objectValue();
        if (!members)
            throw invalid(path, "schema must be an object");
        // Refused at every depth, not only at the top.
        if (find(*members, "allOf"))
            throw invalid(path, "allOf is not representable by the Gemma template");

        JSONValue::Object object;
        AdaptedMembers adaptedMembers;
        if (find(*members, "anyOf") || find(*members, "oneOf")) {
            // The constant rule is tried first; when the union is not one, the nullable rule
            // decides and throws for any union it cannot represent.
            if (std::optional<JSONValue::Object> constants = adaptStringConstantUnion(*members, path))
                object = std::move(*constants);
            else
                object = adaptNullableUnion(*members, path, adaptedMembers);
        } else {
            object = *members;
        }

        // After a union rewrite, this is the type the rewrite set or merged in.
        const JSONValue* type = find(object, "type");
        if (!type)
            throw invalid(path, "type is required");
        std::string typeName;
        // A type array is rewritten inside object to a single type before the checks below read
        // typeName.
        if (type->kind() == JSONValue::Kind::array)
            typeName = adaptNullableTypeArray(type->asArray(), object, path);
        else if (type->kind() == JSONValue::Kind::string)
            typeName = validatedType(type->asString(), path);
        else
            throw invalid(path, "type must be a string or a nullable type array");

        if (auto properties = object.find(std::string_view("properties")); properties != object.end()) {
            const JSONValue::Object* schemas = properties->second.objectValue();
            if (typeName != "object" || !schemas)
                throw invalid(path, "properties requires an object type and object value");
            // Skipped when the nullable union has already merged in adapted properties from its
            // branch.
            if (!adaptedMembers.properties) {
                // In ascending order of the names, which is the order of the map.
                JSONValue::Object adaptedSchemas;
                // Each property's path grows by its name, for example parameters.properties.q.
                // Names arrive in ascending order, so each one goes just before the end hint.
                for (const auto& [name, propertySchema] : *schemas)
                    adaptedSchemas.emplace_hint(
                        adaptedSchemas.end(), name,
                        JSONValue::object(adapt(propertySchema, path + ".properties." + name)));
                properties->second = JSONValue::object(std::move(adaptedSchemas));
            }
        }

        if (auto items = object.find(std::string_view("items")); items != object.end()) {
            if (typeName != "array")
                throw invalid(path, "items requires an array type");
            // An array value here is the tuple form and true or false is a boolean schema; both
            // are refused.
            if (items->second.kind() != JSONValue::Kind::object)
                throw invalid(path + ".items", "tuple and boolean item schemas are unsupported");
            if (!adaptedMembers.items)
                items->second = JSONValue::object(adapt(items->second, path + ".items"));
        }
        return object;
    }

  private:
    std::string validatedType(const std::string& name, const std::string& path) const {
        if (!contains(types, name))
            throw invalid(path, "unknown JSON Schema type " + name);
        return name;
    }

    // A "type" array of one concrete type and "null": rewrites the object to the concrete type
    // with "nullable" true and returns that type.
    std::string adaptNullableTypeArray(const JSONValue::Array& typeNames, JSONValue::Object& object,
                                       const std::string& path) const {
        // Duplicates are dropped first, so ["string", "null", "string"] counts as two types.
        std::vector<std::string> distinct;
        for (const JSONValue& element : typeNames) {
            if (element.kind() != JSONValue::Kind::string)
                throw invalid(path, "type array must contain only strings");
            std::string name = validatedType(element.asString(), path);
            if (!contains(distinct, name))
                distinct.push_back(std::move(name));
        }
        // ["string", "integer"] has no null, and ["null", "null"] has only one distinct type; both
        // are refused.
        if (distinct.size() != 2 || !contains(distinct, "null"))
            throw invalid(path, "only one concrete type plus null is representable");
        // An existing nullable that is not boolean true, such as false or "yes", contradicts the
        // null in the array.
        if (const JSONValue* nullable = find(object, "nullable"); nullable && !isTrue(nullable))
            throw invalid(path, "nullable union conflicts with nullable keyword");
        // For example, ["null", "integer"] yields "integer" with nullable true.
        std::string concrete = distinct[0] == "null" ? distinct[1] : distinct[0];
        object.insert_or_assign("type", JSONValue::string(concrete));
        object.insert_or_assign("nullable", JSONValue::boolean(true));
        return concrete;
    }

    // A union of string constants as "enum"; nothing when the union is not one.
    std::optional<JSONValue::Object> adaptStringConstantUnion(const JSONValue::Object& object,
                                                              const std::string& path) const {
        const bool anyOf = find(object, "anyOf") != nullptr;
        // Having both keywords is not a constant union; the nullable rule then refuses it.
        if (anyOf && find(object, "oneOf"))
            return std::nullopt;
        const std::string_view keyword = anyOf ? "anyOf" : "oneOf";
        const JSONValue& branches = *find(object, keyword);
        if (branches.kind() != JSONValue::Kind::array || branches.asArray().size() < 2)
            return std::nullopt;

        JSONValue::Array constants;
        for (const JSONValue& branch : branches.asArray()) {
            const JSONValue::Object* members = branch.objectValue();
            // Each branch must be exactly {"type": "string", "const": <string>}. Any other key, a
            // missing type or a non-string constant means the union is not a constant union.
            if (!members || members->empty())
                return std::nullopt;
            for (const auto& member : *members)
                if (member.first != "const" && member.first != "type")
                    return std::nullopt;
            const JSONValue* constant = find(*members, "const");
            if (!isString(find(*members, "type"), "string") || !constant ||
                constant->kind() != JSONValue::Kind::string)
                return std::nullopt;
            // A repeated constant is dropped under anyOf. Under oneOf it would let two branches
            // match the same string, so it is refused.
            if (std::find(constants.begin(), constants.end(), *constant) != constants.end()) {
                if (!anyOf)
                    throw invalid(path, "oneOf constant branches overlap");
                continue;
            }
            constants.push_back(*constant);
        }

        // Only annotations may sit beside the union, because the rewrite gives the object its own
        // type and enum.
        for (const auto& member : object)
            if (member.first != keyword && !contains(annotations, member.first))
                throw invalid(path, "constant union conflicts with sibling schema keywords");

        // For example, {"description": "d", "anyOf": [{"type": "string", "const": "a"}, {"type":
        // "string", "const": "b"}]} becomes {"description": "d", "enum": ["a", "b"], "type":
        // "string"}.
        JSONValue::Object rewritten = object;
        rewritten.erase(rewritten.find(keyword));
        rewritten.insert_or_assign("type", JSONValue::string("string"));
        rewritten.insert_or_assign("enum", JSONValue::array(std::move(constants)));
        return rewritten;
    }

    // A two-branch union of one schema and {"type": "null"}: the adapted schema merged into the
    // object, with "nullable" true. Refuses every other union.
    JSONValue::Object adaptNullableUnion(JSONValue::Object object, const std::string& path,
                                         AdaptedMembers& adaptedMembers) const {
        const bool anyOf = find(object, "anyOf") != nullptr;
        if (anyOf && find(object, "oneOf"))
            throw invalid(path, "only a two-branch nullable union is representable");
        const std::string_view keyword = anyOf ? "anyOf" : "oneOf";
        const JSONValue branches = *find(object, keyword);
        if (branches.kind() != JSONValue::Kind::array || branches.asArray().size() != 2)
            throw invalid(path, "only a two-branch nullable union is representable");

        static const JSONValue nullBranch = JSONValue::object({{"type", JSONValue::string("null")}});
        // Exact equality: {"type": "null", "title": "none"} beside a real null branch is taken as
        // the other branch, and is then refused below for its null type.
        const bool firstIsNull = branches.asArray()[0] == nullBranch;
        const bool secondIsNull = branches.asArray()[1] == nullBranch;
        // Two null branches, or none, are refused.
        if (firstIsNull == secondIsNull)
            throw invalid(path, "union must contain one exact null branch");
        const JSONValue& other = branches.asArray()[firstIsNull ? 1 : 0];
        if (other.kind() != JSONValue::Kind::object)
            throw invalid(path, "non-null union branch must be an object schema");

        // Adapted at the union's own path, so a branch adds no segment to error paths.
        JSONValue::Object branch = adapt(other, path);
        if (isString(find(branch, "type"), "null"))
            throw invalid(path, "union requires one non-null typed branch");
        // Under oneOf, a branch that already allows null would match null together with the null
        // branch.
        if (!anyOf && isTrue(find(branch, "nullable")))
            throw invalid(path, "oneOf branches overlap on null");

        object.erase(object.find(keyword));
        if (const JSONValue* nullable = find(object, "nullable"); nullable && !isTrue(nullable))
            throw invalid(path, "nullable union conflicts with nullable keyword");

        // Branch keys missing from the object are added. A key on both sides must hold equal
        // values unless it is an annotation, in which case the sibling's value stays. For example,
        // {"description": "outer", "anyOf": [{"type": "string", "description": "inner"}, {"type":
        // "null"}]} gives {"description": "outer", "nullable": true, "type": "string"}.
        for (auto& [name, value] : branch) {
            auto existing = object.find(name);
            if (existing == object.end())
                object.emplace_hint(existing, name, std::move(value));
            else if (!(existing->second == value) && !contains(annotations, name))
                throw invalid(path, "union branch conflicts with sibling keyword " + name);
        }
        // Neither key is an annotation, so after the merge each holds the branch's adapted value
        // or one equal to it.
        adaptedMembers.properties = find(branch, "properties") != nullptr;
        adaptedMembers.items = find(branch, "items") != nullptr;
        object.insert_or_assign("nullable", JSONValue::boolean(true));
        return object;
    }

    // A view; adapted keeps the caller's text alive for the whole life of the Adapter.
    std::string_view toolName_;
};

} // namespace

JSONValue GemmaToolSchema::adapted(const JSONValue& schema, std::string_view toolName) {
    const Adapter adapter(toolName);
    // Every error path starts at "parameters".
    JSONValue::Object result = adapter.adapt(schema, "parameters");
    // A top level such as {"type": ["object", "null"]} adapts to a nullable object and is refused
    // here, as is any non-object type.
    if (!isString(find(result, "type"), "object") || isTrue(find(result, "nullable")))
        throw adapter.invalid("parameters", "top-level type must be a non-null object");
    return JSONValue::object(std::move(result));
}

} // namespace morva
