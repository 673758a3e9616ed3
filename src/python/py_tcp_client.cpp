/*
 * Exposes PyTcpClient, PyTcpStream and the tcp_link operations to Python. The constructor converts
 * (addr, port) into a client handle stored in the instance. Each asynchronous method converts its
 * arguments and copies the handle under a borrow. It then takes its place in the client's FIFO
 * lock and hands a coroutine to capi::start_awaitable, whose converter turns the result into a
 * Python object. PyTcpStream keeps a chunk receiver behind an async mutex and yields one bytes
 * object per __anext__. Description records for both classes are submitted at static
 * initialisation.
 */
#include "python/py_tcp_client.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "async/async_mutex.h"
#include "capi/args.h"
#include "capi/awaitable.h"
#include "capi/borrow.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/gil.h"
#include "capi/interface_record.h"
#include "capi/method.h"
#include "capi/module.h"
#include "log/log.h"
#include "python/py_message_parser.h"
#include "python/record_sources.h"

namespace quelt::python {
namespace {

constexpr std::string_view kTarget = "quelt_sdk::python::py_tcp_client";

// The {} receives the error's message() for send and connect, but the error value itself for
// disconnect; fmt::runtime is needed because these are plain const char* rather than compile-time
// format strings.
constexpr const char* kSendFailed = "Failed to send command to TCP server: {}";
constexpr const char* kConnectFailed = "Failed to connect to TCP server: {}";
constexpr const char* kDisconnectFailed = "Failed to disconnect from TCP server: {}";

// ---- PyTcpClient ---------------------------------------------------------

constexpr const char* kClientName = "PyTcpClient";
// Serves both as the type spec's name, which sets __module__ to quelt_sdk._quelt_sdk, and as the
// key of the description records below.
constexpr const char* kClientQualifiedName = "quelt_sdk._quelt_sdk.PyTcpClient";

// Rows like this one are passed as signature_of<...> into the shared tcp_link functions, so
// argument errors name PyTcpClient; QueltClient passes its own rows to the same functions.
constexpr auto kClientConstructor = capi::constructor(kClientName, {"addr: str", "port: int"}, 2);
constexpr auto kClientStartDataStream = capi::instance_method(kClientName, "start_data_stream",
    {"py_parser: MessageParser"}, 1)
    .returns("Any");
constexpr auto kClientSendCommand = capi::instance_method(kClientName, "send_command",
    {"msg_id: int", "data: Sequence[int]"}, 2)
    .returns("Any");
// disconnect_tcp and disconnect_tcp_blocking take no arguments, so their rows carry only a
// docstring and their handlers ignore the second PyObject*.
constexpr auto kClientDisconnectTcp = capi::instance_method(
    kClientName, "disconnect_tcp",
    "Disconnect TCP connection and abort background read/parse tasks.\n\n"
    "Call it for a graceful shutdown: it avoids native crashes during interpreter teardown\n"
    "while background callbacks might still run. Resolves to ().")
    .returns("Any");
constexpr auto kClientDisconnectTcpBlocking = capi::instance_method(
    kClientName, "disconnect_tcp_blocking",
    "Blocking disconnect. Does NOT require a running Python asyncio event loop.\n\n"
    "For shutdown paths of a GUI toolkit where no event loop runs, so that background\n"
    "tasks are aborted before interpreter teardown. Returns None.");

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return tcp_link::construct(capi::signature_of<kClientConstructor>, type, args, kwargs);
}

PyObject* client_send_command(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return tcp_link::send_command(capi::signature_of<kClientSendCommand>, self, args, nargsf, kwnames);
}

PyObject* client_start_data_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return tcp_link::start_data_stream(capi::signature_of<kClientStartDataStream>, self, args, nargsf, kwnames);
}

PyObject* client_disconnect_tcp(PyObject* self, PyObject*) { return tcp_link::disconnect_tcp(self); }

PyObject* client_disconnect_tcp_blocking(PyObject* self, PyObject*) {
    return tcp_link::disconnect_tcp_blocking(self);
}

