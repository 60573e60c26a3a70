/*
 * Binds one driver function into the Python module tarnwick, where every argument can be passed by
 * name and only the historical percentage has a default.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "driver/driver.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tarnwick, m) {
  m.doc() = "Fast tarnwick";
  m.def("collect_all_negatives_by_timestamp",
        &tarnwick::collect_all_negatives_by_timestamp,
        "Sample negative edges for temporal graphs", py::arg("sources"),
        py::arg("targets"), py::arg("timestamps"), py::arg("is_directed"),
        py::arg("num_negatives_per_positive"),
        py::arg("historical_negative_percentage") = 0.5);
}
