#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace noctivox::cli {

/// One option a subcommand accepts ("--count", with a value; "--quiet", a flag).
struct OptionSpec {
    std::string_view name;
    bool takesValue;
};

/// A subcommand's arguments: positional words in order and the options given.
struct ParsedArguments {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>, std::less<>> options;

    bool has(std::string_view name) const { return options.find(name) != options.end(); }
    /// The last value given for `name`.
    std::optional<std::string> value(std::string_view name) const;
    /// Every value given for a repeatable option, in order.
    std::vector<std::string> values(std::string_view name) const;
};

/// Splits `args` by `specs`. Accepts "--name value" and "--name=value"; "--" ends the options.
/// Returns nothing and sets `error` on an unknown option or a missing value.
std::optional<ParsedArguments> parseArguments(const std::vector<std::string>& args,
                                              std::span<const OptionSpec> specs,
                                              std::string& error);

/// A whole decimal number, or nothing (no sign games, no trailing characters).
std::optional<std::int64_t> parseInteger(std::string_view text);
/// A C-locale floating-point number (whole text), or nothing.
std::optional<double> parseNumber(std::string_view text);

}  // namespace noctivox::cli
