// A pull reader over one JSON text: the grammar, and where a text breaks it.
#include "api/json_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include "common/utf8.h"

namespace kestrovan::json {
namespace {

// Walks one JSON text byte by byte through a single moving offset, without building a tree. The
// caller asks for a value, and when that is an array or object it enters the container and
// alternates between stepping to the next item and reading it. Scalars are checked against the
// grammar as they are taken and converted only if they are to be kept. The first failing call
// stores a message and the count of bytes examined, which position_of later turns into line and
// column. Callers must stop at that point, because the offset is left wherever the fault was
// noticed.
bool is_whitespace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

std::optional<unsigned> hex_digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// from_chars reports overflow and underflow alike; this tells them apart by
// the decimal exponent of the number's first significant digit. Only the sign
// matters: a number out of a double's range is beyond 1e308 or below 1e-324.
bool magnitude_overflows(std::string_view number) {
    std::int64_t integral_digits = 0;
    std::int64_t first_significant = -1;  // index among all digits
    std::int64_t digits_seen = 0;
    bool in_fraction = false;
    std::size_t i = 0;
    if (i < number.size() && number[i] == '-') ++i;
    for (; i < number.size(); ++i) {
        const char c = number[i];
        if (c == '.') {
            in_fraction = true;
        } else if (c == 'e' || c == 'E') {
            break;
        } else {
            if (c != '0' && first_significant < 0) first_significant = digits_seen;
            ++digits_seen;
            if (!in_fraction) ++integral_digits;
        }
    }
    // With no nonzero digit the value is zero whatever the exponent says, so it never counts as
    // overflow.
    if (first_significant < 0) return false;
    std::int64_t exponent = 0;
    bool negative_exponent = false;
    if (i < number.size()) {
        ++i;
        // The grammar check has already ensured a digit after the mark and its optional sign, so
        // these reads stay inside the number.
        if (number[i] == '+' || number[i] == '-') negative_exponent = number[i++] == '-';
        // The cap keeps an exponent of any length from overflowing: even at the cap, one more step
        // of times ten plus a digit fits 64 bits before min cuts it back.
        constexpr std::int64_t saturated = std::int64_t{1} << 50;
        for (; i < number.size(); ++i)
            exponent = std::min(exponent * 10 + (number[i] - '0'), saturated);
    }
    if (negative_exponent) exponent = -exponent;
    // This is the decimal exponent of the leading digit. 12.5e400 gives 2 - 1 - 0 + 400 = 401, an
    // overflow; 0.001e-400 gives 1 - 1 - 3 - 400 = -403, an underflow.
    return integral_digits - 1 - first_significant + exponent > 0;
}

}  // namespace

Position position_of(std::string_view input, std::size_t end) {
    const std::string_view examined = input.substr(0, end);
    Position position;
    position.line =
        1 + static_cast<std::size_t>(std::count(examined.begin(), examined.end(), '\n'));
    // The column counts the bytes after the last line feed examined. For an open brace, a line
    // feed, two spaces and an x, with end 5, the line is 2 and the column 5 - 1 - 1 = 3. When the
    // last byte examined is itself a line feed, the column is 0 on the new line.
    const std::size_t last_line_end = examined.rfind('\n');
    position.column = last_line_end == std::string_view::npos ? end : end - last_line_end - 1;
    return position;
}

std::optional<char> Reader::peek() {
    while (!at_end() && is_whitespace(byte_at(offset_))) take_byte();
    // The whitespace stays taken, so a following fail_at_next points at the byte returned here and
    // a second peek gives the same answer.
    if (at_end()) return std::nullopt;
    return input_[offset_];
}

void Reader::fail_at_next(std::string message) {
    // The offending byte is counted without being taken. At the end of the input there is no such
    // byte, and min keeps the count at the input's size.
    failure_ = Failure{std::move(message), std::min(offset_ + 1, input_.size())};
}

void Reader::fail_here(std::string message) {
    // For a fault in a byte already taken, so the offset includes it, or for an input that has run
    // out.
    failure_ = Failure{std::move(message), offset_};
}

std::optional<Value> Reader::read_value() {
    return read_value(Use::keep);
}

void Reader::enter_container() {
    take_byte();
}

// The first byte alone decides the kind of value. Each scalar branch takes its bytes, while the
// two container branches take nothing and rely on the caller to call enter_container next.
std::optional<Value> Reader::read_value(Use use) {
    const auto next = peek();
    if (!next) {
        fail_at_next("EOF while parsing a value");
        return std::nullopt;
    }
    switch (*next) {
        case 'n':
            take_byte();
            if (!read_literal("ull")) return std::nullopt;
            return Null{};
        case 't':
            take_byte();
            if (!read_literal("rue")) return std::nullopt;
            return true;
        case 'f':
            take_byte();
            if (!read_literal("alse")) return std::nullopt;
            return false;
        case '"': {
            take_byte();
            if (use == Use::discard) {
                if (!read_string(use, nullptr)) return std::nullopt;
                // Null is only a placeholder for the discarded text. skip_value tests the result
                // for the two container starts and nothing else, so it cannot be misled.
                return Null{};
            }
            std::string text;
            if (!read_string(use, &text)) return std::nullopt;
            return text;
        }
        case '[':
            return ArrayStart{};
        case '{':
            return ObjectStart{};
        default:
            if (*next == '-' || is_digit(static_cast<unsigned char>(*next)))
                return read_number(use);
            fail_at_next("expected value");
            return std::nullopt;
    }
}

// Matches what is left of null, true or false after its first letter. What follows the word is not
// looked at: in nullx the x is found by the caller's next step.
bool Reader::read_literal(std::string_view rest) {
    for (const char expected : rest) {
        if (at_end()) {
            fail_here("EOF while parsing a value");
            return false;
        }
        const char found = input_[offset_];
        // Taken before the comparison so that a wrong byte is counted: nux fails with 3 bytes
        // examined.
        take_byte();
        if (found != expected) {
            fail_here("expected ident");
            return false;
        }
    }
    return true;
}

// The grammar is checked byte by byte so that a failure points at the first
// byte that cannot belong to the number; the digits are converted afterwards.
std::optional<Value> Reader::read_number(Use use) {
    // The caller has seen a minus sign or a digit here, so the first byte exists.
    const std::size_t start = offset_;
    const bool negative = byte_at(offset_) == '-';
    if (negative) take_byte();

    const auto take_digits = [this] {
        while (!at_end() && is_digit(byte_at(offset_))) take_byte();
    };
    // One or more digits must follow a sign, a decimal point or an exponent mark.
    const auto require_digit = [this] {
        // This check only looks and takes nothing. On success the next byte is known to exist,
        // which the unguarded byte_at after the sign depends on.
        if (at_end()) {
            fail_here("EOF while parsing a value");
            return false;
        }
        if (!is_digit(byte_at(offset_))) {
            fail_at_next("invalid number");
            return false;
        }
        return true;
    };

    if (!require_digit()) return std::nullopt;
    if (byte_at(offset_) == '0') {
        take_byte();
        // A leading zero must stand alone before the point or exponent: 01 is refused at the 1,
        // with 2 bytes examined.
        if (!at_end() && is_digit(byte_at(offset_))) {
            fail_at_next("invalid number");
            return std::nullopt;
        }
    } else {
        take_digits();
    }
    bool integral = true;
    if (!at_end() && byte_at(offset_) == '.') {
        integral = false;
        take_byte();
        if (!require_digit()) return std::nullopt;
        take_digits();
    }
    if (!at_end() && (byte_at(offset_) == 'e' || byte_at(offset_) == 'E')) {
        integral = false;
        take_byte();
        if (!at_end() && (byte_at(offset_) == '+' || byte_at(offset_) == '-')) take_byte();
        if (!require_digit()) return std::nullopt;
        take_digits();
    }
    // Leaving before any conversion is what lets 1e999 pass in a skipped value while a kept one
    // fails.
    if (use == Use::discard) return Null{};

    const std::string_view number = input_.substr(start, offset_ - start);
    if (integral) {
        // Integers are kept exactly while they fit 64 bits; -0 and anything
        // wider are held as doubles.
        const std::string_view digits = number.substr(negative ? 1 : 0);
        std::uint64_t magnitude = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        // A magnitude too wide for 64 bits makes from_chars fail and falls through to the double
        // below: 18446744073709551615 stays an integer, 18446744073709551616 does not.
        if (error == std::errc{} && end == digits.data() + digits.size()) {
            if (!negative) return magnitude;
            constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
            // The lowest value needs its own case, since 2 to the 63rd has no positive int64 to
            // negate. One further down, -9223372036854775809, becomes a double.
            if (magnitude == most_negative) return std::numeric_limits<std::int64_t>::min();
            // Zero is left out because an integer would lose the sign of -0.
            if (magnitude != 0 && magnitude < most_negative) {
                return -static_cast<std::int64_t>(magnitude);
            }
        }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
        // 1e400 is an error placed after the whole number, while 1e-400 quietly becomes zero with
        // its sign kept.
        if (magnitude_overflows(number)) {
            fail_here("number out of range");
            return std::nullopt;
        }
        return negative ? -0.0 : 0.0;
    }
    return value;
}

// Expects the opening quote to be taken already and takes the closing one. Text is appended to
// out, never assigned, and a null out means the string is only checked. On failure out may hold
// the part read so far.
bool Reader::read_string(Use use, std::string* out) {
    for (;;) {
        if (at_end()) {
            fail_here("EOF while parsing a string");
            return false;
        }
        const unsigned char c = byte_at(offset_);
        if (c == '"') {
            take_byte();
            return true;
        }
        if (c == '\\') {
            take_byte();
            if (!read_escape(use, out)) return false;
        } else if (c < 0x20) {
            take_byte();
            fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            return false;
        } else if (c < 0x80) {
            // Plain ASCII is copied as one run instead of byte by byte. The run stops before
            // anything the other branches handle, and the outer loop then decides what that byte
            // means.
            std::size_t run_end = offset_ + 1;
            while (run_end < input_.size()) {
                const unsigned char next = byte_at(run_end);
                if (next == '"' || next == '\\' || next < 0x20 || next >= 0x80) break;
                ++run_end;
            }
            if (out) out->append(input_.substr(offset_, run_end - offset_));
            offset_ = run_end;
        } else if (!read_utf8_sequence(out)) {
            return false;
        }
    }
}

// One multi-byte UTF-8 character. A failure points at the byte that breaks
// it, or at the end of the input when the input ends inside it.
bool Reader::read_utf8_sequence(std::string* out) {
    const Utf8Character character = read_utf8_character(input_.substr(offset_));
    if (character.length == 0) {
        // The offset break_at counts from the start of the character. With the character at 5 in a
        // 7-byte input, 2 means the input ended inside it, while 1 blames byte 6 and gives 7 bytes
        // examined.
        if (offset_ + character.break_at == input_.size()) {
            offset_ = input_.size();
            fail_here("EOF while parsing a string");
        } else {
            offset_ += character.break_at + 1;
            fail_here("invalid unicode code point");
        }
        return false;
    }
    if (out) out->append(input_.substr(offset_, character.length));
    offset_ += character.length;
    return true;
}

// Called with the backslash already taken. Short escapes are finished by the switch; only the u
// form goes on to the hex digits.
bool Reader::read_escape(Use use, std::string* out) {
    if (at_end()) {
        fail_here("EOF while parsing a string");
        return false;
    }
    const char letter = input_[offset_];
    take_byte();
    // None of the short escapes stands for a zero byte, so zero can mark the u form after the
    // switch.
    char simple = 0;
    switch (letter) {
        case '"':
        case '\\':
        case '/':
            simple = letter;
            break;
        case 'b':
            simple = '\b';
            break;
        case 'f':
            simple = '\f';
            break;
        case 'n':
            simple = '\n';
            break;
        case 'r':
            simple = '\r';
            break;
        case 't':
            simple = '\t';
            break;
        case 'u':
            break;
        default:
            fail_here("invalid escape");
            return false;
    }
    if (simple != 0) {
        if (out) *out += simple;
        return true;
    }

    const auto unit = read_hex_escape();
    if (!unit) return false;
    // A discarded string is only checked for its form; a kept one must decode
    // to whole characters, so a surrogate needs its partner.
    if (use == Use::discard) return true;
    if (is_low_surrogate(*unit)) {
        fail_here("lone leading surrogate in hex escape");
        return false;
    }
    std::uint32_t code_point = *unit;
    if (is_high_surrogate(*unit)) {
        // A high surrogate must be followed at once by another u escape holding a low one. The
        // units d83d and de00 combine to code point 1F600.
        for (const char expected : {'\\', 'u'}) {
            if (at_end()) {
                fail_here("EOF while parsing a string");
                return false;
            }
            const char found = input_[offset_];
            take_byte();
            if (found != expected) {
                fail_here("unexpected end of hex escape");
                return false;
            }
        }
        const auto trailing = read_hex_escape();
        if (!trailing) return false;
        if (!is_low_surrogate(*trailing)) {
            fail_here("lone leading surrogate in hex escape");
            return false;
        }
        code_point = combine_surrogates(*unit, *trailing);
    }
    if (out) append_utf8(*out, code_point);
    return true;
}

// Reads exactly four digits, either case, after the u. They fill at most 16 bits, so the final
// cast loses nothing: 00e9 builds up 0, 0, 14 and then 14 * 16 + 9 = 233.
std::optional<std::uint16_t> Reader::read_hex_escape() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) {
            fail_here("EOF while parsing a string");
            return std::nullopt;
        }
        const auto digit = hex_digit_value(byte_at(offset_));
        take_byte();
        if (!digit) {
            fail_here("invalid escape");
            return std::nullopt;
        }
        value = value * 16 + *digit;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<char> Reader::take_comma(char close) {
    // An empty peek also differs from the comma, but both callers have already ruled out the end
    // of the input.
    if (peek() != ',') {
        fail_at_next(std::string("expected `,` or `") + close + "`");
        return std::nullopt;
    }
    take_byte();
    const auto next = peek();
    if (!next) {
        fail_at_next("EOF while parsing a value");
        return std::nullopt;
    }
    // Without this test the caller would meet the bracket as an item. For [1,] the fault is placed
    // on the bracket, at 4 bytes examined.
    if (*next == close) {
        fail_at_next("trailing comma");
        return std::nullopt;
    }
    return next;
}

