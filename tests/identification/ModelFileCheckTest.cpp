#include "identification/ModelFileCheck.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "TestModels.h"
#include "identification/ClassifierModel.h"
#include "measurements/ParameterTable.h"

namespace noctivox {
namespace {

using Json = nlohmann::json;
using testing::TemporaryFolder;

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Damaged or hand-edited model files that XGBoost 1.7 would read without complaint and then
// crash on (double free, reads and writes outside its arrays, endless walks, division by zero).
class ModelFileCheckTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder();
        testing::trainTestModels(folder_->path() / "good", {"GeneraWithBad"});
        model_ = new Json(Json::parse(
            readText(ClassifierModel::modelFile(folder_->path() / "good", "GeneraWithBad"))));
    }
    static void TearDownTestSuite() {
        delete model_;
        delete folder_;
    }

    static Json& trees(Json& model) {
        return model["learner"]["gradient_booster"]["model"]["trees"];
    }
    /// Index of the first tree with a split.
    static std::size_t splitTree(const Json& model) {
        const Json& all = model["learner"]["gradient_booster"]["model"]["trees"];
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i]["left_children"].size() >= 3)
                return i;
        }
        ADD_FAILURE() << "the test model has no split";
        return 0;
    }

    /// Index of the last leaf of `tree`.
    static std::size_t lastLeaf(const Json& tree) {
        const Json& lefts = tree["left_children"];
        for (std::size_t i = lefts.size(); i-- > 0;) {
            if (lefts[i] == -1)
                return i;
        }
        ADD_FAILURE() << "a tree without a leaf";
        return 0;
    }

    /// Loads `text` as the model file GeneraWithBad and returns the load error (empty when it
    /// loaded).
    static std::string loadError(const std::string& text) {
        const std::filesystem::path models = folder_->path() / "edited";
        std::filesystem::create_directories(models);
        writeText(ClassifierModel::modelFile(models, "GeneraWithBad"), text);
        std::string error;
        if (ClassifierModel::load(models, "GeneraWithBad", kGroupOutputs, &error))
            return {};
        return error.empty() ? "(no reason given)" : error;
    }

    static inline TemporaryFolder* folder_ = nullptr;
    static inline Json* model_ = nullptr;
};