// The method and slot arrays are static because the created type keeps pointing at the PyMethodDef
// array for its whole life.
PyTypeObject* create_client_type() {
    static PyMethodDef methods[] = {
        capi::method_def<kClientStartDataStream>(client_start_data_stream),
        capi::method_def<kClientSendCommand>(client_send_command),
        capi::method_def<kClientDisconnectTcp>(client_disconnect_tcp),
        capi::method_def<kClientDisconnectTcpBlocking>(client_disconnect_tcp_blocking),
        {nullptr, nullptr, 0, nullptr},
    };
    // Deallocation destroys only this object's handle; awaitables and stream tasks hold copies, so
    // the link survives until they finish.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(capi::doc<kClientConstructor>)},
        {Py_tp_new, reinterpret_cast<void*>(client_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(capi::dealloc_instance<utils::TcpClientHandle>)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, and IMMUTABLETYPE stops
    // attribute assignment on the class from Python.
    static PyType_Spec type_spec{kClientQualifiedName, static_cast<int>(sizeof(TcpClientObject)), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return capi::make_type(&type_spec);
}

capi::TypeCell g_client_type{create_client_type};

// ---- PyTcpStream ---------------------------------------------------------

constexpr const char* kStreamQualifiedName = "quelt_sdk._quelt_sdk.PyTcpStream";

// The receiver behind its own lock, so that concurrent awaits take chunks one
// after the other.
struct TcpStreamState {
    explicit TcpStreamState(utils::TcpChunkReceiver r) : receiver(std::move(r)) {}
    // Held for the whole of next_chunk, so two concurrent __anext__ awaits receive distinct chunks
    // in lock order.
    async::AsyncMutex mutex;
    utils::TcpChunkReceiver receiver;  // only while `mutex` is held
};

using TcpStreamHandle = std::shared_ptr<TcpStreamState>;
using TcpStreamObject = capi::Instance<TcpStreamHandle>;

// A lagging receiver has lost chunks but goes on; only a closed broadcast ends the stream.
asio::awaitable<utils::TcpChunk> next_chunk(TcpStreamHandle stream) {
    // The guard is released by its destructor on both co_return and throw, so a failed await does
    // not leave the stream locked.
    async::AsyncMutex::Guard guard = co_await stream->mutex.lock();
    for (;;) {
        auto item = co_await stream->receiver.recv();
        if (item) {
            utils::TcpChunk chunk = std::move(item).value();
            QLOG_DEBUG(kTarget, "Received data: [{}]", fmt::join(chunk, ", "));
            co_return chunk;
        }
        // A lagged error loops back to recv; any other error ends iteration with an AwaitableError
        // instead of StopAsyncIteration.
        if (!item.error().is_lagged()) throw capi::AwaitableError("Stream ended unexpectedly");
    }
}

// Async iterators return themselves from __aiter__; the extra reference is the one the caller
// receives.
PyObject* stream_aiter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* stream_anext(PyObject* self) {
    return capi::object_frame([&]() -> PyObject* {
        TcpStreamHandle stream;
        {
            // The exclusive borrow lasts only for copying the shared_ptr; the coroutine then owns
            // its own reference and waits without any borrow held.
            auto& instance = capi::instance_of<TcpStreamHandle>(self);
            capi::ExclusiveBorrow borrow(instance.borrow);
            stream = instance.value;
        }
        auto body = [stream]() { return next_chunk(stream); };
        return capi::start_awaitable(std::move(body), [](utils::TcpChunk chunk) -> PyObject* {
            // Each chunk becomes a bytes object of exactly chunk.size() bytes; capi::check turns a
            // failed allocation into a raised error.
            return capi::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(chunk.data()),
                                                        static_cast<Py_ssize_t>(chunk.size())));
        });
    });
}

PyTypeObject* create_stream_type() {
    static PyType_Slot slots[] = {
        {Py_am_aiter, reinterpret_cast<void*>(stream_aiter)},
        {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
        {Py_tp_dealloc, reinterpret_cast<void*>(capi::dealloc_instance<TcpStreamHandle>)},
        {0, nullptr},
    };
    // DISALLOW_INSTANTIATION makes PyTcpStream() fail from Python; instances come only from
    // new_py_tcp_stream.
    static PyType_Spec type_spec{kStreamQualifiedName, static_cast<int>(sizeof(TcpStreamObject)), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                 slots};
    return capi::make_type(&type_spec);
}

capi::TypeCell g_stream_type{create_stream_type};

// ---- description records: both classes and their methods --------------------

// The stream's methods are its asynchronous-iteration slots; these rows only
// describe them.
constexpr const char* kStreamName = "PyTcpStream";
// These rows only describe the am_aiter and am_anext slots registered in create_stream_type;
// __aiter__ returns the stream itself.
constexpr auto kStreamAiter = capi::instance_method(kStreamName, "__aiter__").returns(kStreamName);
constexpr auto kStreamAnext = capi::instance_method(kStreamName, "__anext__").returns("Any");

constexpr capi::ClassRecord kClientRecord{kClientQualifiedName, kClientConstructor.summary, {}, {}};
constexpr capi::MethodBlockRecord kClientMethods{
    kClientQualifiedName, {},
    capi::method_records<kClientConstructor, kClientStartDataStream, kClientSendCommand, kClientDisconnectTcp,
                         kClientDisconnectTcpBlocking>,
    kTcpClientMethodsFile, capi::line_here()};
constexpr capi::ClassRecord kStreamRecord{kStreamQualifiedName, {}, {}, {}};
constexpr capi::MethodBlockRecord kStreamMethods{kStreamQualifiedName, {},
                                                 capi::method_records<kStreamAiter, kStreamAnext>,
                                                 kTcpClientMethodsFile, capi::line_here()};
// gnu::used keeps these otherwise unreferenced objects, whose constructors submit the records, in
// the binary.
[[gnu::used]] const capi::RecordSubmission g_client_submitted{kClientRecord};
[[gnu::used]] const capi::RecordSubmission g_client_methods_submitted{kClientMethods};
[[gnu::used]] const capi::RecordSubmission g_stream_submitted{kStreamRecord};
[[gnu::used]] const capi::RecordSubmission g_stream_methods_submitted{kStreamMethods};

// Converter for monostate results; the disconnect_tcp docstring promises that the awaitable
// resolves to ().
PyObject* unit(std::monostate) { return capi::unit_result(); }

}  // namespace

PyTypeObject* py_tcp_client_type() { return g_client_type.get(); }
PyTypeObject* py_tcp_stream_type() { return g_stream_type.get(); }

PyObject* new_py_tcp_stream(utils::TcpChunkReceiver receiver) {
    // The state sits in a shared_ptr so that each pending __anext__ can keep it alive after the
    // Python object is gone.
    return capi::new_instance(py_tcp_stream_type(), std::make_shared<TcpStreamState>(std::move(receiver)));
}

// The returned reference points into the instance and is valid only while self is alive.
const utils::TcpClientHandle& client_handle_of(PyObject* self) {
    return capi::instance_of<utils::TcpClientHandle>(self).value;
}

namespace tcp_link {

PyObject* construct(const capi::RowSignature<2>& signature, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse(signature, args, kwargs);
        const std::string addr = capi::arg("addr", [&] { return capi::to_text(parsed[0]); });
        // to_u16 limits the port to 0..65535; a failing conversion is reported under the name
        // "port" by capi::arg.
        const std::uint16_t port = capi::arg("port", [&] { return capi::to_u16(parsed[1]); });
        utils::TcpClientHandle handle;
        try {
            handle = utils::make_tcp_client(addr, port);
        } catch (const utils::InvalidIpAddress& refused) {
            // Only InvalidIpAddress is mapped to ValueError, before any instance exists; other
            // exceptions pass to object_frame unchanged.
            capi::raise(PyExc_ValueError, refused.message());
        }
        return capi::new_instance(type, std::move(handle));
    });
}

