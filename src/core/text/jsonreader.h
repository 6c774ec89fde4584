#pragma once
// A reader of JSON text that drives a SAX handler (nlohmann's interface: null, boolean,
// number_float, string, start_object, key, end_object, start_array, end_array) without
// recursion. It takes what nlohmann's strict parser takes, byte for byte, and refuses what it
// refuses, but reads a stretch of plain text with one copy where nlohmann's lexer appends
// character by character: a poll spends more time in the lexer than anywhere else.
//
// Every number is handed on as a double, as the document keeps it; an integer keeps the
// value nlohmann's integer would convert to (so "-0" is +0), a fraction or exponent the
// correctly rounded double, and a number beyond a double's range is an error.
#include <locale.h>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "text/strings.h"

namespace vigilo::json {

namespace detail {

inline bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A number the fast conversion calls out of range: beyond a double it is an error; below the
// smallest one it is the zero (or the denormal) strtod gives, read in the C locale whatever
// the program's own is.
inline bool outOfRangeNumber(std::string_view token, double& value) {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c == static_cast<locale_t>(0)) return false;
    const std::string copy(token);
    value = strtod_l(copy.c_str(), nullptr, c);
    return std::isfinite(value);
}

}  // namespace detail

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    template <class Sax>
    bool read(Sax& sax) {
        // A byte-order mark may open the text, and only a whole one.
        if (s_.size() >= 1 && static_cast<unsigned char>(s_[0]) == 0xEF) {
            if (s_.size() < 3 || static_cast<unsigned char>(s_[1]) != 0xBB || static_cast<unsigned char>(s_[2]) != 0xBF)
                return false;
            i_ = 3;
        }
        // Per open container: true for an object.
        std::vector<bool> open;
        for (;;) {
            // A value.
            skipSpace();
            if (i_ >= s_.size()) return false;
            const char c = s_[i_];
            switch (c) {
                case '{':
                case '[': {
                    const bool object = c == '{';
                    ++i_;
                    if (!(object ? sax.start_object(static_cast<std::size_t>(-1))
                                 : sax.start_array(static_cast<std::size_t>(-1))))
                        return false;
                    skipSpace();
                    if (i_ < s_.size() && s_[i_] == (object ? '}' : ']')) {
                        ++i_;
                        if (!(object ? sax.end_object() : sax.end_array())) return false;
                        break;
                    }
                    open.push_back(object);
                    if (object && !readKey(sax)) return false;
                    continue;
                }
                case '"':
                    if (!readString() || !sax.string(text_)) return false;
                    break;
                case 't':
                    if (!literal("true") || !sax.boolean(true)) return false;
                    break;
                case 'f':
                    if (!literal("false") || !sax.boolean(false)) return false;
                    break;
                case 'n':
                    if (!literal("null") || !sax.null()) return false;
                    break;
                default: {
                    double value;
                    if (!readNumber(value) || !sax.number_float(value, text_)) return false;
                    break;
                }
            }
            // What follows a value: the end of the text, a comma, or the end of containers.
            for (;;) {
                skipSpace();
                // A NUL byte ends the text where a token could start, as it does for nlohmann.
                if (open.empty()) return i_ == s_.size() || s_[i_] == '\0';
                if (i_ >= s_.size()) return false;
                const char next = s_[i_++];
                if (next == ',') {
                    if (open.back() && !readKey(sax)) return false;
                    break;
                }
                if (next != (open.back() ? '}' : ']')) return false;
                if (!(open.back() ? sax.end_object() : sax.end_array())) return false;
                open.pop_back();
            }
        }
    }

private:
    void skipSpace() {
        while (i_ < s_.size() && detail::isJsonSpace(s_[i_])) ++i_;
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // A member's name and its colon; the value follows.
    template <class Sax>
    bool readKey(Sax& sax) {
        skipSpace();
        if (i_ >= s_.size() || s_[i_] != '"' || !readString() || !sax.key(text_)) return false;
        skipSpace();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        return true;
    }

    // The string at s_[i_] (its opening quote) into text_.
    bool readString() {
        ++i_;
        text_.clear();
        std::size_t run = i_;  // start of the stretch not yet copied
        for (;;) {
            // Printable ASCII other than the quote and the backslash, eight bytes at a time
            // where the text allows.
            while (i_ + 8 <= s_.size() && plainWord(s_.data() + i_)) i_ += 8;
            while (i_ < s_.size()) {
                const unsigned char b = static_cast<unsigned char>(s_[i_]);
                if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
                ++i_;
            }
            if (i_ >= s_.size()) return false;
            const unsigned char b = static_cast<unsigned char>(s_[i_]);
            if (b == '"') {
                text_.append(s_.data() + run, i_ - run);
                ++i_;
                return true;
            }
            if (b >= 0x80) {
                char32_t cp;
                const std::size_t n = utf8SequenceAt(s_, i_, cp);
                if (n == 0) return false;
                i_ += n;
                continue;
            }
            if (b < 0x20) return false;
            // A backslash.
            text_.append(s_.data() + run, i_ - run);
            if (++i_ >= s_.size()) return false;
            switch (s_[i_++]) {
                case '"': text_ += '"'; break;
                case '\\': text_ += '\\'; break;
                case '/': text_ += '/'; break;
                case 'b': text_ += '\b'; break;
                case 'f': text_ += '\f'; break;
                case 'n': text_ += '\n'; break;
                case 'r': text_ += '\r'; break;
                case 't': text_ += '\t'; break;
                case 'u': {
                    std::uint32_t cp;
                    if (!codeUnit(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // Only a low surrogate may follow a high one.
                        std::uint32_t low;
                        if (s_.substr(i_, 2) != "\\u") return false;
                        i_ += 2;
                        if (!codeUnit(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(text_, cp);
                    break;
                }
                default: return false;
            }
            run = i_;
        }
    }

    // Whether none of eight bytes ends a plain stretch: no quote, backslash, control
    // character or byte of a multi-byte sequence.
    static bool plainWord(const char* p) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        const auto hasZero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
        const std::uint64_t below = (v - ones * 0x20) & ~v & highs;
        return ((v & highs) | below | hasZero(v ^ (ones * '"')) | hasZero(v ^ (ones * '\\'))) == 0;
    }

    bool codeUnit(std::uint32_t& cp) {
        if (i_ + 4 > s_.size()) return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = hexDigitValue(s_[i_ + static_cast<std::size_t>(k)]);
            if (d < 0) return false;
            cp = (cp << 4) | static_cast<std::uint32_t>(d);
        }
        i_ += 4;
        return true;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool readNumber(double& value) {
        const std::size_t start = i_;
        const auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
            return i_ > from;
        };
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
        if (s_[i_] == '0')
            ++i_;
        else
            digits();
        bool integer = true;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            integer = false;
            if (!digits()) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            integer = false;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        const std::string_view token = s_.substr(start, i_ - start);
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (ec == std::errc::result_out_of_range) {
            if (!detail::outOfRangeNumber(token, value)) return false;
        } else if (ec != std::errc() || end != token.data() + token.size()) {
            return false;
        }
        // An integer's zero has no sign.
        if (integer && value == 0) value = 0;
        text_.clear();
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string text_;  // the last string or name read; the handler may take it
};

}  // namespace vigilo::json