TEST_F(ModelFileCheckTest, RefusesModelsWhoseIndicesXGBoostWouldTrust) {
    struct Case {
        const char* what;
        std::function<void(Json&, std::size_t)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"two trees with one id (the fuzzer's double free)",
         [](Json& m, std::size_t) { trees(m)[1]["id"] = 0; }, "repeated or out-of-range \"id\""},
        {"a tree id beyond the trees", [](Json& m, std::size_t) { trees(m)[0]["id"] = 100000; },
         "\"id\""},
        {"a child outside the tree",
         [](Json& m, std::size_t t) { trees(m)[t]["left_children"][0] = 5000; },
         "children outside the tree"},
        {"a child that is the root",
         [](Json& m, std::size_t t) { trees(m)[t]["right_children"][0] = 0; },
         "children outside the tree"},
        {"a child that leads back up",
         [](Json& m, std::size_t t) {
             const int left = trees(m)[t]["left_children"][0];
             trees(m)[t]["left_children"][left] = left;
             trees(m)[t]["right_children"][left] = trees(m)[t]["right_children"][0];
         },
         "reached twice"},
        {"a parent outside the tree",
         [](Json& m, std::size_t t) { trees(m)[t]["parents"][1] = -7; }, "parent outside the tree"},
        {"a split on a feature beyond the 125",
         [](Json& m, std::size_t t) { trees(m)[t]["split_indices"][0] = 125; },
         "splits on feature 125"},
        {"a node array shorter than the tree",
         [](Json& m, std::size_t t) { trees(m)[t]["split_conditions"].erase(0); },
         "\"split_conditions\""},
        {"a categorical split", [](Json& m, std::size_t t) { trees(m)[t]["split_type"][0] = 1; },
         "categorical"},
        {"a tree_info entry beyond the classes",
         [](Json& m, std::size_t) {
             m["learner"]["gradient_booster"]["model"]["tree_info"][0] = 10;
         },
         "\"tree_info\""},
        {"num_trees above the trees held",
         [](Json& m, std::size_t) {
             m["learner"]["gradient_booster"]["model"]["gbtree_model_param"]["num_trees"] =
                 "100000";
         },
         "\"num_trees\""},
        {"num_parallel_tree 0",
         [](Json& m, std::size_t) {
             m["learner"]["gradient_booster"]["model"]["gbtree_model_param"]["num_parallel_tree"] =
                 "0";
         },
         "\"num_parallel_tree\""},
        {"an objective for another class count",
         [](Json& m, std::size_t) {
             m["learner"]["objective"]["softmax_multiclass_param"]["num_class"] = "0";
         },
         "another number of classes"},
        {"another booster",
         [](Json& m, std::size_t) { m["learner"]["gradient_booster"]["name"] = "dart"; },
         "\"gbtree\""},
        {"another feature count",
         [](Json& m, std::size_t) { m["learner"]["learner_model_param"]["num_feature"] = "300"; },
         "\"num_feature\" 125"},
        // Within the range of floats, but the sums overflow to NaN probabilities or the leaves
        // are lost beside the base score, and every call gets the first label.
        {"a leaf of 3e38 in every tree",
         [](Json& m, std::size_t) {
             for (Json& tree : trees(m)) tree["split_conditions"][lastLeaf(tree)] = 3e38;
         },
         "beyond ±1000"},
        {"a leaf of -1001",
         [](Json& m, std::size_t t) {
             trees(m)[t]["split_conditions"][lastLeaf(trees(m)[t])] = -1001.0;
         },
         "beyond ±1000"},
        {"base_score 1e30",
         [](Json& m, std::size_t) { m["learner"]["learner_model_param"]["base_score"] = "1E30"; },
         "\"base_score\""},
        {"base_score not a number",
         [](Json& m, std::size_t) { m["learner"]["learner_model_param"]["base_score"] = "half"; },
         "\"base_score\""},
    };
    for (const Case& c : cases) {
        Json damaged = *model_;
        c.damage(damaged, splitTree(damaged));
        const std::string error = loadError(damaged.dump());
        EXPECT_NE(error.find("not a readable model"), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
}

TEST_F(ModelFileCheckTest, LeavesAndBaseScoreAtTheirBoundsAreKept) {
    Json bounded = *model_;
    const std::size_t t = splitTree(bounded);
    trees(bounded)[t]["split_conditions"][lastLeaf(trees(bounded)[t])] = -1000.0;
    bounded["learner"]["learner_model_param"]["base_score"] = "1E3";
    EXPECT_EQ(loadError(bounded.dump()), "");
}

TEST_F(ModelFileCheckTest, RefusesTextsTheTwoJsonReadersMightReadDifferently) {
    const std::string text = model_->dump();
    // A second "learner" after the first: which one counts would depend on the reader.
    std::string duplicated = text;
    duplicated.insert(duplicated.size() - 1, R"(,"learner":{})");
    EXPECT_NE(loadError(duplicated).find("appears twice"), std::string::npos);

    // Nesting a hundred thousand deep overflows a recursive reader's stack.
    std::string deep = text;
    deep.insert(deep.size() - 1, ",\"x\":" + std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_NE(loadError(deep).find("levels deep"), std::string::npos);

    EXPECT_NE(loadError(text.substr(0, text.size() / 2)).find("is not JSON"), std::string::npos);
    EXPECT_NE(loadError("").find("not a readable model"), std::string::npos);

    // Numbers XGBoost cannot hold: it keeps 64-bit signed whole numbers and 32-bit floats.
    Json huge = *model_;
    trees(huge)[0]["sum_hessian"][0] = std::numeric_limits<std::uint64_t>::max();
    EXPECT_NE(loadError(huge.dump()).find("beyond 64 bits"), std::string::npos);
    huge = *model_;
    trees(huge)[0]["sum_hessian"][0] = 1e39;
    EXPECT_NE(loadError(huge.dump()).find("beyond the range of 32-bit floats"), std::string::npos);
    // One too small for any float is 0.
    huge = *model_;
    trees(huge)[0]["sum_hessian"][0] = 1e-60;
    EXPECT_EQ(loadError(huge.dump()), "");
}

TEST_F(ModelFileCheckTest, NumbersBecomeTheFloatsNearestTheirText) {
    // Just below the midpoint of two floats: the nearest float is the lower one, while the
    // double nearest the text is the midpoint itself, which would round to the upper one.
    Json marked = *model_;
    trees(marked)[0]["sum_hessian"][0] = 12345.5;
    std::string text = marked.dump();
    const auto at = text.find("12345.5");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 7, "1.0000001788139343261718749");
    std::string problem;
    const std::optional<CheckedModel> checked = checkedModel(text, kClassifierFeatureCount, problem);
    ASSERT_TRUE(checked) << problem;
    const Json read = Json::from_ubjson(checked->binary);
    const Json& tree = read["learner"]["gradient_booster"]["model"]["trees"][0];
    EXPECT_EQ(tree["sum_hessian"][0].get<double>(), 1.0 + 0x1p-23);
    // Everything else reads back as it was written.
    EXPECT_EQ(read["learner"]["feature_names"], (*model_)["learner"]["feature_names"]);
    EXPECT_EQ(tree["left_children"], trees(*model_)[0]["left_children"]);
    const Json& conditions = trees(*model_)[0]["split_conditions"];
    ASSERT_EQ(tree["split_conditions"].size(), conditions.size());
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        EXPECT_EQ(tree["split_conditions"][i].get<double>(),
                  static_cast<double>(static_cast<float>(conditions[i].get<double>())));
    }
}

