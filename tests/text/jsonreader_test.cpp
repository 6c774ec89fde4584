// The JSON reader against nlohmann's strict parser, which it replaces for speed: the same texts
// taken, the same refused, and the same events (numbers as the doubles the document keeps) for
// every text taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/json_events.h"

namespace {

using nlohmann::json;
using vigilo::testing::readByNlohmann;
using vigilo::testing::readByOurReader;

void expectSame(std::string_view text) {
    const auto mine = readByOurReader(text);
    const auto theirs = readByNlohmann(text);
    EXPECT_EQ(mine.taken, theirs.taken) << "text: "
                                        << json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
    EXPECT_EQ(mine.events, theirs.events) << "text: " << std::string(text);
}

TEST(JsonReader, TakesAndRefusesWhatTheStrictParserDoes) {
    const char* const cases[] = {
        // Values and containers.
        "0",
        "-0",
        "-0.0",
        "-0e0",
        "1",
        "-1",
        "12.5e-3",
        "1E+2",
        "1e400",
        "-1e400",
        "1e-400",
        "4.9e-324",
        "2.2250738585072011e-308",
        "9007199254740993",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "123456789012345678901234567890",
        "0.1",
        "1.7976931348623157e308",
        "true",
        "false",
        "null",
        "\"\"",
        "[]",
        "{}",
        "[[]]",
        "[{}]",
        "{\"a\":[1,{\"b\":null}]}",
        " \t\r\n[ 1 , 2 ] \n",
        "{\"a\":1,\"a\":2}",
        "{ \"a\" : true }",
        // Numbers the grammar refuses.
        "01",
        "-",
        "+1",
        "1.",
        ".5",
        "1e",
        "1e+",
        "0x10",
        "-01",
        "1.e5",
        "NaN",
        "Infinity",
        "-Infinity",
        "00",
        // Literals cut short or run on.
        "tru",
        "truex",
        "nul",
        "nulll",
        "falsey",
        "True",
        "[true false]",
        // Structure.
        "[1,]",
        "[,1]",
        "{\"a\":1,}",
        "{,}",
        "{\"a\"}",
        "{\"a\" 1}",
        "{1:2}",
        "{'a':1}",
        "[1 2]",
        "[1",
        "{",
        "]",
        "}",
        "[1]]",
        "{}{}",
        "1 2",
        "",
        " ",
        "[\"a\",\"b\"",
        "{\"a\":}",
        // Strings: escapes, surrogates, control characters, UTF-8.
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
        "\"\\u0041\\u00e9\\u4E2D\"",
        "\"\\u0000\"",
        "\"\\ud83d\\ude00\"",
        "\"\\ud83d\"",
        "\"\\ude00\"",
        "\"\\ud83d\\u0041\"",
        "\"\\ud83dx\"",
        "\"\\ud83d\\\"",
        "\"\\u12\"",
        "\"\\u12G4\"",
        "\"\\x41\"",
        "\"\\'\"",
        "\"\\\"",
        "\"abc",
        "\"a\nb\"",
        "\"a\tb\"",
        "\"a\x1f\"",
        "\"a\x7f\"",
        "\"\xe4\xb8\xad\xe6\x96\x87\"",
        "\"\xf0\x9f\x98\x80\"",
        "\"\xc0\xaf\"",
        "\"\xc1\xbf\"",
        "\"\xe0\x80\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xed\x9f\xbf\"",
        "\"\xf4\x8f\xbf\xbf\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xf5\x80\x80\x80\"",
        "\"\x80\"",
        "\"\xe4\xb8\"",
        "\"\xe4\xb8\"x",
        "\"\xff\"",
        // Long plain stretches, ended by a quote, an escape, a multi-byte sequence or a control
        // character past the first eight-byte step.
        "\"abcdefghijklmnopqrstuvwxyz0123456789\"",
        "\"abcdefg\\nhijklmnop\\\"qrstuvw\"",
        "\"abcdefgh\xe4\xb8\xadijklmnop\"",
        "\"abcdefghijklmno\x01pqrstuvwxyz\"",
        // A byte-order mark opens the text, whole, and nowhere else.
        "\xef\xbb\xbf{}",
        "\xef\xbb\xbf",
        "\xef\xbb{}",
        "\xef{}",
        " \xef\xbb\xbf{}",
        "[\xef\xbb\xbf]",
        // Spaces JSON does not know.
        "\xc2\xa0{}",
        "{}\xc2\xa0",
        "\f{}",
        "\v1",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        expectSame(text);
    }
    // A NUL byte where a token could start ends the text; inside a string it is refused.
    for (const std::string_view text :
         {std::string_view("[1]\0", 4), std::string_view("[1] \0x", 6), std::string_view("[1\0]", 4),
          std::string_view("\0", 1), std::string_view("\"a\0b\"", 5)}) {
        expectSame(text);
    }
}

TEST(JsonReader, NestingBeyondAnyAnswerIsReadWithoutRecursion) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    expectSame(deep);
    expectSame(std::string(200000, '[') + std::string(199999, ']'));
    std::string objects;
    for (int i = 0; i < 50000; ++i) objects += "{\"a\":";
    objects += "1";
    objects += std::string(50000, '}');
    expectSame(objects);
}

