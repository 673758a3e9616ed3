// Test hooks that count what a TCP client's read loop publishes, for floods:
//   tcp_tally_start(client): subscribes to the chunk broadcast of a
//     `quelt_sdk._quelt_sdk.PyTcpClient` (call it before the client connects,
//     so that no chunk is missed) and, on a thread of its own, feeds every
//     chunk to a MessageParser of its own, counting the bytes, the frames it
//     decodes and their EEG samples. Being a receiver of the broadcast, it
//     holds the read loop back like any other receiver when it falls behind:
//     it neither lags nor lets messages pile up. A tally already running is
//     ended first.
//   tcp_tally() -> (bytes, messages, eeg_samples, lagged): the counts so far;
//     `lagged` counts chunks the tally was told it missed.
//   tcp_tally_stop() -> the same, once the thread has ended and dropped its
//     subscription.
// This module links its own copy of the core; the client comes from
// `_quelt_sdk`, whose object layout (capi/instance.h) is the same. Only the
// client's chunk broadcast is touched, which any thread may subscribe to.

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include "capi/args.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/instance.h"
#include "capi/method.h"
#include "capi/pyref.h"
#include "generated/quelt_proto.h"
#include "proto/msg_parser.h"
#include "utils/tcp_client.h"

namespace {

using namespace quelt::capi;
namespace qp = quelt::generated::quelt_proto;

std::uint64_t eeg_samples_in(const qp::MainApp* main) {
    if (main == nullptr || !main->eeg || !main->eeg->data) return 0;
    const qp::EegData& eeg = *main->eeg->data;
    std::uint64_t samples = 0;
    for (const auto* sample : {&eeg.sample_1, &eeg.sample_2, &eeg.sample_3, &eeg.sample_4, &eeg.sample_5,
                               &eeg.sample_6, &eeg.sample_7, &eeg.sample_8, &eeg.sample_9, &eeg.sample_10}) {
        if (sample->has_value()) ++samples;
    }
    return samples;
}

class Tally {
public:
    explicit Tally(quelt::utils::TcpChunkReceiver chunks)
        : thread_([this, chunks = std::move(chunks)]() mutable { run(chunks); }) {}
    ~Tally() { finish(); }
    Tally(const Tally&) = delete;
    Tally& operator=(const Tally&) = delete;

    // Ends the thread; the counts are final from then on.
    void finish() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t> counts() const {
        return {bytes_.load(), messages_.load(), eeg_samples_.load(), lagged_.load()};
    }

private:
    void run(quelt::utils::TcpChunkReceiver& chunks) {
        quelt::proto::MessageParser parser("tally", quelt::proto::MsgType::Quelt);
        quelt::proto::MessageReceiver decoded = parser.subscribe();
        while (!stop_.load()) {
            auto chunk = chunks.try_recv();
            if (chunk.has_value()) {
                bytes_.fetch_add(chunk.value().size());
                parser.receive_data(chunk.value());
                // Taken at once: the parser's own broadcast never holds more than one chunk's messages.
                for (auto got = decoded.try_recv(); got.has_value(); got = decoded.try_recv()) {
                    eeg_samples_.fetch_add(eeg_samples_in(got.value().message.mcu2app()));
                    messages_.fetch_add(1);
                }
            } else if (chunk.error().is_lagged()) {
                lagged_.fetch_add(chunk.error().missed());
            } else if (chunk.error().is_closed()) {
                return;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> messages_{0};
    std::atomic<std::uint64_t> eeg_samples_{0};
    std::atomic<std::uint64_t> lagged_{0};
    std::thread thread_;  // last: starts once the counters exist
};

std::unique_ptr<Tally>& tally_slot() {
    static auto& slot = *new std::unique_ptr<Tally>();
    return slot;
}

PyObject* counts_of(const Tally& tally) {
    const auto [bytes, messages, samples, lagged] = tally.counts();
    return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(messages),
                         static_cast<unsigned long long>(samples), static_cast<unsigned long long>(lagged));
}

PyTypeObject* shipped_client_type() {
    PyRef module = PyRef::steal(check(PyImport_ImportModule("quelt_sdk._quelt_sdk")));
    PyRef type = PyRef::steal(check(PyObject_GetAttrString(module.get(), "PyTcpClient")));
    return reinterpret_cast<PyTypeObject*>(type.get());  // kept alive by the module
}

PyObject* tcp_tally_start(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"client"};
        auto parsed = parse<1>(Signature{"tcp_tally_start()", kParams, 1}, args, nargs, kwnames);
        PyObject* client = arg("client", [&] { return to_instance(parsed[0], shipped_client_type(), "PyTcpClient"); });
        quelt::utils::TcpChunkReceiver chunks = instance_of<quelt::utils::TcpClientHandle>(client).value->client.subscribe();
        tally_slot().reset();
        tally_slot() = std::make_unique<Tally>(std::move(chunks));
        Py_RETURN_NONE;
    });
}

PyObject* tcp_tally(PyObject*, PyObject*) {
    return object_frame([&]() -> PyObject* {
        if (!tally_slot()) raise_runtime_error("no tally is running");
        return counts_of(*tally_slot());
    });
}

PyObject* tcp_tally_stop(PyObject*, PyObject*) {
    return object_frame([&]() -> PyObject* {
        std::unique_ptr<Tally> tally = std::move(tally_slot());
        if (!tally) raise_runtime_error("no tally is running");
        tally->finish();
        return counts_of(*tally);
    });
}

PyMethodDef g_tcp_tally_functions[] = {
    {"tcp_tally_start", fastcall(tcp_tally_start),
     METH_FASTCALL | METH_KEYWORDS, "tcp_tally_start(client)\n--\n\n"},
    {"tcp_tally", tcp_tally, METH_NOARGS, "tcp_tally()\n--\n\n"},
    {"tcp_tally_stop", tcp_tally_stop, METH_NOARGS, "tcp_tally_stop()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* tcp_tally_hook_functions() { return g_tcp_tally_functions; }
