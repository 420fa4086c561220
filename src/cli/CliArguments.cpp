/*
 * Splits a subcommand's words into positional words and options, and converts option texts to
 * numbers. parseArguments fills the ParsedArguments that value() and values() later read. A
 * failure comes back as an empty optional, with the reason in `error` for parseArguments alone.
 */
#include "cli/CliArguments.h"

#include <charconv>

namespace noctivox::cli {

std::optional<std::string> ParsedArguments::value(std::string_view name) const {
    auto it = options.find(name);
    // A flag is stored with an empty list, so has() finds it while value() returns nothing.
    if (it == options.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::vector<std::string> ParsedArguments::values(std::string_view name) const {
    auto it = options.find(name);
    return it == options.end() ? std::vector<std::string>{} : it->second;
}

std::optional<ParsedArguments> parseArguments(const std::vector<std::string>& args,
                                              std::span<const OptionSpec> specs,
                                              std::string& error) {
    ParsedArguments parsed;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A single dash does not make an option: "-" and "-5" are positional.
        if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inlineValue;
        // The first '=' splits, so "--out=a=b" gives the value "a=b", and "--out=" gives an empty
        // one.
        if (auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& candidate : specs) {
            if (candidate.name == name) spec = &candidate;
        }
        if (spec == nullptr) {
            error = "unknown option " + name;
            return std::nullopt;
        }
        if (!spec->takesValue) {
            if (inlineValue) {
                error = "option " + name + " takes no value";
                return std::nullopt;
            }
            // Indexing alone creates the entry that has() looks for.
            parsed.options[name];
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                error = "option " + name + " needs a value";
                return std::nullopt;
            }
            // The next word is taken as it is, even when it starts with "--"; advancing `i` keeps
            // it from being read again.
            inlineValue = args[++i];
        }
        parsed.options[name].push_back(*inlineValue);
    }
    return parsed;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::int64_t value = 0;
    // from_chars accepts a leading minus but no plus or space: "-5" gives -5, while "+5", "5x" and
    // values beyond 64 bits give nothing.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parseNumber(std::string_view text) {
    double value = 0;
    // Exponents are accepted ("1e3" gives 1000), and so are the texts "inf" and "nan".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace noctivox::cli
