#pragma once
// Float objects of the EEG callback's channel values, kept for the next batch.
//
// A batch hands the callback 8,000 values, each a new float object, and
// freeing them after the callback costs about as much again: together about
// half of what the whole pipeline spends on a batch. When the callback kept
// neither the batch, nor its "channels" list, nor a value (their reference
// counts say so), no Python code can reach those floats any more, so they are
// taken back and given the next batch's values instead of being freed and
// made again. Nothing a callback can see differs: each batch still gets its
// own list of floats, and a value it kept is never touched.
//
// Only used with the interpreter lock held, which is what guards the cache.

#include <Python.h>

#include <cstddef>

namespace quelt::python {

// Floats kept between batches at most: a batch of 2,048 samples of 32 values.
inline constexpr std::size_t KEPT_FLOATS_MAX = 65'536;

// A float holding `value` (a new reference): a kept one when there is one.
PyObject* recycled_float(double value);

// Takes back the floats of `list` that nothing else refers to, leaving their
// places empty, when only the caller's reference keeps `list` itself; the
// caller then releases the list (a list frees empty places as it dies).
void take_back_floats(PyObject* list);

// Floats kept now, for tests.
std::size_t kept_float_count();

}  // namespace quelt::python
