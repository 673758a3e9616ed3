/*
 * Normalises caller text into an EDF+ patient identification field. sanitize_header_text reduces
 * each UTF-8 character to one ASCII byte, and patient_subfield builds on it to also remove spaces
 * and controls. patient_sex and patient_birthdate accept only their strict forms and fall back to
 * "X". patient_identification joins the five results and trims code and name so that everything
 * fits in EDF_PATIENT_FIELD_BYTES.
 */
#include "edf/header_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

#include "edf/utf8.h"

namespace quelt::edf {
namespace {

constexpr char kReplacement = '_';
constexpr std::string_view kUnknown = "X";

char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::string_view, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

}  // namespace

std::string sanitize_header_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // Only the lead byte decides the output byte; advancing pos by the sequence length skips
        // the continuation bytes.
        const std::size_t length = utf8_sequence_length(text, pos);
        const auto lead = static_cast<std::uint8_t>(text[pos]);
        out.push_back(lead < 0x80 ? static_cast<char>(lead) : kReplacement);
        pos += length;
    }
    return out;
}

std::string patient_subfield(std::string_view text) {
    std::string out = sanitize_header_text(text);
    for (char& c : out) {
        const auto byte = static_cast<std::uint8_t>(c);
        // Replacing space as well keeps the subfield from splitting the space-separated field;
        // bytes from 0x80 up were already replaced by sanitising.
        if (byte <= 0x20 || byte == 0x7F) c = kReplacement;
    }
    // An empty subfield would leave two adjacent spaces in the joined field, so it becomes "X"
    // instead.
    if (out.empty()) out = kUnknown;
    return out;
}

std::string patient_sex(std::string_view text) {
    if (text.size() == 1) {
        const char c = upper_ascii(text[0]);
        if (c == 'M' || c == 'F' || c == 'X') return std::string(1, c);
    }
    return std::string(kUnknown);
}

std::string patient_birthdate(std::string_view text) {
    // dd-MMM-yyyy
    if (text.size() != 11 || text[2] != '-' || text[6] != '-') return std::string(kUnknown);
    if (!is_ascii_digit(text[0]) || !is_ascii_digit(text[1])) return std::string(kUnknown);
    const int day = (text[0] - '0') * 10 + (text[1] - '0');
    // The day is checked only against 01..31, whatever the month.
    if (day < 1 || day > 31) return std::string(kUnknown);
    std::string month{upper_ascii(text[3]), upper_ascii(text[4]), upper_ascii(text[5])};
    if (std::find(kMonths.begin(), kMonths.end(), month) == kMonths.end()) return std::string(kUnknown);
    for (std::size_t i = 7; i < 11; ++i) {
        if (!is_ascii_digit(text[i])) return std::string(kUnknown);
    }
    std::string out(text);
    // Only the month is rewritten, so the day digits, dashes and year stay byte for byte.
    out.replace(3, 3, month);
    return out;
}

std::string patient_identification(std::string_view code, std::string_view sex, std::string_view birthdate,
                                   std::string_view name, std::string_view additional) {
    std::string code_field = patient_subfield(code);
    const std::string sex_field = patient_sex(sex);
    const std::string birthdate_field = patient_birthdate(birthdate);
    std::string name_field = patient_subfield(name);
    const std::string additional_field = patient_subfield(additional);

    constexpr std::size_t kSeparators = 4;
    const std::size_t fixed = sex_field.size() + birthdate_field.size() + additional_field.size() + kSeparators;
    // When sex, birthdate and additional already fill the field, no room is computed, which avoids
    // unsigned underflow; the final resize then cuts the tail.
    if (fixed < EDF_PATIENT_FIELD_BYTES) {
        const std::size_t room = EDF_PATIENT_FIELD_BYTES - fixed;  // for code and name together
        if (code_field.size() + name_field.size() > room) {
            // Each keeps at least half of the room; a short one leaves the rest to the other.
            const std::size_t code_keep =
                std::min(code_field.size(), std::max(room - std::min(room, name_field.size()), room / 2));
            code_field.resize(code_keep);
            name_field.resize(std::min(name_field.size(), room - code_keep));
        }
    }
    std::string out;
    out.reserve(EDF_PATIENT_FIELD_BYTES);
    const std::initializer_list<const std::string*> parts = {&code_field, &sex_field, &birthdate_field,
                                                             &name_field, &additional_field};
    for (const std::string* part : parts) {
        if (!out.empty()) out.push_back(' ');
        out += *part;
    }
    if (out.size() > EDF_PATIENT_FIELD_BYTES) out.resize(EDF_PATIENT_FIELD_BYTES);
    return out;
}

}  // namespace quelt::edf
