#pragma once
// The events a JSON reader hands its handler, written down as one text, so that our reader
// and nlohmann's strict parser can be compared on the same input (tests and the fuzzer).
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "text/jsonreader.h"

namespace vigilo::testing {

// Numbers by their bits, so -0 and +0 differ; integers as the doubles the document keeps.
struct JsonEventLog {
    std::string log;

    bool number(double d) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        log += "n" + std::to_string(bits) + " ";
        return true;
    }
    bool null() { return log += "z ", true; }
    bool boolean(bool b) { return log += b ? "t " : "f ", true; }
    bool number_integer(nlohmann::json::number_integer_t v) { return number(static_cast<double>(v)); }
    bool number_unsigned(nlohmann::json::number_unsigned_t v) { return number(static_cast<double>(v)); }
    bool number_float(nlohmann::json::number_float_t v, const std::string&) { return number(v); }
    bool string(std::string& s) { return log += "s" + std::to_string(s.size()) + ":" + s + " ", true; }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) { return log += "{ ", true; }
    bool key(std::string& s) { return log += "k" + std::to_string(s.size()) + ":" + s + " ", true; }
    bool end_object() { return log += "} ", true; }
    bool start_array(std::size_t) { return log += "[ ", true; }
    bool end_array() { return log += "] ", true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Whether the text was taken, and its events when it was (a refusal may come after some).
struct JsonReadOutcome {
    bool taken = false;
    std::string events;
    bool operator==(const JsonReadOutcome&) const = default;
};

inline JsonReadOutcome readByOurReader(std::string_view text) {
    JsonEventLog events;
    const bool taken = vigilo::json::Reader(text).read(events);
    return {taken, taken ? events.log : ""};
}

inline JsonReadOutcome readByNlohmann(std::string_view text) {
    JsonEventLog events;
    bool taken = false;
    try {
        taken = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &events);
    } catch (const std::exception&) {
    }
    return {taken, taken ? events.log : ""};
}

}  // namespace vigilo::testing
