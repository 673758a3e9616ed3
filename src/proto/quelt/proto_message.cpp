/*
 * Holds one decoded envelope of four possible types as a unique_ptr inside a variant, and the
 * variant's alternative index is the Kind. The constructors box a value in the alternative of its
 * kind. Copying goes through copy() to duplicate the pointee. The accessors, to_json and equality
 * all read that one variant.
 */
#include "proto/quelt/proto_message.h"

namespace quelt::proto {

// The in_place_index must equal the Kind number, because kind() casts the variant index straight
// to Kind.
ProtoMessage::ProtoMessage(qp::AppBle envelope)
    : envelope_(std::in_place_index<0>, std::make_unique<qp::AppBle>(std::move(envelope))) {}
ProtoMessage::ProtoMessage(qp::BleApp envelope)
    : envelope_(std::in_place_index<1>, std::make_unique<qp::BleApp>(std::move(envelope))) {}
ProtoMessage::ProtoMessage(qp::AppMain envelope)
    : envelope_(std::in_place_index<2>, std::make_unique<qp::AppMain>(std::move(envelope))) {}
ProtoMessage::ProtoMessage(qp::MainApp envelope)
    : envelope_(std::in_place_index<3>, std::make_unique<qp::MainApp>(std::move(envelope))) {}

ProtoMessage::Envelope ProtoMessage::copy(const Envelope& envelope) {
    return std::visit(
        [](const auto& boxed) -> Envelope {
            using T = typename std::decay_t<decltype(boxed)>::element_type;
            // Copies the envelope itself, so the two messages never share a pointee.
            return std::make_unique<T>(*boxed);
        },
        envelope);
}

ProtoMessage::ProtoMessage(const ProtoMessage& other) : envelope_(copy(other.envelope_)) {}

ProtoMessage& ProtoMessage::operator=(const ProtoMessage& other) {
    // copy() runs before the assignment, so if it throws, envelope_ keeps its old value.
    if (this != &other) envelope_ = copy(other.envelope_);
    return *this;
}

std::string_view ProtoMessage::kind_name() const noexcept {
    switch (kind()) {
        case Kind::App2Ble: return "App2Ble";
        case Kind::Ble2App: return "Ble2App";
        case Kind::App2Mcu: return "App2Mcu";
        case Kind::Mcu2App: return "Mcu2App";
    }
    return "";
}

const qp::AppBle* ProtoMessage::app2ble() const noexcept {
    const auto* boxed = std::get_if<0>(&envelope_);
    return boxed ? boxed->get() : nullptr;
}
const qp::BleApp* ProtoMessage::ble2app() const noexcept {
    const auto* boxed = std::get_if<1>(&envelope_);
    return boxed ? boxed->get() : nullptr;
}
const qp::AppMain* ProtoMessage::app2mcu() const noexcept {
    const auto* boxed = std::get_if<2>(&envelope_);
    return boxed ? boxed->get() : nullptr;
}
const qp::MainApp* ProtoMessage::mcu2app() const noexcept {
    const auto* boxed = std::get_if<3>(&envelope_);
    return boxed ? boxed->get() : nullptr;
}

JsonResult ProtoMessage::to_json(JsonForm form) const {
    JsonResult inner = visit([form](const auto& envelope) { return envelope.to_json(form); });
    if (!inner.has_value()) return inner;
    std::string text;
    // The wrapper adds 12 characters: two for {", seven for any of the four kind names, two for ":
    // and one for the closing brace.
    text.reserve(inner->size() + 14);
    text.append("{\"");
    text.append(kind_name());
    text.append("\":");
    text.append(*inner);
    text.push_back('}');
    return text;
}

bool ProtoMessage::operator==(const ProtoMessage& other) const {
    // Checked first so that std::get below names the alternative the other message really holds.
    // Equal kinds then compare envelope contents, not pointers.
    if (kind() != other.kind()) return false;
    return visit([&](const auto& mine) {
        using T = std::decay_t<decltype(mine)>;
        return mine == *std::get<std::unique_ptr<T>>(other.envelope_);
    });
}

}  // namespace quelt::proto
