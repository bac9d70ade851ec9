// sad_batch and ssd_batch: a whole pass of windows in one call.
#ifndef BATCH_ENTRY_H
#define BATCH_ENTRY_H

#include <Python.h>

PyObject* SadBatch(PyObject* self, PyObject* args, PyObject* keywords);
PyObject* SsdBatch(PyObject* self, PyObject* args, PyObject* keywords);

extern const char kSadBatchDoc[];
extern const char kSsdBatchDoc[];

#endif
