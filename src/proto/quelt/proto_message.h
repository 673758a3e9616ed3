#pragma once
// A decoded envelope tagged by its direction (ProtoMessage), and the item of a
// parser's message broadcast (ParsedMessage).
//
// The envelope lives on the heap, so a ProtoMessage is a tag and a pointer
// whatever the envelope's size; copying copies the envelope. Plain values: not
// synchronised, but immutable once published.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "generated/quelt_proto.h"
#include "proto/json.h"

namespace quelt::proto {

namespace qp = ::quelt::generated::quelt_proto;

class ProtoMessage {
public:
    // Numbers and names are those of the JSON rendering's outer key.
    enum class Kind : std::uint8_t { App2Ble = 0, Ble2App = 1, App2Mcu = 2, Mcu2App = 3 };

    explicit ProtoMessage(qp::AppBle envelope);
    explicit ProtoMessage(qp::BleApp envelope);
    explicit ProtoMessage(qp::AppMain envelope);
    explicit ProtoMessage(qp::MainApp envelope);
    // Takes over an envelope already on the heap (a decoder's output), no copy.
    template <class Envelope>
    explicit ProtoMessage(std::unique_ptr<Envelope> envelope) : envelope_(std::move(envelope)) {}

    ProtoMessage(const ProtoMessage& other);
    ProtoMessage& operator=(const ProtoMessage& other);
    ProtoMessage(ProtoMessage&&) noexcept = default;
    ProtoMessage& operator=(ProtoMessage&&) noexcept = default;
    ~ProtoMessage() = default;

    Kind kind() const noexcept { return static_cast<Kind>(envelope_.index()); }
    std::string_view kind_name() const noexcept;

    // The envelope when the message is of that kind, else null.
    const qp::AppBle* app2ble() const noexcept;
    const qp::BleApp* ble2app() const noexcept;
    const qp::AppMain* app2mcu() const noexcept;
    const qp::MainApp* mcu2app() const noexcept;

    // Calls f with the envelope (const AppBle&, const BleApp&, ...).
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& boxed) -> decltype(auto) { return f(*boxed); }, envelope_);
    }

    // {"App2Ble":...}, {"Ble2App":...}, {"App2Mcu":...} or {"Mcu2App":...}.
    JsonResult to_json(JsonForm form = JsonForm::Full) const;

    bool operator==(const ProtoMessage& other) const;

private:
    using Envelope = std::variant<std::unique_ptr<qp::AppBle>, std::unique_ptr<qp::BleApp>,
                                  std::unique_ptr<qp::AppMain>, std::unique_ptr<qp::MainApp>>;
    static Envelope copy(const Envelope& envelope);

    Envelope envelope_;
};

struct ParsedMessage {
    std::string device_id;
    ProtoMessage message;
};

}  // namespace quelt::proto
