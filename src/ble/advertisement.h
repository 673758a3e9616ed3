#pragma once
// What a headset's advertisement says: its display name, its family and the
// battery level and pairing flag it puts in its manufacturer data.
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bluez/properties.h"
#include "bluez/uuid.h"

namespace quelt::ble {

// The name shown for a discovered device: its local name, or, for a device
// without one (or that calls itself "N/A"), "Tamrix [EEG-xxxxx]" with the last
// five characters of its id text without ':'; "N/A" when fewer than five remain.
std::string display_name(std::string_view peripheral_id, const std::optional<std::string>& local_name);

// Which headset family an advertisement's service UUIDs mark.
struct FamilyMarks {
    bool is_krvn = false;
    bool is_yelmo = false;
    bool any() const noexcept { return is_krvn || is_yelmo; }
};
FamilyMarks family_marks(const std::vector<bluez::Uuid>& services);

// The status a headset advertises in its manufacturer data.
struct AdvertisedStatus {
    std::uint8_t battery_level = 0;
    bool is_in_pairing_mode = false;
    // Neither company identifier was present (the caller warns).
    bool no_manufacturer_data = false;

    friend bool operator==(const AdvertisedStatus&, const AdvertisedStatus&) = default;
};
// The layout of the marked family, read from the bytes of the first company
// identifier present (PRIMARY_COMPANY_ID, then SECONDARY_COMPANY_ID). With no
// family mark: level 0, not pairing, nothing looked up.
AdvertisedStatus advertised_status(FamilyMarks marks, const bluez::ManufacturerData& data);

}  // namespace quelt::ble
