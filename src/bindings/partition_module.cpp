/*
 * Binds three driver functions into the Python module _partition: one for links that are already
 * sorted and numbered, one for a whole graph, and one that runs just the argument checks.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "driver/partition.hpp"
#include "driver/seeded.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_partition, m) {
  m.doc() = "The sampler of one partition of a graph's sources, and the "
            "seeded sampler of a whole graph";
  // What follows py::kw_only() must be passed by name. A None arrives as an empty std::optional;
  // sample_partition refuses a seed without keys, and one history array without the other.
  m.def("sample_partition", &tarnwick::sample_partition,
        "Sample the negatives of one partition's sources", py::arg("sources"),
        py::arg("targets"), py::arg("timestamps"), py::arg("sampled"),
        py::arg("known"), py::arg("node_ids"), py::arg("is_directed"),
        py::arg("num_negatives_per_positive"),
        py::arg("historical_negative_percentage"), py::kw_only(),
        py::arg("seed") = py::none(), py::arg("keys") = py::none(),
        py::arg("history_owners") = py::none(),
        py::arg("history_items") = py::none(), py::arg("with_sources") = true);
  m.def("sample_seeded", &tarnwick::sample_seeded,
        "Sample the negatives of a whole graph with seeded draws",
        py::arg("sources"), py::arg("targets"), py::arg("timestamps"),
        py::arg("sampled"), py::arg("is_directed"),
        py::arg("num_negatives_per_positive"),
        py::arg("historical_negative_percentage"), py::arg("seed"),
        py::arg("with_positives") = false);
  m.def("check_arguments", &tarnwick::check_arguments,
        "Raise what a call with these arguments raises for any edges",
        py::arg("num_negatives_per_positive"),
        py::arg("historical_negative_percentage"));
}
