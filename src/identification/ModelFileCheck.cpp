#include "identification/ModelFileCheck.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "identification/ModelBinaryWriter.h"
#include "identification/ModelDocument.h"
#include "identification/ModelJsonReader.h"
#include "identification/ModelValidation.h"

namespace noctivox {

namespace {

using modelfile::Document;
using modelfile::Kind;
using modelfile::Node;

/// A text of the document as XGBoost's C interface hands it out: up to its first NUL.
std::string_view cText(const Document& document, const Node& text) {
    const std::string_view characters = document.string(text);
    return characters.substr(0, characters.find('\0'));
}

const Node* learner(const Document& document) {
    return modelfile::member(document, &document.root(), "learner");
}

/// The texts in `array`, leaving out anything else (XGBoost refuses the
/// file then).
std::vector<std::string> texts(const Document& document, const Node* array) {
    std::vector<std::string> found;
    if (array == nullptr || array->kind != Kind::Array)
        return found;
    for (const Node& entry : document.children(*array)) {
        if (entry.kind == Kind::String)
            found.emplace_back(cText(document, entry));
    }
    return found;
}

std::vector<std::string> featureNames(const Document& document) {
    return texts(document, modelfile::member(document, learner(document), "feature_names"));
}

std::string objectiveName(const Document& document) {
    const Node* name = modelfile::member(
        document, modelfile::member(document, learner(document), "objective"), "name");
    if (name == nullptr || name->kind != Kind::String)
        return {};
    // XGBoost still reads the objective's old name, as the one that replaced it.
    if (document.string(*name) == "reg:linear")
        return "reg:squarederror";
    return std::string(document.string(*name));
}

std::int64_t classCount(const Document& document) {
    // The check has made sure of it.
    return modelfile::decimalParameter(
               document,
               modelfile::member(document,
                                 modelfile::member(document, learner(document),
                                                   "learner_model_param"),
                                 "num_class"))
        .value_or(0);
}

std::map<std::string, std::string, std::less<>> attributes(const Document& document) {
    std::map<std::string, std::string, std::less<>> found;
    const Node* object = modelfile::member(document, learner(document), "attributes");
    if (object == nullptr || object->kind != Kind::Object)
        return found;
    for (const Node& member : document.children(*object)) {
        if (member.kind == Kind::String)
            found.emplace(document.keyOf(member), cText(document, member));
    }
    return found;
}

}  // namespace

std::optional<std::string_view> CheckedModel::attribute(std::string_view name) const {
    const auto found = attributes.find(name);
    if (found == attributes.end())
        return std::nullopt;
    return found->second;
}

std::optional<CheckedModel> checkedModel(std::string_view text, std::size_t featureCount,
                                        std::string& problem) {
    // The document's positions are 32-bit: every value and every text takes at least a byte.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        problem = "is too large to read";
        return std::nullopt;
    }
    modelfile::Document document;
    if (!modelfile::readModelDocument(text, document, problem))
        return std::nullopt;
    if (!modelfile::checkModel(document, featureCount, problem))
        return std::nullopt;
    return CheckedModel{modelfile::binaryModel(document, text.size()), featureNames(document),
                        objectiveName(document), classCount(document), attributes(document)};
}

std::optional<CheckedModel> readCheckedModelFile(const std::filesystem::path& file,
                                                std::size_t featureCount, std::string& problem) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        problem = "is not a regular file";
        return std::nullopt;
    }
    std::string text;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            problem = "cannot be opened";
            return std::nullopt;
        }
        // In blocks rather than character by character; the size is only a first guess (the
        // file may change meanwhile), the end of the file ends the reading.
        const std::uintmax_t expected = std::filesystem::file_size(file, ec);
        text.reserve(ec ? 0
                        : static_cast<std::size_t>(std::min<std::uintmax_t>(
                              expected, std::numeric_limits<std::uint32_t>::max())));
        char block[1 << 16];
        while (in.read(block, sizeof block) || in.gcount() > 0)
            text.append(block, static_cast<std::size_t>(in.gcount()));
        if (in.bad()) {
            problem = "cannot be read";
            return std::nullopt;
        }
        return checkedModel(text, featureCount, problem);
    } catch (const std::bad_alloc&) {
        // Not the file's fault: a 1 MB model is no model too large, however little memory there is.
        problem = "cannot be read: not enough memory";
        return std::nullopt;
    } catch (const std::length_error&) {
        problem = "is too large to read";
        return std::nullopt;
    }
}

}  // namespace noctivox

