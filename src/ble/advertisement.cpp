/*
 * Works out what a headset's advertisement says. display_name builds the shown name from the local
 * name or the id text. family_marks looks for the two family UUIDs among the advertised services.
 * advertised_status takes those marks and picks a byte layout in the manufacturer data of the
 * first company identifier it finds. The functions keep no state, and advertised_status depends on
 * family_marks only through the FamilyMarks value it is given.
 */
#include "ble/advertisement.h"

#include <algorithm>

#include "ble/uuids.h"

namespace quelt::ble {
namespace {

constexpr std::string_view NO_NAME = "N/A";
// How many characters of the id text name an unnamed device.
constexpr std::size_t NAME_SUFFIX_LENGTH = 5;

// The two advertised layouts: where the battery level and the pairing flag stand.
struct Layout {
    // The layout is read only when the company's bytes are at least this long; shorter data leaves
    // the level at 0 and pairing false, and no_manufacturer_data stays false.
    std::size_t minimum_length;
    std::size_t battery_index;
    std::size_t pairing_index;
};
constexpr Layout KRVN_LAYOUT{2, 0, 1};
constexpr Layout YELMO_LAYOUT{8, 6, 7};
// The pairing byte's value for "in pairing mode".
constexpr std::uint8_t PAIRING_ON = 1;

}  // namespace

std::string display_name(std::string_view peripheral_id, const std::optional<std::string>& local_name) {
    std::string name = local_name ? *local_name : std::string(NO_NAME);
    // An absent name and a literal "N/A" both fall through to the id-based name.
    if (name != NO_NAME) return name;
    std::string compact;
    for (char c : peripheral_id) {
        if (c != ':') compact.push_back(c);
    }
    // For example, the id "AA:BB:CC:DD:EE:FF" compacts to "AABBCCDDEEFF" and gives "Tamrix
    // [EEG-DEEFF]"; an id with only four characters left returns "N/A".
    if (compact.size() >= NAME_SUFFIX_LENGTH) {
        return "Tamrix [EEG-" + compact.substr(compact.size() - NAME_SUFFIX_LENGTH) + "]";
    }
    return name;
}

FamilyMarks family_marks(const std::vector<bluez::Uuid>& services) {
    auto has = [&](const bluez::Uuid& mark) { return std::find(services.begin(), services.end(), mark) != services.end(); };
    return FamilyMarks{has(KRVN_FAMILY_MARK()), has(YELMO_FAMILY_MARK())};
}

AdvertisedStatus advertised_status(FamilyMarks marks, const bluez::ManufacturerData& data) {
    AdvertisedStatus status;
    if (!marks.any()) return status;
    auto entry = data.find(PRIMARY_COMPANY_ID);
    if (entry == data.end()) entry = data.find(SECONDARY_COMPANY_ID);
    if (entry == data.end()) {
        status.no_manufacturer_data = true;
        return status;
    }
    const bluez::Bytes& bytes = entry->second;
    const Layout* layout = nullptr;
    // KRVN is chosen when both marks are set and its two bytes are there. For example, the bytes
    // {57, 1} give level 57 in pairing mode.
    if (marks.is_krvn && bytes.size() >= KRVN_LAYOUT.minimum_length) {
        layout = &KRVN_LAYOUT;
    } else if (marks.is_yelmo && bytes.size() >= YELMO_LAYOUT.minimum_length) {
        layout = &YELMO_LAYOUT;
    }
    if (layout != nullptr) {
        status.battery_level = bytes[layout->battery_index];
        status.is_in_pairing_mode = bytes[layout->pairing_index] == PAIRING_ON;
    }
    return status;
}

}  // namespace quelt::ble