Step Reader::next_element(bool first) {
    const auto next = peek();
    if (!next) {
        fail_at_next("EOF while parsing a list");
        return Step::failed;
    }
    // The closing bracket is tested before any comma is asked for, so empty and filled arrays end
    // the same way.
    if (*next == ']') {
        take_byte();
        return Step::end;
    }
    // The first element needs no comma, and its opening byte is not judged here: for [, it is the
    // following read_value that fails.
    if (first || take_comma(']')) return Step::item;
    return Step::failed;
}

Step Reader::next_key(bool first, std::string* key) {
    auto next = peek();
    if (!next) {
        fail_at_next("EOF while parsing an object");
        return Step::failed;
    }
    if (*next == '}') {
        take_byte();
        return Step::end;
    }
    if (!first) {
        // From here next is the byte after the comma, so the quote test below serves first and
        // later keys alike.
        next = take_comma('}');
        if (!next) return Step::failed;
    }
    if (*next != '"') {
        fail_at_next("key must be a string");
        return Step::failed;
    }
    take_byte();
    // read_string appends, and a caller may pass the same string for each member, so the previous
    // key must go first.
    if (key) key->clear();
    if (!read_string(key ? Use::keep : Use::discard, key)) return Step::failed;
    return Step::item;
}

bool Reader::take_colon() {
    const auto next = peek();
    if (!next) {
        fail_at_next("EOF while parsing an object");
        return false;
    }
    if (*next != ':') {
        fail_at_next("expected `:`");
        return false;
    }
    take_byte();
    return true;
}

