#pragma once
// Where the interface description records (capi/interface_record.h) say each
// part of the Python interface is defined. These are the files of the
// module's interface tables, which the stub generator reports, not the C++
// files the rows happen to live in; functions of the quelt tables also name
// the module they belong to.

#include <string_view>

#include "capi/entry_row.h"

namespace quelt::python {

inline constexpr std::string_view kQueltModule = "quelt_sdk._quelt_sdk";

inline constexpr capi::RecordSource kQueltRecords{"src/python/quelt/py_mod_quelt", kQueltModule};
inline constexpr capi::RecordSource kBleRecords{"src/python/ble/py_mod_ble", {}};
inline constexpr capi::RecordSource kDfuRecords{"src/python/dfu/py_mod_dfu", {}};
inline constexpr capi::RecordSource kEdfRecords{"src/python/quelt/py_edf_recording", {}};
inline constexpr capi::RecordSource kCallbackRecords{"src/python/callback", {}};

// Method blocks.
inline constexpr std::string_view kQueltClientMethodsFile = "src/python/quelt/py_tcp_client";
inline constexpr std::string_view kTcpClientMethodsFile = "src/python/py_tcp_client";
inline constexpr std::string_view kFilterMethodsFile = "src/python/py_filter";
inline constexpr std::string_view kButterworthMethodsFile = "src/python/py_butterworth";
inline constexpr std::string_view kLslConfigMethodsFile = "src/lsl/mod";
inline constexpr std::string_view kLslInletConfigMethodsFile = "src/lsl/inlet";

}  // namespace quelt::python
