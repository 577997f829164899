// Whether steps may share one decode: a self-check on the loaded model in the scheduler's context.
#include "engine/step_batching.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/llama_handles.h"

namespace kestrovan {

namespace {

// Tokens of the short history, and cells of the long conversation: past 512,
// with room for its step within kCheckPositions. The check's cost is the
// rows it decodes, but a kernel that rounds differently shows only in some
// numbers: with 4 history tokens the check found the repacked weights of the
// Q4_K_M test model exact, with 8 it found the step of four rows that is not.
constexpr llama_pos kHistory = 8;
constexpr std::uint32_t kLongCells = 520;
static_assert(kLongCells > 512 && kLongCells < kCheckPositions);

// A token for `row` at `position`: the long row and the short ones differ,
// so that a row mixed up with another shows.
llama_token check_token(std::int32_t row, llama_pos position, std::int32_t vocabulary) {
    const std::int64_t id = 1000 + 7919LL * row + 31LL * position;
    return static_cast<llama_token>(id % vocabulary);
}

// The logits of `row` of the last decode, or nothing.
std::optional<std::vector<float>> logits_of(llama_context* context, std::int32_t row,
                                            std::size_t width) {
    const float* logits = llama_get_logits_ith(context, row);
    if (logits == nullptr) return std::nullopt;
    return std::vector<float>(logits, logits + width);
}

// Bitwise: the same floats, not nearly the same.
bool same_bits(const float* logits, const std::vector<float>& expected) {
    return std::memcmp(logits, expected.data(), expected.size() * sizeof(float)) == 0;
}

class Check {
  public:
    Check(llama_context* context, std::int32_t sequences)
        : context_(context),
          memory_(llama_get_memory(context)),
          sequences_(sequences),
          vocabulary_(llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(context)))),
          width_(static_cast<std::size_t>(vocabulary_)),
          batch_(std::max<std::int32_t>(2 * kHistory, sequences)) {}

    StepCheck run() {
        // The history call in slot 1.
        const std::optional<std::vector<float>> first = history_call(1);
        if (!first) return StepCheck::failed;
        // The same call in slots 0 and 1 in one decode, as the short calls of
        // newcomers share one: each as the call alone.
        llama_memory_seq_rm(memory_, 1, -1, -1);
        const std::optional<std::vector<std::vector<float>>> pair = history_calls({0, 1});
        if (!pair) return StepCheck::failed;
        for (const std::vector<float>& logits : *pair) {
            if (!same_bits(logits.data(), *first)) return StepCheck::differ;
        }
        llama_memory_seq_rm(memory_, 0, -1, -1);
        // Slot 0 holds the long conversation, made of slot 1's cells.
        if (!lengthen(1, 0)) return StepCheck::failed;
        // The same call in the last slot, beside both (in slot 1 again, after
        // removing it, when there are only two).
        const llama_seq_id again = sequences_ > 2 ? sequences_ - 1 : 1;
        if (again == 1) llama_memory_seq_rm(memory_, 1, -1, -1);
        const std::optional<std::vector<float>> second = history_call(again);
        if (!second) return StepCheck::failed;
        if (!same_bits(second->data(), *first)) return StepCheck::differ;
        // Every other short slot holds slot 1's cells, copied.
        for (llama_seq_id sequence = 2; sequence < sequences_; ++sequence)
            llama_memory_seq_cp(memory_, 1, sequence, -1, -1);

        // Each row alone, then steps of every size.
        std::vector<std::vector<float>> alone;
        for (llama_seq_id row = 0; row < sequences_; ++row) {
            std::optional<std::vector<float>> logits = step({row});
            if (!logits) return StepCheck::failed;
            alone.push_back(std::move(*logits));
        }
        for (const std::int32_t size : checked_step_sizes(sequences_)) {
            // Odd sizes short of every slot leave the long row out.
            const std::int32_t from = size % 2 == 1 && size < sequences_ ? 1 : 0;
            std::vector<llama_seq_id> rows;
            for (std::int32_t row = from; row < from + size; ++row) rows.push_back(row);
            const StepCheck found = batched_step(rows, alone);
            if (found != StepCheck::same) return found;
        }
        return StepCheck::same;
    }

