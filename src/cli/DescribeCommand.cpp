// `describe CALLS.json`: the measurements of calls given as JSON, for contours from any source.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/CallJson.h"
#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "measurements/CallCSVExporter.h"
#include "measurements/CallMeasurements.h"
#include "measurements/CallStatistics.h"
#include "measurements/ParameterTable.h"

namespace noctivox::cli {

namespace {

struct JsonMember;

// A parsed JSON value that keeps the text of every number: "40.1" must become the float
// nearest to 40.1, not the float nearest to the double nearest to 40.1.
//
// Destroyed without recursion: the nesting is bounded while parsing, but a tree of a few
// hundred thousand levels (what the bound exists for) must not take the stack down either.
struct JsonNode {
    enum class Kind { Null, Boolean, Integer, Number, String, Array, Object };

    // Declaring the moves removes the copies, so a tree has one owner and cannot be duplicated by
    // accident. The moves have to be spelled out because the declared destructor would otherwise
    // suppress them.
    JsonNode() = default;
    JsonNode(JsonNode&&) noexcept = default;
    JsonNode& operator=(JsonNode&&) noexcept = default;
    ~JsonNode();

    /// Moves the children out into `into`, leaving this node without any.
    void detachChildren(std::vector<JsonNode>& into);

    // kind decides which of the fields below counts. For Integer, integerUnsigned chooses between
    // unsignedInteger and integer: 7 arrives as unsigned, -7 as signed. text serves Number and
    // String, items serves Array, and members serves Object.
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    bool integerUnsigned = false;
    std::uint64_t unsignedInteger = 0;
    std::string text;  // number text or string value
    std::vector<JsonNode> items;
    std::vector<JsonMember> members;  // an object's, in the order of the text
};

struct JsonMember {
    std::string key;
    JsonNode value;
};

// Appends to the list and leaves what is already there, so the destructor can use one list for the
// whole tree. The clear() calls remove the emptied shells, so that this node's own destructor sees
// no children and returns at once.
void JsonNode::detachChildren(std::vector<JsonNode>& into) {
    for (JsonNode& item : items) into.push_back(std::move(item));
    for (JsonMember& member : members) into.push_back(std::move(member.value));
    items.clear();
    members.clear();
}

JsonNode::~JsonNode() {
    if (items.empty() && members.empty())
        return;
    // This list on the heap takes the place of the call stack. For [[1],2] the first step detaches
    // [1] and 2; 2 is popped and destroyed, then [1] hands over its 1 before it is destroyed
    // itself. Each node dies childless, so destructor calls do not pile up with the depth.
    std::vector<JsonNode> pending;
    detachChildren(pending);
    while (!pending.empty()) {
        JsonNode node = std::move(pending.back());
        pending.pop_back();
        node.detachChildren(pending);
    }
}

/// How deep the input may nest arrays and objects: a list of calls, each an object holding its
/// "callData" object, is three levels.
constexpr std::size_t kMaxDepth = 64;

// Builds JsonNode trees from the parser's events.
class NodeBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    JsonNode root;
    std::string error;
    /// True when the parse stopped at kMaxDepth rather than at an error of the text.
    bool tooDeep = false;

    bool null() override { return add(JsonNode{}); }
    bool boolean(bool value) override {
        JsonNode node;
        node.kind = JsonNode::Kind::Boolean;
        node.boolean = value;
        return add(std::move(node));
    }
    bool number_integer(number_integer_t value) override {
        JsonNode node;
        node.kind = JsonNode::Kind::Integer;
        node.integer = value;
        return add(std::move(node));
    }
    bool number_unsigned(number_unsigned_t value) override {
        JsonNode node;
        node.kind = JsonNode::Kind::Integer;
        node.integerUnsigned = true;
        node.unsignedInteger = value;
        return add(std::move(node));
    }
    // The ready-made double is ignored and the digits are kept, for floatValue() to convert in one
    // rounding. Whole numbers too large for 64 bits also come through here.
    bool number_float(number_float_t, const string_t& text) override {
        JsonNode node;
        node.kind = JsonNode::Kind::Number;
        node.text = text;
        return add(std::move(node));
    }
    bool string(string_t& value) override {
        JsonNode node;
        node.kind = JsonNode::Kind::String;
        node.text = std::move(value);
        return add(std::move(node));
    }
    bool binary(binary_t&) override { return add(JsonNode{}); }
    bool start_object(std::size_t) override {
        JsonNode node;
        node.kind = JsonNode::Kind::Object;
        return open(std::move(node));
    }
    // The key comes before its value, so it is held until add() or open() stores it with that
    // value.
    bool key(string_t& name) override {
        pendingKey_ = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        JsonNode node;
        node.kind = JsonNode::Kind::Array;
        return open(std::move(node));
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& problem) override {
        error = problem.what();
        return false;
    }