TEST_F(ModelFileCheckTest, PlainTextIsReadAsAnyOther) {
    // The same document, once plain and once with its extra key spelt with a \u escape, must
    // come out byte for byte alike.
    struct Case {
        const char* value;
        const char* refusal;  // empty when the model is accepted
    };
    const Case cases[] = {
        {"0", ""},
        {"-0", ""},
        {"9223372036854775807", ""},
        {"-9223372036854775808", ""},
        {"-0.0", ""},
        {"1.5", ""},
        {"-2.5E-3", ""},
        {"1e+2", ""},
        {"0.1", ""},
        {"3.4028235e38", ""},
        {"1e-45", ""},
        {"1e-60", ""},  // nearer to zero than any float: 0
        {"1.0000001788139343261718749", ""},
        {R"("a\"b\\c\/d\b\f\n\r\t")", ""},
        {R"("")", ""},
        {"[true,false,null,[],{},[1,[-2,{\"k\":3.25}]]]", ""},
        {R"({"b":1,"a":2,"c":{"z":[],"y":"x"}})", ""},
        {"9223372036854775808", "beyond 64 bits"},
        {"-9223372036854775809", ""},  // beyond the whole numbers: a float
        {"1e39", "beyond the range of 32-bit floats"},
        {R"({"a":1,"a":2})", "appears twice"},
        {"01", "is not JSON"},
        {"1.", "is not JSON"},
        {R"("a\x")", "is not JSON"},
    };
    const std::string text = model_->dump();
    ASSERT_EQ(text.back(), '}');
    for (const Case& c : cases) {
        std::string plain = text;
        plain.insert(plain.size() - 1, std::string(",\"extra\":") + c.value);
        std::string escaped = text;
        escaped.insert(escaped.size() - 1, std::string(",\"\\u0065xtra\":") + c.value);
        std::string plainProblem;
        std::string escapedProblem;
        const auto fromPlain = checkedModel(plain, kClassifierFeatureCount, plainProblem);
        const auto fromEscaped = checkedModel(escaped, kClassifierFeatureCount, escapedProblem);
        EXPECT_EQ(fromPlain.has_value(), *c.refusal == '\0') << c.value << ": " << plainProblem;
        EXPECT_EQ(fromPlain, fromEscaped) << c.value;
        if (*c.refusal != '\0') {
            EXPECT_NE(plainProblem.find(c.refusal), std::string::npos)
                << c.value << ": " << plainProblem;
        }
    }
}

/// What the JSON library makes of a text, with the refusals of the model check on the way:
/// nesting beyond 16, a key twice in one object, whole numbers beyond 64 bits signed and numbers
/// beyond 32-bit floats (one nearer zero than any float is 0).
class ReferenceReading {
  public:
    std::string outcome = "accepted";

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t value) {
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
               refuse("beyond 64 bits");
    }
    bool number_float(Json::number_float_t value, const std::string& text) {
        std::string number = text;
        for (char& c : number) {
            if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E'))
                c = '.';
        }
        float nearest = 0.0f;
        const auto [stop, error] =
            std::from_chars(number.data(), number.data() + number.size(), nearest);
        if (error == std::errc::result_out_of_range && stop == number.data() + number.size() &&
            std::fabs(value) < 1.0)
            return true;
        return (error == std::errc() && stop == number.data() + number.size()) ||
               refuse("beyond the range of 32-bit floats");
    }
    bool string(std::string&) { return true; }
    bool binary(Json::binary_t&) { return refuse("binary"); }
    bool start_object(std::size_t) {
        keys_.emplace_back();
        return keys_.size() <= 16 || refuse("levels deep");
    }
    bool key(std::string& name) { return keys_.back().insert(name).second || refuse("appears twice"); }
    bool end_object() {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        keys_.emplace_back();
        return keys_.size() <= 16 || refuse("levels deep");
    }
    bool end_array() {
        keys_.pop_back();
        return true;
    }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception&) {
        return refuse("is not JSON (error at byte " + std::to_string(position) + ")");
    }

  private:
    bool refuse(std::string why) {
        outcome = std::move(why);
        return false;
    }
    std::vector<std::set<std::string>> keys_;
};

