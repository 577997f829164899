#include "engine/utf8_decoder.h"

#include "common/utf8.h"

namespace kestrovan {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

void append_utf8(std::uint32_t code_point, std::string& out) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_high_surrogate(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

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
        if (byte <= 0x7F) {
            append_utf8(byte, out);
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            bytes_needed_ = 1;
            code_point_ = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            if (byte == 0xE0) lower_boundary_ = 0xA0;
            if (byte == 0xED) upper_boundary_ = 0x9F;
            bytes_needed_ = 2;
            code_point_ = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            if (byte == 0xF0) lower_boundary_ = 0x90;
            if (byte == 0xF4) upper_boundary_ = 0x8F;
            bytes_needed_ = 3;
            code_point_ = byte & 0x07;
        } else {
            append_utf8(kReplacement, out);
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
        append_utf8(kReplacement, out);
        decode_utf8(byte, out);
        return;
    }
    lower_boundary_ = 0x80;
    upper_boundary_ = 0xBF;
    code_point_ = (code_point_ << 6) | (byte & 0x3F);
    if (--bytes_needed_ == 0) {
        append_utf8(code_point_, out);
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
            append_utf8(0x10000 + ((static_cast<std::uint32_t>(lead) - 0xD800) << 10) +
                            (static_cast<std::uint32_t>(unit) - 0xDC00),
                        out);
            return;
        }
        // A high surrogate without its low half is an error of its own; the
        // unit after it is read afresh.
        append_utf8(kReplacement, out);
    }
    if (is_high_surrogate(unit)) {
        lead_surrogate_ = unit;
    } else if (is_low_surrogate(unit)) {
        append_utf8(kReplacement, out);
    } else {
        append_utf8(static_cast<std::uint32_t>(unit), out);
    }
}

}  // namespace kestrovan