  private:
    llama_pos step_position(llama_seq_id sequence) const {
        return sequence == 0 ? static_cast<llama_pos>(kLongCells) : kHistory;
    }
    // Each row's own: rows that compute the same numbers give a kernel that
    // rounds differently fewer chances to show.
    llama_token step_token(llama_seq_id sequence) const {
        return check_token(sequence, step_position(sequence), vocabulary_);
    }

    bool decode() { return llama_decode(context_, batch_.get()) == 0; }

    // The short history as one call in each of `sequences`, all in one
    // decode; the logits of each call's last row.
    std::optional<std::vector<std::vector<float>>> history_calls(
        const std::vector<llama_seq_id>& sequences) {
        batch_.clear();
        for (const llama_seq_id sequence : sequences) {
            for (llama_pos position = 0; position < kHistory; ++position)
                batch_.add(check_token(1, position, vocabulary_), position, sequence,
                           position + 1 == kHistory);
        }
        if (!decode()) return std::nullopt;
        std::vector<std::vector<float>> last_rows;
        for (std::int32_t call = 1; call <= static_cast<std::int32_t>(sequences.size()); ++call) {
            std::optional<std::vector<float>> logits =
                logits_of(context_, call * kHistory - 1, width_);
            if (!logits) return std::nullopt;
            last_rows.push_back(std::move(*logits));
        }
        return last_rows;
    }

    std::optional<std::vector<float>> history_call(llama_seq_id sequence) {
        std::optional<std::vector<std::vector<float>>> last_rows = history_calls({sequence});
        if (!last_rows) return std::nullopt;
        return std::move(last_rows->front());
    }

    // `to` holds `from`'s cells repeated to kLongCells, restored from saved data.
    bool lengthen(llama_seq_id from, llama_seq_id to) {
        std::vector<std::uint8_t> saved(llama_state_seq_get_size(context_, from));
        if (saved.empty() ||
            llama_state_seq_get_data(context_, saved.data(), saved.size(), from) != saved.size())
            return false;
        const std::vector<std::uint8_t> stretched = repeated_cells(saved, kLongCells);
        if (stretched.empty() || llama_state_seq_set_data(context_, stretched.data(),
                                                          stretched.size(), to) != stretched.size())
            return false;
        return llama_memory_seq_pos_max(memory_, to) == static_cast<llama_pos>(kLongCells) - 1;
    }

    // One step of `rows` in one decode; the logits of its first row. The
    // step's KV is removed again afterwards.
    std::optional<std::vector<float>> step(const std::vector<llama_seq_id>& rows) {
        batch_.clear();
        for (const llama_seq_id row : rows)
            batch_.add(step_token(row), step_position(row), row, true);
        if (!decode()) return std::nullopt;
        std::optional<std::vector<float>> logits = logits_of(context_, 0, width_);
        remove_steps(rows);
        return logits;
    }

    void remove_steps(const std::vector<llama_seq_id>& rows) {
        for (const llama_seq_id row : rows)
            llama_memory_seq_rm(memory_, row, step_position(row), -1);
    }

    StepCheck batched_step(const std::vector<llama_seq_id>& rows,
                           const std::vector<std::vector<float>>& alone) {
        batch_.clear();
        for (const llama_seq_id row : rows)
            batch_.add(step_token(row), step_position(row), row, true);
        if (!decode()) return StepCheck::failed;
        StepCheck found = StepCheck::same;
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const float* logits = llama_get_logits_ith(context_, static_cast<std::int32_t>(index));
            if (logits == nullptr) return StepCheck::failed;
            if (!same_bits(logits, alone[static_cast<std::size_t>(rows[index])]))
                found = StepCheck::differ;
        }
        remove_steps(rows);
        return found;
    }

    llama_context* context_;
    llama_memory_t memory_;
    std::int32_t sequences_;
    std::int32_t vocabulary_;
    std::size_t width_;
    Batch batch_;
};

