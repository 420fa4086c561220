#include "identification/ModelFileCheck.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "identification/ModelBinaryWriter.h"
#include "identification/ModelDocument.h"
#include "identification/ModelJsonReader.h"
#include "identification/ModelValidation.h"

namespace noctivox {

std::optional<std::string> checkedModel(std::string_view text, std::size_t featureCount,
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
    return modelfile::binaryModel(document, text.size());
}

std::optional<std::string> readCheckedModelFile(const std::filesystem::path& file,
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

