#include "commands/command_args.hpp"

#include "state/i18n.hpp"
#include "state/log.hpp"

namespace qf {

namespace {

// The member under `key`, or the failure naming what is wrong.
Result<const Json*> member(const Json& args, std::string_view command, std::string_view key) {
    if (!args.is_object()) return fail(argument_error_text(command, key, "the arguments are not an object"));
    auto it = args.find(key);
    if (it == args.end()) return fail(argument_error_text(command, key, "missing required key"));
    return &*it;
}

std::string type_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::object: return "an object";
        case Json::value_t::array: return "an array";
        case Json::value_t::string: return "a string";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        default: return "a value";
    }
}

std::string wrong_type(const Json& value, std::string_view expected) {
    return "invalid type: " + type_text(value) + ", expected " + std::string(expected);
}

}  // namespace

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view what) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(what);
}

Result<std::string> text_arg(const Json& args, std::string_view command, std::string_view key) {
    auto value = TRY(member(args, command, key));
    if (!value->is_string()) return fail(argument_error_text(command, key, wrong_type(*value, "a string")));
    return value->get<std::string>();
}

Result<double> number_arg(const Json& args, std::string_view command, std::string_view key) {
    auto value = TRY(member(args, command, key));
    if (!value->is_number()) return fail(argument_error_text(command, key, wrong_type(*value, "a number")));
    return value->get<double>();
}

Result<bool> bool_arg(const Json& args, std::string_view command, std::string_view key) {
    auto value = TRY(member(args, command, key));
    if (!value->is_boolean()) return fail(argument_error_text(command, key, wrong_type(*value, "a boolean")));
    return value->get<bool>();
}

Result<Settings> settings_arg(const Json& args, std::string_view command, std::string_view key) {
    auto value = TRY(member(args, command, key));
    auto settings = settings_from_json(*value);
    if (!settings) return fail(argument_error_text(command, key, settings.error()));
    return std::move(*settings);
}

std::string refuse_arguments(std::string_view error_text) {
    log_line(error_text);
    return t("error.fix_request");
}

}  // namespace qf
