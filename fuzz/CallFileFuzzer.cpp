// The call file reader on arbitrary bytes (XML and binary property lists), followed by what the
// catalogue does with the calls it gives: the short-mode parameters for the display and the
// complete-mode parameters for the identification rows. The same bytes are also read a few at a
// time through a narrow window, as a large file is read, which must find exactly the same.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "catalogue/ByteSource.h"
#include "catalogue/CallFile.h"
#include "catalogue/PropertyListReader.h"
#include "catalogue/PropertyListShape.h"
#include "measurements/CallCSVExporter.h"

namespace {

using namespace noctivox;

// Blocks of three bytes, eight of them kept: every value of a file meets block boundaries and
// blocks given up and read again.
class NarrowWindow final : public BlockByteSource {
  public:
    explicit NarrowWindow(std::string_view bytes)
        : BlockByteSource(bytes.size(), Window{3, 8}), bytes_(bytes) {}

  private:
    void readBlock(std::uint64_t at, std::size_t length, char* out) override {
        std::memcpy(out, bytes_.data() + at, length);
    }
    std::string_view bytes_;
};

bool sameValue(const PlistValue& a, const PlistValue& b) {
    return a.kind == b.kind && a.integer == b.integer && a.boolean == b.boolean &&
           a.text == b.text && std::memcmp(&a.real, &b.real, sizeof a.real) == 0;
}

bool sameElement(const PlistElement& a, const PlistElement& b) {
    if (a.kind != b.kind || a.entries.size() != b.entries.size())
        return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        if (a.entries[i].first != b.entries[i].first ||
            !sameValue(a.entries[i].second, b.entries[i].second)) {
            return false;
        }
    }
    return true;
}

void expectSameThroughANarrowWindow(std::string_view bytes) {
    NarrowWindow narrow(bytes);
    // As the call file reader passes over a byte-order mark.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
        narrow.dropFront(3);
    }
    PropertyListLimits limits;
    limits.maxDepth = kCallFileMaxDepth;
    limits.maxNodes = bytes.size();
    const PropertyListShape shape = checkPropertyListShape(bytes, limits);
    if (checkPropertyListShape(narrow, limits) != shape)
        __builtin_trap();
    if (shape != PropertyListShape::WithinLimits)
        return;
    std::vector<PlistElement> whole;
    const bool read = readPropertyListArray(
        bytes, [&](PlistElement&& element) { whole.push_back(std::move(element)); });
    std::size_t index = 0;
    bool same = true;
    const bool readNarrow = readPropertyListArray(narrow, [&](PlistElement&& element) {
        same = same && index < whole.size() && sameElement(element, whole[index]);
        ++index;
    });
    if (readNarrow != read || !same || index != whole.size())
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    noctivox::fuzz::silenceDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    expectSameThroughANarrowWindow(bytes);
    std::optional<std::vector<CallMeasurements>> calls = parseCallFile(bytes, "x.fdCalls");
    if (!calls)
        return 0;
    std::vector<CallMeasurements> display = *calls;
    CallCSVExporter().deriveParameters(display, /*shortMode=*/true);
    CallCSVExporter().deriveParameters(*calls, /*shortMode=*/false);
    return 0;
}
