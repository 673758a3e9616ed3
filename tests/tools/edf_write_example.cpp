// Writes a small EDF+ recording with known samples and annotations, for an
// independent reader to check (tests/python/test_edf_writer_file.py).
//
//   edf_write_example OUTPUT_DIR RECORDS [--no-finalize] [CODE SEX BIRTHDATE NAME]
//
// Prints the path of the file it created. Sample k (counted from the start of
// the recording) of channel c holds sample_value(c, k) microvolts; the
// annotations are the table below, each added before the record it names.
// --no-finalize ends the process right after the last record, as a crash would.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "edf/recording_file.h"
#include "edf/writer.h"

namespace {

using namespace quelt::edf;

constexpr int kChannels = 32;
constexpr int kSampleRate = 250;
constexpr double kPi = 3.14159265358979323846;

constexpr const char* kLabels[kChannels] = {
    "EEG P8",  "EEG P7",  "EEG T8",   "EEG T7",  "EEG F8",   "EEG F7",  "EEG O2",  "EEG O1",
    "EEG P4",  "EEG P3",  "EEG C4",   "EEG C3",  "EEG F4",   "EEG F3",  "EEG Fp2", "EEG Fp1",
    "EEG TP10", "EEG TP9", "EEG FT10", "EEG FT9", "EEG CP6", "EEG CP5", "EEG FC6", "EEG FC5",
    "EEG CP2", "EEG CP1", "EEG FC2",  "EEG FC1", "EOG IO",   "EEG Pz",  "EEG Cz",  "EEG Fz"};

// Channel 0 goes beyond the physical range (clamped), channel 1 has one NaN
// per second (written as 0); the others are sines of rising amplitude.
double sample_value(int channel, long k) {
    if (channel == 0) return 7000.0 * std::sin(2.0 * kPi * static_cast<double>(k) / kSampleRate);
    if (channel == 1 && k % kSampleRate == 7) return std::nan("");
    return 100.0 * channel * std::sin(2.0 * kPi * 3.0 * static_cast<double>(k) / kSampleRate) + channel;
}

struct Annotation {
    int before_record;
    double onset;
    std::optional<double> duration;
    const char* text;
};

const Annotation kAnnotations[] = {
    {0, 0.0, std::nullopt, "recording start"},
    {0, 0.5, 2.5, "task_block"},
    {1, 1.25, std::nullopt, "trigger_on:0x3"},
    {1, 1.75, std::nullopt, "trigger_off"},
    {2, 2.5, 0.0, "tab\there"},
    {2, 2.6, std::nullopt, "Zo\xC3\xAB blinked"},
    {2, 2.7, std::nullopt, "a description of more than forty bytes that is cut"},
};

int fail(const std::string& what) {
    std::fprintf(stderr, "edf_write_example: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: OUTPUT_DIR RECORDS [--no-finalize] [CODE SEX BIRTHDATE NAME]");
    const std::string output_dir = argv[1];
    const int records = std::atoi(argv[2]);
    int next = 3;
    bool finalize = true;
    if (next < argc && std::strcmp(argv[next], "--no-finalize") == 0) {
        finalize = false;
        ++next;
    }
    std::vector<std::string> patient = {"P001", "M", "01-JAN-1990", "TestPatient"};
    if (argc - next == 4) patient.assign(argv + next, argv + argc);

    auto created = create_recording_file(output_dir, std::time(nullptr));
    if (!created) return fail(created.error());
    std::printf("%s\n", created->path.c_str());
    std::fflush(stdout);

    EdfWriter writer(std::move(created->file));
    writer.set_patient(patient[0], patient[1], patient[2], patient[3]);
    for (int c = 0; c < kChannels; ++c) {
        EdfSignalParam signal;
        signal.label = kLabels[c];
        signal.physical_dimension = "uV";
        signal.prefilter = "HP:0.16Hz";
        signal.transducer = "Active dry electrode";
        signal.physical_max = 5000.0;
        signal.physical_min = -5000.0;
        signal.digital_max = 32767;
        signal.digital_min = -32768;
        signal.samples_per_record = kSampleRate;
        if (auto added = writer.add_signal(signal); !added) return fail(added.error().to_string());
    }

    std::vector<std::vector<double>> record(kChannels, std::vector<double>(kSampleRate));
    for (int r = 0; r < records; ++r) {
        for (const Annotation& a : kAnnotations) {
            if (a.before_record != r) continue;
            if (auto added = writer.add_annotation(a.onset, a.duration, a.text); !added) {
                return fail(added.error().to_string());
            }
        }
        for (int c = 0; c < kChannels; ++c) {
            for (int i = 0; i < kSampleRate; ++i) record[c][i] = sample_value(c, static_cast<long>(r) * kSampleRate + i);
        }
        DeferredLog log(kEdfWriterLogTarget);
        if (auto written = writer.write_record(record, log); !written) return fail(written.error().to_string());
    }
    if (!finalize) std::_Exit(0);
    if (auto finalized = std::move(writer).finalize(); !finalized) return fail(finalized.error().to_string());
    return 0;
}
