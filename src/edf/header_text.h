#pragma once
// Turning the caller's patient texts into an EDF+ patient identification field.
//
// EDF+ readers reject a header whose patient field is not four space-separated
// subfields of printable ASCII (code, sex, birthdate, name) plus optional
// additional text, so every input is normalised to a valid field; valid input
// passes through byte for byte. Pure functions, any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::edf {

// Width of the patient identification field of the main header.
inline constexpr std::size_t EDF_PATIENT_FIELD_BYTES = 80;

// One byte per character of the UTF-8 text `text`: the character itself when
// its code is below 128, otherwise "_" ("Zoë" -> "Zo_"). A byte that starts no
// valid UTF-8 sequence counts as one character.
std::string sanitize_header_text(std::string_view text);

// A patient subfield: sanitised, then every byte below 33 (space and controls)
// and 127 replaced by "_"; an empty result becomes "X".
std::string patient_subfield(std::string_view text);

// "M", "F" or "X" in either case, upper-cased; anything else "X".
std::string patient_sex(std::string_view text);

// dd-MMM-yyyy with day 01..31, an English month abbreviation in any case and
// four digits, written with the month upper-cased; anything else "X".
std::string patient_birthdate(std::string_view text);

// The patient identification text (at most 80 bytes, not padded): code, sex,
// birthdate, name and additional, normalised as above and joined by single
// spaces. Code and name are shortened, when needed, so that all five fit.
std::string patient_identification(std::string_view code, std::string_view sex, std::string_view birthdate,
                                   std::string_view name, std::string_view additional);

}  // namespace quelt::edf
