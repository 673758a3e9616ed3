/*
 * Exposes EDF+ recording to Python: start, stop, a running query and annotations. Start converts
 * its five arguments and returns the new file's path. Stop blocks on the runtime until the
 * recorder task finishes, with the interpreter lock released. Annotations forward an onset, an
 * optional duration and the text. Every error value from the lower layer becomes a RuntimeError
 * carrying its message.
 */
#include "python/quelt/py_edf_recording.h"

#include <optional>
#include <string>

#include "capi/args.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/gil.h"
#include "capi/method.h"
#include "edf/mod.h"
#include "hv_ble_core/runtime.h"
#include "quelt/edf_start.h"
#include "python/record_sources.h"

namespace quelt::python {
namespace {

// The trailing 5 makes all five parameters required, output_dir included, even though its type
// admits None. The docstring text is part of the row.
constexpr auto kStartEdfRecording = capi::module_function(
    "start_edf_recording", {"output_dir: Optional[str]", "code: str", "sex: str", "birthdate: str", "name: str"}, 5,
    "开始 EDF+ 录制：把正在接收的 32 通道 EEG 数据流（0.16 Hz 高通滤波，每秒一个数据记录）"
    "连同触发标注写入一个新的 EDF+ 文件。\n\n"
    "参数:\n"
    "    output_dir: 输出目录，None 表示 \"edf_recording\"；不存在时连同上级目录一起创建\n"
    "    code: 患者编号\n"
    "    sex: 性别，\"M\"、\"F\" 或 \"X\"\n"
    "    birthdate: 出生日期，格式 \"dd-MMM-yyyy\"，例如 \"01-JAN-1990\"\n"
    "    name: 患者姓名\n\n"
    "返回:\n"
    "    str: 新建文件的路径（streaming_EEG_YYYYmmdd_HHMMSS.edf）\n\n"
    "示例:\n"
    "    path = start_edf_recording(None, \"P001\", \"M\", \"01-JAN-1990\", \"TestPatient\")\n"
    "    ...\n"
    "    stop_edf_recording()\n")
    .returns("str")
    .described_in(kEdfRecords);

// The row lists no parameters, so the function takes no arguments.
constexpr auto kStopEdfRecording = capi::module_function(
    "stop_edf_recording",
    "停止 EDF+ 录制：写完已收到的每一整秒数据，然后关闭文件。\n"
    "等待期间释放 GIL。没有正在进行的录制时抛出 RuntimeError。\n\n"
    "返回:\n"
    "    None\n\n"
    "示例:\n"
    "    start_edf_recording(None, \"P001\", \"M\", \"01-JAN-1990\", \"TestPatient\")\n"
    "    ...\n"
    "    stop_edf_recording()\n")
    .described_in(kEdfRecords);

// Like the buffer functions, no description record: the stub has it from its row.
constexpr auto kIsEdfRecording = capi::module_function("is_edf_recording")
    .returns("bool");

constexpr auto kAddEdfAnnotation = capi::module_function(
    "add_edf_annotation", {"onset_seconds: float", "duration_seconds: Optional[float]", "description: str"}, 3,
    "Add annotation to EDF recording\n\n"
    "Adds a time-stamped marker or event to the active recording, stored as an EDF+ TAL\n"
    "(time-stamped annotation list) in the next data record written, or, when the recording\n"
    "stops first, in a record already written.\n\n"
    "Args:\n"
    "    onset_seconds: onset in seconds since the start of the recording (its first sample)\n"
    "    duration_seconds: duration in seconds for an interval, or None for an instantaneous marker\n"
    "    description: the annotation text (1 to 512 bytes)\n\n"
    "Returns:\n"
    "    None\n\n"
    "Examples:\n"
    "    add_edf_annotation(5.5, None, \"stimulus_onset\")\n"
    "    add_edf_annotation(10.0, 2.5, \"task_block\")\n")
    .described_in(kEdfRecords);

// Every parameter must be passed, None included where it is accepted.
PyObject* start_edf_recording(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kStartEdfRecording>(args, nargs, kwnames);
        // output_dir may be None, which reaches start_edf_recording_impl as an empty optional. The
        // other four must be text.
        std::optional<std::string> output_dir = capi::optional_arg("output_dir", parsed[0], capi::to_text);
        std::string code = capi::arg("code", [&] { return capi::to_text(parsed[1]); });
        std::string sex = capi::arg("sex", [&] { return capi::to_text(parsed[2]); });
        std::string birthdate = capi::arg("birthdate", [&] { return capi::to_text(parsed[3]); });
        std::string name = capi::arg("name", [&] { return capi::to_text(parsed[4]); });
        auto started = quelt::start_edf_recording_impl(output_dir, std::move(code), std::move(sex),
                                                       std::move(birthdate), std::move(name));
        // On failure the error text is raised as a RuntimeError. Otherwise the value is the path
        // of the new file, returned as str.
        if (!started) capi::raise_runtime_error(started.error());
        return capi::from_text(started.value());
    });
}

// The stop waits for the recorder task, and both forward log records to
// Python: the interpreter lock is released for the whole wait.
PyObject* stop_edf_recording(PyObject*, PyObject*) {
    return capi::object_frame([&]() -> PyObject* {
        // The lambda touches no Python objects, so it can run without the lock. stopped is
        // examined only after without_gil has returned, when the lock is held again.
        auto stopped = capi::without_gil([] { return hv_ble_core::runtime::block_on(edf::stop_recording()); });
        if (!stopped) capi::raise_runtime_error(stopped.error());
        Py_RETURN_NONE;
    });
}

PyObject* is_edf_recording(PyObject*, PyObject*) {
    // PyBool_FromLong returns a new reference to True or False.
    return capi::object_frame([&]() -> PyObject* { return PyBool_FromLong(edf::is_edf_recording() ? 1 : 0); });
}

PyObject* add_edf_annotation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kAddEdfAnnotation>(args, nargs, kwnames);
        const double onset = capi::arg("onset_seconds", [&] { return capi::to_f64(parsed[0]); });
        // None becomes an empty optional, which the docstring treats as an instantaneous marker.
        const std::optional<double> duration = capi::optional_arg("duration_seconds", parsed[1], capi::to_f64);
        const std::string description = capi::arg("description", [&] { return capi::to_text(parsed[2]); });
        // No range or length check is made here. Whatever edf::add_edf_annotation rejects comes
        // back as an error and is raised as a RuntimeError.
        auto added = edf::add_edf_annotation(onset, duration, description);
        if (!added) capi::raise_runtime_error(added.error());
        Py_RETURN_NONE;
    });
}

}  // namespace

// Each definition pairs one row with its C function. The row's name is the name the function has
// in Python.
PyMethodDef start_edf_recording_def = capi::method_def<kStartEdfRecording>(start_edf_recording);

PyMethodDef stop_edf_recording_def = capi::method_def<kStopEdfRecording>(stop_edf_recording);

PyMethodDef is_edf_recording_def = capi::method_def<kIsEdfRecording>(is_edf_recording);

PyMethodDef add_edf_annotation_def = capi::method_def<kAddEdfAnnotation>(add_edf_annotation);

}  // namespace quelt::python