// For [1,{"a":2}] the stack grows to array, then object. After the 2, the inner loop takes the
// closing brace and pops, takes the closing bracket and pops, and returns on the empty stack. A
// scalar outside any container returns at once by the same test.
bool Reader::skip_value() {
    std::vector<bool> open_is_array;  // one entry per bracket not yet closed
    for (;;) {
        const auto value = read_value(Use::discard);
        if (!value) return false;
        bool first = false;
        if (std::holds_alternative<ArrayStart>(*value) ||
            std::holds_alternative<ObjectStart>(*value)) {
            open_is_array.push_back(std::holds_alternative<ArrayStart>(*value));
            enter_container();
            first = true;
        }
        // Close every container that ends here, then stand before the next value.
        for (;;) {
            if (open_is_array.empty()) return true;
            const bool in_array = open_is_array.back();
            const Step step = in_array ? next_element(first) : next_key(first, nullptr);
            if (step == Step::failed) return false;
            if (step == Step::item) {
                // A key counts as an item only once its colon is taken, so the outer loop can go
                // straight to the value.
                if (!in_array && !take_colon()) return false;
                break;
            }
            open_is_array.pop_back();
            // The container just closed was itself an item of the one around it, so that one now
            // needs a comma or its end.
            first = false;
        }
    }
}

}  // namespace kestrovan::json
