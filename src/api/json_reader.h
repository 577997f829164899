// A pull reader over one JSON text: the grammar, and where a text breaks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrovan::json {

// A pull reader over one JSON text (RFC 8259). It is the only code that knows
// the grammar; callers walk a document step by step and decide what the values
// mean. A call that fails records why in failure(); the caller stops there.
//
// Positions are byte offsets. A failure records how far the reader had
// examined the input when it noticed the fault: the offending byte included,
// or the whole input when it ended too early. `position_of` turns that into
// the line and column clients see.

// The value found at a value position. Strings, numbers and literals are read
// whole; an array or object is only recognised, its bracket left in place, so
// that a caller may refuse it without reading it.
struct Null {};
struct ArrayStart {};
struct ObjectStart {};
using Value = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, ArrayStart,
                           ObjectStart>;

struct Failure {
    std::string message;
    std::size_t end = 0;  // bytes examined when the fault was noticed
};

struct Position {
    std::size_t line = 1;    // 1-based
    std::size_t column = 0;  // bytes from the start of the line
};

// Line and column of the point `end` bytes into `input`.
Position position_of(std::string_view input, std::size_t end);

// The result of looking for the next element or member of a container.
enum class Step { item, end, failed };

class Reader {
  public:
    explicit Reader(std::string_view input) : input_(input) {}

    // Skips whitespace and returns the next byte without taking it; nothing at
    // the end of the input.
    std::optional<char> peek();

    // Bytes taken so far.
    std::size_t offset() const { return offset_; }

    // Fails at the next byte (or at the end of the input) with `message`.
    void fail_at_next(std::string message);
    // Fails after what has been taken so far, with `message`.
    void fail_here(std::string message);

    const std::optional<Failure>& failure() const { return failure_; }

    // Reads the value at a value position (see `Value`). A string's escapes
    // must form complete characters, and a number must fit a double.
    std::optional<Value> read_value();

    // Takes the bracket of the array or object that read_value() found.
    void enter_container();

    // Moves to the next element of the array being read (`first`: none was
    // read yet). Takes the closing bracket at the end.
    Step next_element(bool first);

    // Moves to the next member of the object being read and reads its key
    // into `key`, or discards it when `key` is null. Takes the closing brace
    // at the end.
    Step next_key(bool first, std::string* key);

    // Takes the colon between a key and its value.
    bool take_colon();

    // Reads and discards one value of any kind and nesting depth. Nesting is
    // followed with a stack of open brackets on the heap, never by recursion,
    // so no input can exhaust the call stack. A discarded value is only
    // checked against the grammar: its numbers may be out of range and its
    // escapes may be lone surrogates.
    bool skip_value();

  private:
    enum class Use { keep, discard };

    std::optional<Value> read_value(Use use);
    bool read_string(Use use, std::string* out);
    bool read_escape(Use use, std::string* out);
    std::optional<std::uint16_t> read_hex_escape();
    // Takes the comma between two items of the container that `close` ends,
    // and returns the byte that begins the next item; nothing after a failure
    // (no comma, the end of the input, or `close` right after the comma).
    std::optional<char> take_comma(char close);
    bool read_utf8_sequence(std::string* out);
    std::optional<Value> read_number(Use use);
    bool read_literal(std::string_view rest);
    void take_byte() { ++offset_; }
    bool at_end() const { return offset_ == input_.size(); }
    unsigned char byte_at(std::size_t i) const { return static_cast<unsigned char>(input_[i]); }

    std::string_view input_;
    std::size_t offset_ = 0;
    std::optional<Failure> failure_;
};

}  // namespace kestrovan::json
