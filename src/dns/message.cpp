/*
 * Maps the RecordData alternative a record holds to its type; the table follows the variant's
 * order.
 */
#include "dns/message.h"

namespace quelt::dns {

RecordType ResourceRecord::type() const noexcept {
    static constexpr RecordType types[] = {RecordType::A, RecordType::AAAA, RecordType::PTR, RecordType::SRV,
                                           RecordType::TXT};
    return types[data.index()];
}

}  // namespace quelt::dns
