#include "gate/loop/line_protocol.hpp"

#include <array>
#include <limits>

namespace corvane {

std::optional<std::uint64_t> parse_valid_number(std::string_view field) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t parse_number(std::string_view field) { return parse_valid_number(field).value_or(0); }

bool valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        // Second-byte bounds exclude overlong forms, surrogates and code points
        // above U+10FFFF; later continuation bytes are plain 0x80..0xBF.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += length;
    }
    return true;
}

namespace {

// A request has at most eight fields; beyond that only the count matters.
constexpr std::size_t max_fields = 8;

struct fields {
    std::array<std::string_view, max_fields> at;
    std::size_t count = 0;
};

fields split_at_tabs(std::string_view line) {
    fields out;
    while (true) {
        const std::size_t tab = line.find('\t');
        if (out.count < max_fields) out.at[out.count] = line.substr(0, tab);
        ++out.count;
        if (tab == std::string_view::npos) return out;
        line.remove_prefix(tab + 1);
    }
}

// Grants are exactly "0" or "1"; nothing else is taken as a yes or a no.
bool parse_flag(std::string_view field, bool& out) {
    if (field == "1") {
        out = true;
        return true;
    }
    if (field == "0") {
        out = false;
        return true;
    }
    return false;
}

}  // namespace

bool apply_request(Gate& gate, std::string_view line) {
    const fields f = split_at_tabs(line);
    const std::string_view command = f.at[0];

    if (f.count == 1 && command == "revoke") {
        gate.revoke();
        return true;
    }
    if (f.count == 4 && command == "permit") {
        return gate.permit(f.at[1], parse_number(f.at[2]), f.at[3]);
    }
    if (f.count == 8 && command == "approve") {
        std::array<bool, 5> grants{};
        for (std::size_t i = 0; i < grants.size(); ++i) {
            if (!parse_flag(f.at[2 + i], grants[i])) return false;
        }
        // A lifetime that is not a number refuses the session: read as 0 it
        // would approve one that never expires, so a typo in the host would
        // silently lift the time limit. Only a well-formed zero means "no
        // expiry".
        const std::optional<std::uint64_t> lifetime = parse_valid_number(f.at[7]);
        if (!lifetime) return false;
        return gate.approve(f.at[1], grants[0], grants[1], grants[2], grants[3], grants[4], *lifetime);
    }
    return false;
}

}  // namespace corvane