// Seeds from the fuzzing corpus and the answers' own shapes, changed at random a byte or a
// few at a time toward the places a reader goes wrong: escapes, surrogates, bytes of
// multi-byte sequences, number characters, structure, cuts.
TEST(JsonReader, ChangedAnswersAreTakenAndRefusedAlike) {
    std::vector<std::string> seeds = {
        R"({"status_code":0,"user_info":{"nickname":"\u4e2d\u6587 name","aweme_count":12,"follower_count":1.5e3}})",
        R"({"aweme_list":[{"aweme_id":"7300000000000000001","desc":"a \"quoted\" \\ line\n","video":{"play_addr_lowbr":{"url_list":["http://a/1","http://a/2"]}}}],"has_more":false})",
        R"([-0,0.5,-12e-2,1E2,true,false,null,"\ud83d\ude00",{"":[]}])",
    };
    const std::filesystem::path corpus = std::filesystem::path(VIGILO_TEST_SOURCE_DIR) / "tests/fuzz/corpus/jsondoc";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(corpus, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buf;
        buf << in.rdbuf();
        std::string text = buf.str();
        text = text.substr(0, text.find('\0'));  // the JSON part of a fuzzing input
        seeds.push_back(text);
    }
    const std::string pieces[] = {"\"",
                                  "\\",
                                  "\\u",
                                  "\\ud83d",
                                  "\\udc00",
                                  "d8",
                                  "\xc3",
                                  "\xa9",
                                  "\xed\xa0",
                                  "\xf4",
                                  "\x01",
                                  "-",
                                  "0",
                                  ".",
                                  "e",
                                  "E",
                                  "+",
                                  "9",
                                  ",",
                                  ":",
                                  "[",
                                  "]",
                                  "{",
                                  "}",
                                  " ",
                                  "\n",
                                  "\xef\xbb\xbf",
                                  "tru",
                                  "null",
                                  "1e999",
                                  std::string(1, '\0')};
    std::mt19937 random(20261212);
    int taken = 0, refused = 0;
    for (const std::string& seed : seeds) {
        expectSame(seed);
        for (int round = 0; round < 1500; ++round) {
            std::string text = seed;
            const int changes = 1 + static_cast<int>(random() % 3);
            for (int k = 0; k < changes && !text.empty(); ++k) {
                const std::size_t at = random() % (text.size() + 1);
                switch (random() % 4) {
                    case 0: text.insert(at, pieces[random() % std::size(pieces)]); break;
                    case 1:
                        if (at < text.size()) text.erase(at, 1 + random() % 3);
                        break;
                    case 2:
                        if (at < text.size()) text[at] = static_cast<char>(random() % 256);
                        break;
                    default: text.resize(at); break;
                }
            }
            const auto mine = readByOurReader(text);
            (mine.taken ? taken : refused)++;
            if (mine != readByNlohmann(text)) {
                ADD_FAILURE() << "differs on: " << text;
                return;
            }
        }
    }
    // Both kinds were tried in numbers.
    EXPECT_GT(taken, 500);
    EXPECT_GT(refused, 500);
}

}  // namespace
