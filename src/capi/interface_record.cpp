#include "capi/interface_record.h"

namespace quelt::capi {
namespace {

// Constant-initialised, so submissions from static initialisers in any order
// find it ready. Written only while the library is loaded (static
// initialisation runs on one thread), read only afterwards.
constinit const RecordLink* g_first = nullptr;
constinit const RowLink* g_first_row = nullptr;

}  // namespace

const RecordLink* first_record() { return g_first; }

RecordSubmission::RecordSubmission(RecordKind kind, const void* record) : link_{kind, record, g_first} {
    g_first = &link_;
}

const RowLink* first_undescribed_row() { return g_first_row; }

RowListing::RowListing(const RowDescription& row) : link_{&row, g_first_row} { g_first_row = &link_; }

}  // namespace quelt::capi