// A reader of saved cache data that fails, instead of reading past the end.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    template <class T>
    bool read(T& value) {
        if (data_.size() - at_ < sizeof(T)) return false;
        std::memcpy(&value, data_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    std::optional<std::span<const std::uint8_t>> take(std::uint64_t size) {
        if (data_.size() - at_ < size) return std::nullopt;
        const auto taken = data_.subspan(at_, static_cast<std::size_t>(size));
        at_ += static_cast<std::size_t>(size);
        return taken;
    }
    bool at_end() const { return at_ == data_.size(); }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

template <class T>
void write(std::vector<std::uint8_t>& out, T value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

std::vector<std::int32_t> checked_step_sizes(std::int32_t sequences) {
    std::vector<std::int32_t> sizes;
    for (std::int32_t size = 2; size <= std::min(sequences, 8); ++size) sizes.push_back(size);
    for (std::int32_t size = std::max(9, sequences - 3); size <= sequences; ++size)
        sizes.push_back(size);
    return sizes;
}

std::vector<std::uint8_t> repeated_cells(std::span<const std::uint8_t> saved, std::uint32_t cells) {
    // As llama.cpp v0.5.0 writes one sequence's cache: a magic number and
    // the sequence, the number of streams; for each, its number of cells and, when there are any,
    // for each cell its position and sequence, then whether values are transposed, the number of
    // layers, and for the keys and then the values of each layer the type, the row size and one row
    // per cell.
    Reader in(saved);
    std::vector<std::uint8_t> out;
    constexpr std::uint32_t kMagic = 0xaf143cd8;
    std::uint32_t magic = 0;
    llama_seq_id saved_sequence = 0;
    std::uint32_t streams = 0;
    if (!in.read(magic) || magic != kMagic || !in.read(saved_sequence) || !in.read(streams))
        return {};
    write(out, magic);
    write(out, saved_sequence);
    write(out, streams);
    bool found = false;
    for (std::uint32_t stream = 0; stream < streams; ++stream) {
        std::uint32_t count = 0;
        if (!in.read(count)) return {};
        if (count == 0) {
            write(out, count);
            continue;
        }
        if (found) return {};
        found = true;
        write(out, cells);
        for (std::uint32_t cell = 0; cell < count; ++cell) {
            llama_pos position = 0;
            std::uint32_t sequences = 0;
            llama_seq_id sequence = 0;
            if (!in.read(position) || !in.read(sequences) || sequences != 1 || !in.read(sequence))
                return {};
        }
        for (std::uint32_t cell = 0; cell < cells; ++cell) {
            write(out, static_cast<llama_pos>(cell));
            write(out, std::uint32_t{1});
            write(out, llama_seq_id{0});
        }
        std::uint32_t transposed = 0;
        std::uint32_t layers = 0;
        if (!in.read(transposed) || transposed != 0 || !in.read(layers)) return {};
        write(out, transposed);
        write(out, layers);
        // Keys, then values.
        for (std::uint32_t block = 0; block < 2 * layers; ++block) {
            std::int32_t type = 0;
            std::uint64_t row_size = 0;
            if (!in.read(type) || !in.read(row_size) || row_size == 0) return {};
            const auto rows = in.take(row_size * count);
            if (!rows) return {};
            write(out, type);
            write(out, row_size);
            for (std::uint32_t cell = 0; cell < cells; ++cell) {
                const auto row = rows->subspan(static_cast<std::size_t>(row_size * (cell % count)),
                                               static_cast<std::size_t>(row_size));
                out.insert(out.end(), row.begin(), row.end());
            }
        }
    }
    if (!found || !in.at_end()) return {};
    return out;
}

StepCheck check_batched_steps(llama_context* context) {
    const auto sequences = static_cast<std::int32_t>(llama_n_seq_max(context));
    if (sequences < 2) return StepCheck::same;
    const StepCheck found = Check(context, sequences).run();
    llama_memory_clear(llama_get_memory(context), true);
    return found;
}

}  // namespace kestrovan
