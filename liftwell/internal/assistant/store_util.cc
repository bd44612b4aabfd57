#include "liftwell/internal/assistant/store_util.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_depth.h"

namespace assistant::internal {

namespace {

using nlohmann::ordered_json;

// Builds an ordered_json from the parser's events. The library's own builder finds each member's name
// by a linear search of the object so far (its ordered object is a vector), which makes an object of
// n members cost n squared; here every open object keeps an index from name to position, so a
// document costs what it holds. The result is the same: members in document order, and a member
// given twice keeps its first position and its last value.
class OrderedBuilder {
 public:
  explicit OrderedBuilder(ordered_json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(ordered_json::number_integer_t v) { return put(v); }
  bool number_unsigned(ordered_json::number_unsigned_t v) { return put(v); }
  bool number_float(ordered_json::number_float_t v, const ordered_json::string_t& /*text*/) { return put(v); }
  bool string(ordered_json::string_t& v) { return put(std::move(v)); }
  bool binary(ordered_json::binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t /*size*/) {
    open_.push_back(place(ordered_json::value_t::object));
    names_.emplace_back();
    return true;
  }
  bool key(ordered_json::string_t& name) {
    auto& members = open_.back()->get_ref<ordered_json::object_t&>();
    auto [at, added] = names_.back().try_emplace(name, members.size());
    // The object type is a vector of members: appending directly skips its linear search for the name.
    if (added) members.std::vector<ordered_json::object_t::value_type>::emplace_back(std::move(name), nullptr);
    member_ = &(members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    return true;
  }
  bool end_object() {
    names_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    open_.push_back(place(ordered_json::value_t::array));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  // The library's own builder throws the parser's exception; so does this one, with the same text.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& e) {
    throw e;
  }

 private:
  template <class Value>
  bool put(Value&& v) {
    place(std::forward<Value>(v));
    return true;
  }

  // Stores a value where the document puts it (the root, the end of the open array, or the member
  // just named) and returns its address, which stays valid while the value is open: nothing is added
  // to its container until it is closed.
  template <class Value>
  ordered_json* place(Value&& v) {
    if (open_.empty()) {
      root_ = ordered_json(std::forward<Value>(v));
      return &root_;
    }
    if (open_.back()->is_array()) {
      auto& items = open_.back()->get_ref<ordered_json::array_t&>();
      items.emplace_back(std::forward<Value>(v));
      return &items.back();
    }
    *member_ = ordered_json(std::forward<Value>(v));
    return member_;
  }

  ordered_json& root_;
  std::vector<ordered_json*> open_;                                 // the open arrays and objects
  std::vector<std::unordered_map<std::string, size_t>> names_;      // per open object: name -> position
  ordered_json* member_ = nullptr;                                  // the member named last
};

}  // namespace

errors::Result<nlohmann::ordered_json> ParseJSON(std::string_view text) {
  // Deeper documents would overflow the stack when the parsed value is copied or destroyed.
  RETURN_IF_ERROR(base::CheckJSONDepth(text));
  try {
    ordered_json doc;
    OrderedBuilder builder(doc);
    // Strict: nothing but white space may follow the value.
    ordered_json::sax_parse(text.begin(), text.end(), &builder);
    return doc;
  } catch (const nlohmann::json::exception& e) {
    // The library prefixes every message with "[json.exception.<kind>.<id>] ", which means nothing to
    // an administrator; the rest says where and what.
    std::string_view msg = e.what();
    if (auto pos = msg.find("] "); !msg.empty() && msg.front() == '[' && pos != std::string_view::npos)
      msg.remove_prefix(pos + 2);
    return errors::Failf("{}", msg);
  }
}

}  // namespace assistant::internal