PyObject* send_command(const capi::RowSignature<2>& signature, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse(signature, args, nargsf, kwnames);
        auto& instance = capi::instance_of<utils::TcpClientHandle>(self);
        // The shared borrow covers only the synchronous part: argument conversion and copying the
        // handle.
        capi::SharedBorrow borrow(instance.borrow);
        const std::uint32_t msg_id = capi::arg("msg_id", [&] { return capi::to_u32(parsed[0]); });
        std::vector<std::uint8_t> data = capi::arg("data", [&] { return capi::to_byte_vec(parsed[1]); });
        utils::TcpClientHandle client = instance.value;
        // The ticket is taken now, so frames leave in call order. Example: send_command A, then B;
        // A holds the earlier place and its frame is written first even if B's task starts running
        // first.
        auto place = client->lock.take_ticket();
        auto body = [client, place = std::move(place), data = std::move(data),
                     msg_id]() mutable -> asio::awaitable<std::uint32_t> {
            // The coroutine is an immediately invoked lambda taking its inputs by value, so they
            // live in the coroutine frame; lambda captures would dangle once the outer lambda was
            // destroyed.
            return [](utils::TcpClientHandle client, async::TicketMutex::Ticket place, std::vector<std::uint8_t> data,
                      std::uint32_t msg_id) -> asio::awaitable<std::uint32_t> {
                auto sent = co_await utils::send_frame_body(std::move(client), std::move(place), std::move(data));
                if (!sent) throw capi::AwaitableError(fmt::format(fmt::runtime(kSendFailed), sent.error().message()));
                // On success the awaitable resolves to the caller's msg_id, unchanged, as a Python
                // int.
                co_return msg_id;
            }(std::move(client), std::move(place), std::move(data), msg_id);
        };
        return capi::start_awaitable(std::move(body),
                                     [](std::uint32_t id) { return capi::check(PyLong_FromUnsignedLong(id)); });
    });
}