  private:
    // Open containers with the key each was stored under in its parent.
    std::vector<std::pair<std::string, JsonNode>> stack_;
    std::string pendingKey_;

    // Attaches a finished value to the innermost open container, or makes it the root when none is
    // open. Scalars come straight from their events, containers from close() once their contents
    // are complete.
    bool add(JsonNode node) {
        if (stack_.empty()) {
            root = std::move(node);
            return true;
        }
        JsonNode& parent = stack_.back().second;
        if (parent.kind == JsonNode::Kind::Array) {
            parent.items.push_back(std::move(node));
        } else {
            parent.members.push_back(JsonMember{std::move(pendingKey_), std::move(node)});
        }
        return true;
    }
    bool open(JsonNode node) {
        // Sixty-four containers may be open at once; the sixty-fifth is refused. The library does
        // not call parse_error() when a handler returns false, so error has to be set here for
        // runDescribe() to have a message.
        if (stack_.size() >= kMaxDepth) {
            error = fmt::format("arrays and objects are nested more than {} deep", kMaxDepth);
            tooDeep = true;
            return false;
        }
        // The key is saved with the container because keys inside it will overwrite pendingKey_.
        stack_.emplace_back(std::move(pendingKey_), std::move(node));
        return true;
    }
    // Puts a completed container into its parent. With {"callData":{"Freq1":40.1}}, the inner
    // closing brace pops the callData object, restores "callData" as the pending key and lets
    // add() store it in the outer object. The pop has to come before add(), which would otherwise
    // take the stale entry for the parent.
    bool close() {
        auto [name, node] = std::move(stack_.back());
        stack_.pop_back();
        pendingKey_ = std::move(name);
        return add(std::move(node));
    }
};

// One call of the input.
struct InputCall {
    int callNumber = 0;
    FloatMap callData;
    bool shortMode = false;
};

// A 32-bit value from a JSON number or one of the texts "nan", "inf", "-inf".
std::optional<float> floatValue(const JsonNode& node, std::string& problem) {
    switch (node.kind) {
        case JsonNode::Kind::Integer:
            // Converting a whole number to float rounds once, correctly.
            return node.integerUnsigned ? static_cast<float>(node.unsignedInteger)
                                        : static_cast<float>(node.integer);
        case JsonNode::Kind::Number: {
            float value = 0.0f;
            const char* first = node.text.data();
            const char* last = first + node.text.size();
            // from_chars ignores the locale, so the decimal separator is a point on every system,
            // and it rounds straight to 32 bits.
            const auto [end, status] = std::from_chars(first, last, value);
            // 1e39 is a valid double but exceeds the largest float, about 3.4e38, so it ends here
            // instead of turning into infinity.
            if (status == std::errc::result_out_of_range) {
                problem = fmt::format("{} is outside the 32-bit floating-point range", node.text);
                return std::nullopt;
            }
            if (status != std::errc{} || end != last) {
                problem = fmt::format("{} is not a number", node.text);
                return std::nullopt;
            }
            return value;
        }
        case JsonNode::Kind::String:
            // The match is exact: "NaN" and "+inf" are refused, and so is a number in quotes such
            // as "40.1".
            if (node.text == "nan")
                return std::numeric_limits<float>::quiet_NaN();
            if (node.text == "inf")
                return std::numeric_limits<float>::infinity();
            if (node.text == "-inf")
                return -std::numeric_limits<float>::infinity();
            problem = fmt::format(
                "\"{}\" is not a number (texts allowed: \"nan\", \"inf\", "
                "\"-inf\")",
                node.text);
            return std::nullopt;
        default:
            problem = "a value must be a number or \"nan\", \"inf\", \"-inf\"";
            return std::nullopt;
    }
}

// A linear search that returns the first match, so if a call repeats a field, the earlier one
// counts. The pointer refers into the object's own member list and must not outlive it.
const JsonNode* member(const JsonNode& object, std::string_view name) {
    for (const auto& [key, value] : object.members) {
        if (key == name)
            return &value;
    }
    return nullptr;
}

// The calls of the input document, or nothing with `problem` saying what is wrong.
std::optional<std::vector<InputCall>> readCalls(const JsonNode& root, std::string& problem) {
    if (root.kind != JsonNode::Kind::Array) {
        problem = "expected a JSON list of calls";
        return std::nullopt;
    }
    std::vector<InputCall> calls;
    for (std::size_t index = 0; index < root.items.size(); ++index) {
        const JsonNode& item = root.items[index];
        // Prefixes the message with the call's position, counted from 1, and returns nullopt so
        // that a check can report and leave in one statement. One bad call discards the whole
        // input.
        auto fail = [&](const std::string& what) {
            problem = fmt::format("call {} of the list: {}", index + 1, what);
            return std::nullopt;
        };
        if (item.kind != JsonNode::Kind::Object)
            return fail("expected an object");
        InputCall call;
        // Unknown names are refused before any field is read, so a misspelt "Short" is reported
        // instead of being quietly left at its default.
        for (const auto& [key, value] : item.members) {
            if (key != "callNumber" && key != "callData" && key != "short") {
                return fail(fmt::format("unknown field \"{}\"", key));
            }
        }
        const JsonNode* number = member(item, "callNumber");
        if (number == nullptr)
            return fail("\"callNumber\" is missing");
        // The parser reports non-negative whole numbers as unsigned.
        const bool fitsInt = number->kind == JsonNode::Kind::Integer &&
                             (number->integerUnsigned
                                  ? number->unsignedInteger <=
                                        static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                                  : number->integer >= std::numeric_limits<int>::min() &&
                                        number->integer <= std::numeric_limits<int>::max());
        // 1.5, "3" and, with a 32-bit int, 2147483648 all end here: the first two are not of kind
        // Integer, the last is one above the maximum.
        if (!fitsInt)
            return fail("\"callNumber\" must be a whole number");
        call.callNumber = number->integerUnsigned ? static_cast<int>(number->unsignedInteger)
                                                  : static_cast<int>(number->integer);
        const JsonNode* data = member(item, "callData");
        if (data == nullptr)
            return fail("\"callData\" is missing");
        if (data->kind != JsonNode::Kind::Object)
            return fail("\"callData\" must be an object");
        std::vector<FloatMap::value_type> entries;
        std::unordered_set<std::string_view> seen;
        for (const auto& [key, value] : data->members) {
            std::string why;
            const std::optional<float> converted = floatValue(value, why);
            if (!converted)
                return fail(fmt::format("callData \"{}\": {}", key, why));
            // JSON text may repeat a key and NodeBuilder keeps both entries, so the duplicate is
            // caught here, before fromEntries() sees it.
            if (!seen.insert(key).second) {
                return fail(fmt::format("callData \"{}\" appears twice", key));
            }
            entries.emplace_back(key, *converted);
        }
        call.callData = FloatMap::fromEntries(std::move(entries));
        if (const JsonNode* mode = member(item, "short")) {
            if (mode->kind != JsonNode::Kind::Boolean)
                return fail("\"short\" must be true or false");
            call.shortMode = mode->boolean;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

void writeCall(JsonWriter& json, CallMeasurements& call) {
    json.beginObject();
    json.key("callNumber").value(call.callNumber);
    json.key("kneeFreq").value(call.kneeFreq);
    json.key("kneePos").value(call.kneePos);
    json.key("kneeAlpha").value(call.kneeAlpha);
    json.key("kneeR").value(call.kneeR);
    json.key("myoFreq").value(call.myoFreq);
    json.key("myoPos").value(call.myoPos);
    json.key("myoAlpha").value(call.myoAlpha);
    json.key("myoR").value(call.myoR);
    json.key("medianFreq").value(call.medianFreq);
    json.key("middleFreq").value(call.middleFreq);
    json.key("dqcf").value(call.dqcf);
    json.key("dfm").value(call.dfm);
    json.key("callType").value(call.callType);
    json.key("avgSteig").value(call.avgSteig());
    json.key("medSteig").value(call.medSteig());
    json.key("midSteig").value(call.midSteig());
    json.key("Fmidf").value(call.Fmidf());
    json.key("tmidf").value(call.tmidf());
    json.key("description").value(call.description());
    // A key must be followed by exactly one value, hence the explicit null: with afterKey_ still
    // set, the writer would treat the next key as this one's value.
    json.key("identData");
    if (call.identData) {
        writeParametersJson(json, *call.identData);
    } else {
        json.null();
    }
    json.endObject();
}

void writeStatistics(JsonWriter& json, const std::optional<CallStatisticsMap>& statistics) {
    json.beginObject();
    json.key("callStatistics");
    if (!statistics) {
        json.null();
    } else {
        json.beginObject();
        for (const callMeasurementAverageKeys key : kAllCallMeasurementAverageKeys) {
            json.key(toString(key)).value(statistics->at(key));
        }
        json.endObject();
    }
    json.endObject();
}

}  // namespace

// Works in stages: read the whole file, parse it into a tree, convert that into InputCalls, derive
// the measurements, then write. Each failure handled here prints to err and returns 1 before
// anything goes to out.
int runDescribe(CommandContext& context) {
    std::string error;
    const auto arguments = parseArguments(context.args, {}, error);
    if (!arguments) {
        fmt::print(context.err, "noctivox-cli describe: {}\n", error);
        return 1;
    }
    if (arguments->positional.size() != 1) {
        fmt::print(context.err, "Usage: noctivox-cli describe CALLS.json\n");
        return 1;
    }
    const std::string& file = arguments->positional.front();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fmt::print(context.err, "noctivox-cli describe: cannot read {}\n", file);
        return 1;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        fmt::print(context.err, "noctivox-cli describe: cannot read {}\n", file);
        return 1;
    }

    NodeBuilder builder;
    const std::string text = content.str();
    if (!nlohmann::json::sax_parse(text, &builder)) {
        // Input beyond the depth limit may be well-formed, so its message does not call it invalid
        // JSON.
        if (builder.tooDeep) {
            fmt::print(context.err, "noctivox-cli describe: {}: {}\n", file, builder.error);
        } else {
            fmt::print(context.err, "noctivox-cli describe: {} is not valid JSON: {}\n", file,
                       builder.error);
        }
        return 1;
    }
    std::string problem;
    const auto input = readCalls(builder.root, problem);
    if (!input) {
        fmt::print(context.err, "noctivox-cli describe: {}: {}\n", file, problem);
        return 1;
    }

    std::vector<CallMeasurements> calls;
    calls.reserve(input->size());
    // calls and *input keep the same order and length; the loop below relies on that to find each
    // call's shortMode by index.
    for (const InputCall& call : *input) calls.emplace_back(call.callData, call.callNumber);
    // Each call is derived on its own so that every call can have its own mode.
    CallCSVExporter exporter;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // deriveParameters() takes one mode for the whole list, so each call goes through it in a
        // list of its own. The call is moved out and back, and calls[i] must not be used in
        // between.
        std::vector<CallMeasurements> single{std::move(calls[i])};
        exporter.deriveParameters(single, (*input)[i].shortMode);
        calls[i] = std::move(single.front());
    }

    // The text is complete before it is printed. An empty input list still gives an array with one
    // element, the statistics object.
    JsonWriter json;
    json.beginArray();
    for (CallMeasurements& call : calls) writeCall(json, call);
    // Has to come after the derivation loop, since the statistics are taken over the derived
    // calls.
    writeStatistics(json, callStatistics(calls));
    json.endArray();
    fmt::print(context.out, "{}\n", json.str());
    return 0;
}

}  // namespace noctivox::cli
