// Turns the bytes of generated tokens into UTF-8 text, holding back split characters.
#include "engine/utf8_decoder.h"

#include "common/utf8.h"

namespace kestrovan {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

}  // namespace

std::string Utf8PieceDecoder::decode(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (encoding_ != Encoding::sniffing) {
            decode_byte(byte, out);
            continue;
        }
        sniffed_.push_back(static_cast<char>(byte));
        const std::string_view seen = sniffed_;
        if (seen == "\xEF\xBB\xBF") {
            encoding_ = Encoding::utf8;
        } else if (seen == "\xFE\xFF") {
            encoding_ = Encoding::utf16be;
        } else if (seen == "\xFF\xFE") {
            encoding_ = Encoding::utf16le;
        } else if (std::string_view("\xEF\xBB\xBF").starts_with(seen) ||
                   std::string_view("\xFE\xFF").starts_with(seen) ||
                   std::string_view("\xFF\xFE").starts_with(seen)) {
            continue;  // still possibly a byte-order mark
        } else {
            // No byte-order mark: every byte seen so far is text.
            encoding_ = Encoding::utf8;
            for (char held : sniffed_) decode_byte(static_cast<std::uint8_t>(held), out);
        }
        sniffed_.clear();
    }
    return out;
}

void Utf8PieceDecoder::decode_byte(std::uint8_t byte, std::string& out) {
    if (encoding_ == Encoding::utf8) {
        decode_utf8(byte, out);
    } else {
        decode_utf16(byte, out);
    }
}

void Utf8PieceDecoder::decode_utf8(std::uint8_t byte, std::string& out) {
    if (bytes_needed_ == 0) {
        const Utf8Lead lead = utf8_lead(byte);
        if (lead.length == 0) {
            append_utf8(out, kReplacement);
        } else if (lead.length == 1) {
            append_utf8(out, byte);
        } else {
            bytes_needed_ = static_cast<int>(lead.length) - 1;
            // The lead byte carries 7 - length bits of the code point.
            code_point_ = byte & (0x7Fu >> lead.length);
            lower_boundary_ = lead.second_min;
            upper_boundary_ = lead.second_max;
        }
        return;
    }
    if (byte < lower_boundary_ || byte > upper_boundary_) {
        // The sequence so far is one maximal invalid subpart; the byte that
        // broke it may begin something valid, so it is read again.
        code_point_ = 0;
        bytes_needed_ = 0;
        lower_boundary_ = 0x80;
        upper_boundary_ = 0xBF;
        append_utf8(out, kReplacement);
        decode_utf8(byte, out);
        return;
    }
    lower_boundary_ = 0x80;
    upper_boundary_ = 0xBF;
    code_point_ = (code_point_ << 6) | (byte & 0x3F);
    if (--bytes_needed_ == 0) {
        append_utf8(out, code_point_);
        code_point_ = 0;
    }
}

void Utf8PieceDecoder::decode_utf16(std::uint8_t byte, std::string& out) {
    if (lead_byte_ < 0) {
        lead_byte_ = byte;
        return;
    }
    const int unit =
        encoding_ == Encoding::utf16le ? (byte << 8) | lead_byte_ : (lead_byte_ << 8) | byte;
    lead_byte_ = -1;
    if (lead_surrogate_ >= 0) {
        const int lead = lead_surrogate_;
        lead_surrogate_ = -1;
        if (is_low_surrogate(unit)) {
            append_utf8(out, combine_surrogates(static_cast<std::uint32_t>(lead),
                                                static_cast<std::uint32_t>(unit)));
            return;
        }
        // A high surrogate without its low half is an error of its own; the
        // unit after it is read afresh.
        append_utf8(out, kReplacement);
    }
    if (is_high_surrogate(unit)) {
        lead_surrogate_ = unit;
    } else if (is_low_surrogate(unit)) {
        append_utf8(out, kReplacement);
    } else {
        append_utf8(out, static_cast<std::uint32_t>(unit));
    }
}

}  // namespace kestrovan
