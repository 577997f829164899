// Failures inside the engine as values: errors with their context chain, and results.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrovan {

// An engine failure with its chain of context messages, outermost first. Its
// plain rendering (`message`) is the outermost message only; the causes below
// it are kept for diagnostics.
struct Error {
    std::vector<std::string> context;

    static Error from(std::string message) { return Error{{std::move(message)}}; }

    // Puts `outer` above the messages already in the chain.
    Error wrap(std::string outer) && {
        context.insert(context.begin(), std::move(outer));
        return std::move(*this);
    }

    const std::string& message() const { return context.front(); }

    // Every message of the chain, joined by ": ", for logs of tests and tools.
    std::string chain() const {
        std::string out;
        for (const auto& part : context) {
            if (!out.empty()) out += ": ";
            out += part;
        }
        return out;
    }
};

// Either a value or a failure (an Error unless said otherwise). Kept minimal:
// the engine only ever asks which it holds and takes the one it holds.
template <class T, class E = Error>
class Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

  private:
    std::variant<T, E> state_;
};

// Success without a value.
struct Ok {};
using Status = Result<Ok>;

}  // namespace kestrovan
