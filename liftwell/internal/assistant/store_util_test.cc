#include "liftwell/internal/assistant/store_util.h"

#include <gtest/gtest.h>

#include <string>

namespace assistant::internal {
namespace {

// What ParseJSON reads, written back compactly: member order and values exactly as parsed.
TEST(AssistantParseJSON, KeepsDocumentOrderAndTheLastOfRepeatedMembers) {
  struct Case {
    std::string in;
    std::string parsed;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2,"c":3})", R"({"b":1,"a":2,"c":3})"},
      // A repeated member keeps its first position and its last value, at every depth.
      {R"({"p":"1","q":"x","p":"2"})", R"({"p":"2","q":"x"})"},
      {R"({"s":{"p":1,"p":2},"t":0,"s":{"q":3}})", R"({"s":{"q":3},"t":0})"},
      {R"({"s":[1,{"a":1,"b":2,"a":3}],"s":[]})", R"({"s":[]})"},
      {R"([{"k":1},{"k":2,"k":null}])", R"([{"k":1},{"k":null}])"},
      // Scalars of every kind, at the top and inside.
      {R"( "text" )", R"("text")"},
      {R"({"n":-5,"u":18446744073709551615,"f":1.5,"t":true,"z":null,"e":{}})",
       R"({"n":-5,"u":18446744073709551615,"f":1.5,"t":true,"z":null,"e":{}})"},
  };
  for (const auto& c : cases) {
    auto doc = ParseJSON(c.in);
    ASSERT_TRUE(doc) << c.in << ": " << doc.error().message();
    EXPECT_EQ(doc->dump(), c.parsed) << c.in;
  }
}

// Errors read exactly as the library's own parser words them.
TEST(AssistantParseJSON, ErrorsAreTheParsersOwn) {
  for (std::string in : {"", "{", R"({"a":1} x)", R"({"a" 1})", "[1,]", R"({"a":"\u00"})", "nul"}) {
    std::string expected;
    try {
      auto parsed = nlohmann::ordered_json::parse(in);
      FAIL() << in << " was expected not to parse, read " << parsed.dump();
    } catch (const nlohmann::json::exception& e) {
      expected = e.what();
      expected.erase(0, expected.find("] ") + 2);
    }
    auto doc = ParseJSON(in);
    ASSERT_FALSE(doc) << in;
    EXPECT_EQ(doc.error().message(), expected) << in;
  }
}

}  // namespace
}  // namespace assistant::internal
