#include "services/forge_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlith::services {
namespace {

std::string zeros(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "0" : ",0";
  return text;
}

// Only the members a reader names are kept, at any depth, with all they
// hold; the rest is read past.
TEST(ParseJson, KeepsOnlyTheNamedMembers) {
  const struct {
    std::string text;
    std::vector<std::string_view> keep;
    std::string want;  // the kept value, written compactly
  } cases[] = {
      {R"({"a":1,"b":{"c":2},"d":[1,{"a":3,"x":4},[{"b":5}]]})",
       {"a", "d"},
       R"({"a":1,"d":[1,{"a":3},[{}]]})"},
      {R"({"a":{"x":[1,{"y":2}],"b":3}})", {"a", "b"}, R"({"a":{"b":3}})"},
      {R"({"a":{"x":[1,{"y":2}],"b":3}})", {}, R"({})"},
      {R"({"a":1,"a":{"b":2}})", {"a", "b"}, R"({"a":{"b":2}})"},  // the last one holds
      {R"([0,"s",null,true,-1,18446744073709551615,1.5,{"z":[]}])",
       {"z"},
       R"([0,"s",null,true,-1,18446744073709551615,1.5,{"z":[]}])"},
      {"\xEF\xBB\xBF  \"text\" ", {}, R"("text")"},
      // Values under a dropped member do not count towards the limit.
      {R"({"x":[)" + zeros(kMaxKeptJsonValues + 1) + R"(],"a":1})", {"a"}, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text, c.keep);
    ASSERT_TRUE(value.ok()) << c.text.substr(0, 80) << ": " << value.error();
    EXPECT_EQ(value->dump(), c.want) << c.text.substr(0, 80);
  }
  // Integers stay integers, of either sign, as the readers need them.
  auto value =
      parse_json(R"({"n":-3,"u":3,"f":3.0})", std::vector<std::string_view>{"n", "u", "f"});
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(json_int64(*value, "n"), -3);
  EXPECT_EQ(json_int64(*value, "u"), 3);
  EXPECT_EQ(json_int64(*value, "f"), std::nullopt);
}

TEST(ParseJson, RefusesWhatIsNotOneValueWithinBounds) {
  const std::string deep_in_dropped =
      R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"<html>",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last "
       "read: '<'"},
      {"{} x",
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last "
       "read: '{} x'; expected end of input"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {std::string(128, '[') + std::string(128, ']'), ""},
      {std::string(129, '[') + std::string(129, ']'), "nesting deeper than 128 levels"},
      {deep_in_dropped, "nesting deeper than 128 levels"},
      // The array is a value too.
      {"[" + zeros(kMaxKeptJsonValues - 1) + "]", ""},
      {"[" + zeros(kMaxKeptJsonValues) + "]", "it holds more than 500000 values"},
      {"[" + std::string(kMaxKeptJsonValues, '[') + "]", "nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text, std::vector<std::string_view>{"x"});
    if (c.error.empty()) {
      EXPECT_TRUE(value.ok()) << c.text.substr(0, 80) << ": " << value.error();
    } else {
      ASSERT_FALSE(value.ok()) << c.text.substr(0, 80);
      EXPECT_EQ(value.error(), c.error) << c.text.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace quenlith::services