PyObject* start_data_stream(const capi::RowSignature<1>& signature, PyObject* self, PyObject* const* args,
                            Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse(signature, args, nargsf, kwnames);
        auto& instance = capi::instance_of<utils::TcpClientHandle>(self);
        capi::SharedBorrow borrow(instance.borrow);
        // The stream gets its own parser copy, so later receive_data calls on the Python
        // MessageParser do not disturb the stream's frame progress.
        proto::MessageParser parser = capi::arg("py_parser", [&] { return copy_message_parser(parsed[0]); });
        utils::TcpClientHandle client = instance.value;
        auto place = client->lock.take_ticket();
        auto body = [client, place = std::move(place), parser = std::move(parser)]() mutable {
            return [](utils::TcpClientHandle client, async::TicketMutex::Ticket place,
                      proto::MessageParser parser) -> asio::awaitable<std::monostate> {
                auto connected =
                    co_await utils::start_data_stream_body(std::move(client), std::move(place), std::move(parser));
                // A failed connection or start rejects the awaitable with the kConnectFailed text.
                if (!connected) {
                    throw capi::AwaitableError(fmt::format(fmt::runtime(kConnectFailed), connected.error().message()));
                }
                co_return std::monostate{};
            }(std::move(client), std::move(place), std::move(parser));
        };
        return capi::start_awaitable(std::move(body), unit);
    });
}

PyObject* disconnect_tcp(PyObject* self) {
    return capi::object_frame([&]() -> PyObject* {
        auto& instance = capi::instance_of<utils::TcpClientHandle>(self);
        capi::SharedBorrow borrow(instance.borrow);
        utils::TcpClientHandle client = instance.value;
        // Cuts a write stuck on a headset that stopped reading, before waiting behind it.
        auto place = utils::request_disconnect(client);
        auto body = [client, place = std::move(place)]() mutable {
            return [](utils::TcpClientHandle client,
                      async::TicketMutex::Ticket place) -> asio::awaitable<std::monostate> {
                // done.error() is formatted directly into kDisconnectFailed, without a message()
                // call.
                auto done = co_await utils::disconnect_tcp_body(std::move(client), std::move(place));
                if (!done) throw capi::AwaitableError(fmt::format(fmt::runtime(kDisconnectFailed), done.error()));
                co_return std::monostate{};
            }(std::move(client), std::move(place));
        };
        return capi::start_awaitable(std::move(body), unit);
    });
}

PyObject* disconnect_tcp_blocking(PyObject* self) {
    return capi::object_frame([&]() -> PyObject* {
        auto& instance = capi::instance_of<utils::TcpClientHandle>(self);
        capi::SharedBorrow borrow(instance.borrow);
        // The handle copy keeps the client alive across the unlocked wait even if the Python
        // object is released meanwhile.
        utils::TcpClientHandle client = instance.value;
        // Cuts a write stuck on a headset that stopped reading, before waiting behind it.
        auto place = utils::request_disconnect(client);
        // The disconnect's records reach Python's logging, which needs the
        // interpreter lock: it is released for the whole wait.
        auto done = capi::without_gil(
            [&] { return utils::disconnect_tcp_blocking_body(std::move(client), std::move(place)); });
        // Unlike disconnect_tcp, a failure here raises RuntimeError synchronously, and success
        // returns None.
        if (!done) capi::raise_runtime_error(fmt::format(fmt::runtime(kDisconnectFailed), done.error()));
        Py_RETURN_NONE;
    });
}

}  // namespace tcp_link

}  // namespace quelt::python