/// What the model check's reader made of a text, in the reference's terms.
std::string checkOutcome(const std::string& text) {
    std::string problem;
    if (checkedModel(text, kClassifierFeatureCount, problem))
        return "accepted";
    for (const char* refusal : {"beyond 64 bits", "beyond the range of 32-bit floats",
                                "levels deep", "appears twice"}) {
        if (problem.find(refusal) != std::string::npos)
            return refusal;
    }
    if (problem.rfind("is not JSON", 0) == 0)
        return problem;
    return "accepted";  // read, then refused by the model check itself
}

// The check reads a model file with a reader of its own; a file must be accepted, read and
// refused (with the same position in the message) as the JSON library reads it, whatever the
// damage. Every cut and every byte replaced or inserted in a text with every kind of value.
TEST(ModelJsonReaderTest, ReadsAndRefusesEveryDamagedTextAsTheJsonLibraryDoes) {
    const std::string sample =
        "\xEF\xBB\xBF{\"learner\":{\"a\":[true,false,null,-0,12,-34,0.5,-2.5E-3,1e+2,1E-60,"
        "18446744073709551615,-9223372036854775809,3.4028235e38],"
        "\"s\":\"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD834\\uDD1E\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\","
        " \"o\" : { \"k\" : [ [ ] , { } ] }\n}}\n";
    const char replacements[] = {'"',  '\\', '0',  '9',    '-',    '.',    'e',    'E',
                                 '}',  ']',  '{',  '[',    ',',    ':',    ' ',    '\0',
                                 'x',  'u',  't',  '\x80', '\xC3', '\xED', '\xF4', '\xFF',
                                 '\n', 'D',  '+',  '\x1F'};
    std::vector<std::string> texts;
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) texts.push_back(sample.substr(0, cut));
    for (std::size_t at = 0; at < sample.size(); ++at) {
        for (const char c : replacements) {
            std::string replaced = sample;
            replaced[at] = c;
            texts.push_back(replaced);
            std::string inserted = sample;
            inserted.insert(at, 1, c);
            texts.push_back(inserted);
        }
    }
    texts.push_back(std::string(20, '[') + std::string(20, ']'));
    texts.push_back("{\"a\":1,\"a\":2}");
    texts.push_back("[1e400]");
    texts.push_back("[-1e-400]");
    texts.push_back(std::string(400, '9'));
    std::size_t refused = 0;
    for (const std::string& text : texts) {
        ReferenceReading reference;
        Json::sax_parse(text.begin(), text.end(), &reference);
        const std::string outcome = checkOutcome(text);
        EXPECT_EQ(outcome, reference.outcome) << Json(text).dump(-1, ' ', true);
        refused += outcome != "accepted";
    }
    // Most damage is refused, some (a digit for a digit, a space for a space) is not.
    EXPECT_GT(refused, texts.size() / 2);
}

TEST_F(ModelFileCheckTest, AModelWrittenDifferentlyPredictsTheSame) {
    // Indented and with escaped characters, as another tool may write it: XGBoost reads what
    // was checked, which must not change a single probability.
    std::string reformatted = model_->dump(4);
    const std::string key = "\"learner_model_param\"";
    const auto escaped = reformatted.find(key);
    ASSERT_NE(escaped, std::string::npos);
    reformatted.replace(escaped, key.size(), R"("learner\u005fmodel_param")");
    // Older XGBoost versions wrote the default directions as true and false, which the typed
    // arrays of its binary form do not take: such a tree goes to XGBoost value by value.
    Json older = *model_;
    for (Json& flag : trees(older)[splitTree(older)]["default_left"]) flag = flag.get<int>() == 1;

    const auto original =
        ClassifierModel::load(folder_->path() / "good", "GeneraWithBad", kGroupOutputs);
    ASSERT_TRUE(original);
    for (const std::string& text : {reformatted, older.dump()}) {
        ASSERT_EQ(loadError(text), "");
        const auto rewritten =
            ClassifierModel::load(folder_->path() / "edited", "GeneraWithBad", kGroupOutputs);
        ASSERT_TRUE(rewritten);
        for (const std::string& label : testing::testModelSpec("GeneraWithBad").labels) {
            const auto features = featureVector(testing::testRow({{"GeneraWithBad", label}}));
            ASSERT_TRUE(features);
            EXPECT_EQ(rewritten->predict(*features)->classProbabilities(),
                      original->predict(*features)->classProbabilities());
        }
    }
}

}  // namespace
}  // namespace noctivox
